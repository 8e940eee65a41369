// The typed reads and writes every ini kind shares, all through ReadString/WriteString.
#include "app/IniFile.h"
#include "app/Settings.h"
#include "common/AsciiCase.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace qrvl {

namespace {

constexpr std::int64_t kUnixEpochDay = 25569; // 1970-01-01 counted from 1899-12-30

// Days since 1970-01-01 from a civil date and back (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Counts years from March, so January and February belong to the year before and the leap day
    // comes last.
    y -= m <= 2;
    // Rounds down for negative years too: -1 gives era -1 and year 399 of it, where plain division
    // would give era 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March. January is month 10 here, so 1 January gives (1530 + 2) / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 the sum is 4 * 146097 + 135080 = 719468, so the result is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, with the same eras and March-based years; parseDate relies on the
// two agreeing.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days gathered so far before dividing by 365, or the last days of a leap
    // year would fall into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Day 306 gives (1530 + 2) / 153 = 10, which the lines below turn into the 1st of January.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // Undoes the shift daysFromCivil makes for January and February.
    y += m <= 2;
}

// Whole seconds of a day value, rounded, so 0.999999 of a second does not show as :59.
std::int64_t secondsOf(TDateTime value)
{
    return static_cast<std::int64_t>(std::llround(value * 86400.0));
}

std::string dateText(TDateTime value)
{
    const std::int64_t secs = secondsOf(value);
    // Rounds down, so that one second before day 0 (-1) falls on day -1 and not on day 0.
    const std::int64_t day = (secs >= 0 ? secs : secs - 86399) / 86400;
    std::int64_t y;
    unsigned m, d;
    civilFromDays(day - kUnixEpochDay, y, m, d);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
    return buf;
}

std::string timeText(TDateTime value)
{
    std::int64_t secs = secondsOf(value) % 86400;
    // The remainder of a negative value is negative: -1 becomes 86399, shown as 23:59:59. This
    // matches the day that dateText picks.
    if (secs < 0)
        secs += 86400;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                  static_cast<int>(secs % 60));
    return buf;
}

// All len characters must belong to the number. from_chars skips no blanks and takes no plus sign,
// so " 1", "+1" and "1 " fail.
bool parseFixed(std::string_view s, std::size_t pos, std::size_t len, int& out)
{
    if (pos + len > s.size())
        return false;
    auto r = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return r.ec == std::errc() && r.ptr == s.data() + pos + len;
}

// Accepts exactly YYYY-MM-DD. The length is tested first, which makes the indexing after it valid.
std::optional<TDateTime> parseDate(std::string_view s)
{
    int y, m, d;
    if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !parseFixed(s, 0, 4, y) || !parseFixed(s, 5, 2, m) ||
        !parseFixed(s, 8, 2, d) || m < 1 || m > 12 || d < 1 || d > 31)
        return std::nullopt;
    std::int64_t yy;
    unsigned mm, dd;
    // Converts there and back to find days the month does not have: 2023-02-30 comes back as 2
    // March, and the month differs.
    const std::int64_t days = daysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
    civilFromDays(days, yy, mm, dd);
    if (mm != static_cast<unsigned>(m) || dd != static_cast<unsigned>(d)) // 31 April and the like
        return std::nullopt;
    return static_cast<TDateTime>(days + kUnixEpochDay);
}

std::optional<TDateTime> parseTime(std::string_view s)
{
    int h, mi, se;
    if (s.size() != 8 || s[2] != ':' || s[5] != ':' || !parseFixed(s, 0, 2, h) || !parseFixed(s, 3, 2, mi) ||
        !parseFixed(s, 6, 2, se) || h > 23 || mi > 59 || se > 59)
        return std::nullopt;
    // A time is a fraction of a day: 06:00:00 is 21600 / 86400 = 0.25.
    return (h * 3600 + mi * 60 + se) / 86400.0;
}

} // namespace

// Writes in list order, so the last of several pairs with the same name stays.
void CustomIniFile::WriteStrings(std::string_view section, const std::vector<std::pair<std::string, std::string>>& values)
{
    for (const auto& [ident, value] : values)
        WriteString(section, ident, value);
}

