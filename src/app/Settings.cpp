/*
 * Turns the text values of the "Main" section into the numbers, switches and limits the program
 * works with. The readers fetch text through CustomIniFile and compare it directly or pass it to
 * strToInt, so a malformed number is noticed and not half read. Each reader settles for itself
 * what a missing or bad value means. None of them writes to the settings.
 */
#include "app/Settings.h"

#include "app/IniFile.h"

#include <charconv>

namespace qrvl {

std::optional<std::int32_t> strToInt(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::size_t start = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        start = 1;
    }
    if (start == text.size())
        return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        // Stops before the 64-bit value can overflow on long input. 2147483648 still passes,
        // because with a minus sign it fits; the check after the loop refuses it without one.
        if (value > 2147483648LL)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value > 2147483647LL)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::string intToStr(std::int64_t value)
{
    return std::to_string(value);
}

ThreadDefaults threadDefaultsFor(unsigned processors)
{
    // Index = processors (0 treated as 1); the last row stands for 9 and more.
    static constexpr ThreadDefaults kTable[] = {
        {0, 0}, {0, 0}, {1, 0}, {2, 1}, {2, 2}, {2, 1}, {3, 3}, {2, 1}, {4, 4}, {2, 1},
    };
    if (processors >= 9)
        return kTable[9];
    // Six processors give {3, 3}, the entries "6" for DDS and "5" for NIF.
    return kTable[processors];
}

namespace {

int indexIn(CustomIniFile& settings, const char* key, int def, int count)
{
    // The default goes in as text, so a missing key yields def, while a stored value that is bad
    // or out of range yields -1.
    const auto n = strToInt(settings.ReadString(kSectionMain, key, intToStr(def)));
    if (!n || *n < 0 || *n >= count)
        return -1;
    return *n;
}

} // namespace

StoredChoices readStoredChoices(CustomIniFile& settings, unsigned processors)
{
    const ThreadDefaults defaults = threadDefaultsFor(processors);
    StoredChoices c;
    c.ddsThreads = indexIn(settings, kKeyDDSThreads, defaults.dds, static_cast<int>(std::size(kDDSThreadEntries)));
    c.nifThreads = indexIn(settings, kKeyNIFThreads, defaults.nif, static_cast<int>(std::size(kNIFThreadEntries)));
    c.bsaOption = indexIn(settings, kKeyBSAoption, kDefaultBSAoption, kBSAoptionCount);
    c.standalone = settings.ReadString(kSectionMain, kKeyTreatFolder, "1") == "2";
    c.msn = settings.ReadString(kSectionMain, kKeyMSN, "0") == "1";
    return c;
}

bool readKeepOriginals(CustomIniFile& settings)
{
    return settings.ReadString(kSectionMain, kKeyKeepOriginals, "0") == "1";
}

bool readUseBC7(CustomIniFile& settings)
{
    return settings.ReadString(kSectionMain, kKeyUseBC7, "1") != "0";
}

std::int64_t readKeptOriginalsCap(CustomIniFile& settings)
{
    const auto mb = strToInt(settings.ReadString(kSectionMain, kKeyKeptOriginalsCap, ""));
    // Widened before the shift, since the default of 2048 MiB is 2147483648 bytes, one more than
    // 32 bits hold. A stored 0 is kept as a cap of zero.
    return std::int64_t(mb && *mb >= 0 ? *mb : kDefaultKeptOriginalsCapMB) << 20;
}

std::int64_t readMeshToolTimeLimit(CustomIniFile& settings)
{
    const auto seconds = strToInt(settings.ReadString(kSectionMain, kKeyMeshToolTimeLimit, ""));
    // Widened first as well: 3000000 seconds are 3000000000 milliseconds.
    return seconds && *seconds > 0 ? std::int64_t(*seconds) * 1000 : 0;
}

} // namespace qrvl
