#pragma once

// Letter case of any Unicode letter, as the platform the exclusion masks come from
// compares names: "Ü" and "ü" are one letter. Simple (one to one) mappings only.

namespace qrvl {

// The lower-case form of a code point; code points that are no letter come back as they are.
char32_t foldCase(char32_t c) noexcept;
// The upper-case form of a code point.
char32_t upperCase(char32_t c) noexcept;

} // namespace qrvl