void CustomIniFile::DeleteKeys(std::string_view section, const std::vector<std::string>& idents)
{
    for (const auto& ident : idents)
        DeleteKey(section, ident);
}

bool CustomIniFile::SectionExists(std::string_view section)
{
    std::vector<std::string> names;
    ReadSections(names);
    for (const auto& n : names)
        if (equalsIgnoringAsciiCase(n, section))
            return true;
    return false;
}

// The second read is needed only when the first gives "\x01": a stored "\x01" still differs from
// the second default, while a missing value equals both.
bool CustomIniFile::ValueExists(std::string_view section, std::string_view ident)
{
    // Two different defaults tell a stored value from a missing one.
    return ReadString(section, ident, "\x01") != "\x01" || ReadString(section, ident, "\x02") != "\x02";
}

// Text that strToInt refuses, such as "12x" or a number beyond 32 bits, counts as missing and
// gives def.
std::int32_t CustomIniFile::ReadInteger(std::string_view section, std::string_view ident, std::int32_t def)
{
    return strToInt(ReadString(section, ident, "")).value_or(def);
}

void CustomIniFile::WriteInteger(std::string_view section, std::string_view ident, std::int32_t value)
{
    WriteString(section, ident, intToStr(value));
}

// Any number but 0 is true. Words such as "true" are not numbers and give def.
bool CustomIniFile::ReadBool(std::string_view section, std::string_view ident, bool def)
{
    const auto n = strToInt(ReadString(section, ident, ""));
    return n ? *n != 0 : def;
}

void CustomIniFile::WriteBool(std::string_view section, std::string_view ident, bool value)
{
    WriteString(section, ident, value ? "1" : "0");
}

// from_chars ignores the locale, so the decimal sign is a point on every system. Text left over
// after the number, or a number out of range, gives def.
double CustomIniFile::ReadFloat(std::string_view section, std::string_view ident, double def)
{
    const std::string s = ReadString(section, ident, "");
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
        return def;
    return v;
}

void CustomIniFile::WriteFloat(std::string_view section, std::string_view ident, double value)
{
    char buf[64];
    // Without a precision to_chars writes the shortest text that from_chars reads back as the same
    // double, so ReadFloat loses nothing.
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    WriteString(section, ident, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

TDateTime CustomIniFile::ReadDate(std::string_view section, std::string_view ident, TDateTime def)
{
    return parseDate(ReadString(section, ident, "")).value_or(def);
}

TDateTime CustomIniFile::ReadTime(std::string_view section, std::string_view ident, TDateTime def)
{
    return parseTime(ReadString(section, ident, "")).value_or(def);
}

// Takes "YYYY-MM-DD hh:mm:ss", or a date alone, which means midnight.
TDateTime CustomIniFile::ReadDateTime(std::string_view section, std::string_view ident, TDateTime def)
{
    const std::string s = ReadString(section, ident, "");
    if (s.size() == 19 && s[10] == ' ') {
        auto d = parseDate(std::string_view(s).substr(0, 10));
        auto t = parseTime(std::string_view(s).substr(11));
        if (d && t)
            return *d + *t;
        // A good date with a bad time gives the default, not half of the stored value.
        return def;
    }
    if (auto d = parseDate(s))
        return *d;
    return def;
}

void CustomIniFile::WriteDate(std::string_view section, std::string_view ident, TDateTime value)
{
    WriteString(section, ident, dateText(value));
}

void CustomIniFile::WriteTime(std::string_view section, std::string_view ident, TDateTime value)
{
    WriteString(section, ident, timeText(value));
}

void CustomIniFile::WriteDateTime(std::string_view section, std::string_view ident, TDateTime value)
{
    // Both texts round to the same whole second, so they agree near midnight: 0.9999999 becomes
    // 86400 seconds and is written as 1899-12-31 00:00:00.
    WriteString(section, ident, dateText(value) + " " + timeText(value));
}

} // namespace qrvl
