#include "common/UnicodeCase.h"

#include <clocale>
#include <locale.h>
#include <wctype.h>

namespace qrvl {

namespace {

// The C library's Unicode tables, independent of the user's locale and of any
// setlocale call elsewhere in the process.
locale_t unicodeLocale() noexcept
{
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

} // namespace

char32_t foldCase(char32_t c) noexcept
{
    if (c < 0x80)
        return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    const locale_t locale = unicodeLocale();
    if (!locale || c > 0x10FFFF)
        return c;
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale));
}

char32_t upperCase(char32_t c) noexcept
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
    const locale_t locale = unicodeLocale();
    if (!locale || c > 0x10FFFF)
        return c;
    return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), locale));
}

} // namespace qrvl
