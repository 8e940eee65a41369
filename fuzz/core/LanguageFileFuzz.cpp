/*
 * Treats the input as a language file and then as an entry and a string to split; a crash or an
 * escaping exception is a finding.
 */
#include "translation/Translation.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto lines = qrvl::LanguageLines::fromText(text);
    (void)lines->displayName();
    (void)qrvl::translateWith(lines.get(), "Filename\r\nBefore\r\nAfter");
    // back() is undefined on an empty list.
    if (!lines->lines().empty())
        (void)qrvl::translateWith(lines.get(), lines->lines().back());
    (void)qrvl::languageFileOfEntry(text);
    (void)qrvl::SplitText(text, '[');
    return 0;
}
