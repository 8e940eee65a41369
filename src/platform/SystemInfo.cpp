#include "platform/SystemInfo.h"

#include "common/AsciiCase.h"

#include <cstdlib>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace qrvl::platform {

unsigned processorCount()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}

unsigned primaryLanguageIdOfLocale(std::string_view locale)
{
    // The language part: up to "_", "." or "@" ("de_DE.UTF-8@euro" gives "de").
    const auto end = locale.find_first_of("_.@");
    const std::string lang = asciiLowered(locale.substr(0, end));
    // ISO 639 codes to the primary language ids of the table LanguageCodeOf reads, with
    // the codes Windows folds into one id (Norwegian, Serbo-Croatian) and old aliases.
    static constexpr struct {
        const char* code;
        unsigned id;
    } kIds[] = {
        {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06}, {"de", 0x07},
        {"el", 0x08}, {"en", 0x09}, {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C}, {"he", 0x0D}, {"iw", 0x0D},
        {"hu", 0x0E}, {"is", 0x0F}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12}, {"nl", 0x13}, {"no", 0x14},
        {"nb", 0x14}, {"nn", 0x14}, {"pl", 0x15}, {"pt", 0x16}, {"rm", 0x17}, {"ro", 0x18}, {"ru", 0x19},
        {"hr", 0x1A}, {"sr", 0x1A}, {"bs", 0x1A}, {"sk", 0x1B}, {"sq", 0x1C}, {"sv", 0x1D}, {"th", 0x1E},
        {"tr", 0x1F}, {"ur", 0x20}, {"id", 0x21}, {"in", 0x21}, {"uk", 0x22}, {"be", 0x23}, {"sl", 0x24},
        {"et", 0x25}, {"lv", 0x26}, {"lt", 0x27}, {"tg", 0x28}, {"fa", 0x29}, {"vi", 0x2A}, {"hy", 0x2B},
        {"az", 0x2C}, {"eu", 0x2D}, {"mk", 0x2F}, {"af", 0x36},
    };
    for (const auto& e : kIds)
        if (lang == e.code)
            return e.id;
    return 0;
}

unsigned systemPrimaryLanguageId()
{
    // The order is the precedence POSIX gives these variables. The first non-empty one decides
    // even if it maps to 0: LC_ALL=C with LANG=de_DE gives 0, not German.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v)
            return primaryLanguageIdOfLocale(v);
    }
    return 0;
}

} // namespace qrvl::platform
