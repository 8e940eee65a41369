/*
 * Checks how the system's language and processor count are found. Locale names and the locale
 * variables lead to a numeric primary language, which LanguageCodeOf turns into a code.
 * Environment and processor mask belong to the running process or thread, so changes to them have
 * to be undone.
 */
#include "platform/SystemInfo.h"
#include "support/TempFolder.h"
#include "translation/Translation.h"

#include <gtest/gtest.h>

#include <sched.h>

namespace qrvl::platform {
namespace {

// Case doesn't matter, and names without a known language give English.
TEST(SystemInfo, LocaleNamesGiveTheLanguageCode)
{
    const struct {
        const char* locale;
        const char* code;
    } cases[] = {
        {"de_DE.UTF-8", "de"}, {"de_AT@euro", "de"}, {"ru_RU.UTF-8", "ru"}, {"pt_BR", "pt"}, {"nb_NO.UTF-8", "no"},
        {"sr_RS@latin", "hr"}, {"en_US.UTF-8", "en"}, {"C", "en"},        {"POSIX", "en"},   {"C.UTF-8", "en"},
        {"", "en"},            {"fa_IR", "en"},       {"EU_ES", "eu"},     {"af_ZA", "af"},   {"xx", "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(LanguageCodeOf(primaryLanguageIdOfLocale(c.locale)), c.code);
    }
}

TEST(SystemInfo, LocaleVariablesInTheirOrder)
{
    // Cleared first, because a value from the tester's own environment would outrank the other
    // two.
    test::ScopedEnv all("LC_ALL", nullptr);
    test::ScopedEnv messages("LC_MESSAGES", "ru_RU.UTF-8");
    test::ScopedEnv lang("LANG", "de_DE.UTF-8");
    EXPECT_EQ(systemPrimaryLanguageId(), 0x19u);
    {
        test::ScopedEnv a("LC_ALL", "pl_PL.UTF-8");
        EXPECT_EQ(systemPrimaryLanguageId(), 0x15u);
    }
    {
        // An empty variable counts as unset, so LANG decides.
        test::ScopedEnv m("LC_MESSAGES", "");
        EXPECT_EQ(systemPrimaryLanguageId(), 0x07u);
    }
    EXPECT_GE(processorCount(), 1u);
}

TEST(SystemInfo, ProcessorCountIsWhatThisProcessMayRunOn)
{
    // As under taskset: this thread pinned to one of its processors counts one.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(processorCount(), unsigned(CPU_COUNT(&allowed)));
    int first = 0;
    while (!CPU_ISSET(first, &allowed))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(processorCount(), 1u);
    // The mask outlasts the test, so it must be put back for later ones.
    ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
}

} // namespace
} // namespace qrvl::platform
