#pragma once

// What the operating system says about the machine and the user's language.

#include <string_view>

namespace qrvl::platform {

// Processors this process may run on (fewer than the machine has under taskset or a
// container's processor set), else those the system has online; at least 1.
unsigned processorCount();

// The primary language id (the Windows numbering that LanguageCodeOf takes) of a locale
// name such as "de_DE.UTF-8", "pt_BR" or "nb"; 0 for "C", "POSIX", empty or unknown.
unsigned primaryLanguageIdOfLocale(std::string_view locale);

// The user's message locale: the first non-empty of LC_ALL, LC_MESSAGES, LANG, mapped
// through primaryLanguageIdOfLocale. Stands in for the system default language.
unsigned systemPrimaryLanguageId();

} // namespace qrvl::platform
