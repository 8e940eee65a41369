/*
 * Decides whether an answer fetched for the base list may replace the stored file, and replaces it
 * if so. FinishBaseListUpdate is a chain of gates, each with its own result: how the request
 * ended, the HTTP status, size and sections, a trial compile of the masks, then the revision. The
 * write comes after the last gate, so an earlier exit leaves the stored list as it was.
 */
#include "exclusions/BaseListUpdate.h"

#include "common/AsciiCase.h"
#include "common/AtomicFile.h"
#include "common/Trim.h"
#include "app/IniFile.h"
#include "exclusions/ListFile.h"
#include "exclusions/MaskMatch.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace qrvl {

namespace {

bool isSectionLine(std::string_view line, std::string_view name)
{
    line = trimmedControls(line);
    // The size test comes first, so front and back are not reached on an empty line. For "[DDS]"
    // it is 3 + 2 = 5.
    return line.size() == name.size() + 2 && line.front() == '[' && line.back() == ']'
        && equalsIgnoringAsciiCase(line.substr(1, name.size()), name);
}

// The first line that holds key in section, 1-based; 0 when none does.
std::size_t lineOfKey(const std::vector<std::string>& lines, std::string_view section, std::string_view key)
{
    bool inSection = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = trimmedControls(lines[i]);
        if (!line.empty() && line.front() == '[') {
            // Any line that opens with "[" ends the section before it, even when it is not a
            // well-formed header.
            inSection = isSectionLine(line, section);
            continue;
        }
        const std::size_t eq = line.find('=');
        if (inSection && eq != std::string_view::npos && equalsIgnoringAsciiCase(trimmedControls(line.substr(0, eq)), key))
            return i + 1;
    }
    return 0;
}

} // namespace

std::string RemoteRevision(std::string_view body)
{
    const std::size_t end = body.find_first_of("\r\n");
    // Without a line break, end is npos and substr takes the whole body. "r12 \r\n[DDS]" gives
    // "r12".
    return std::string(trimmedControls(body.substr(0, end)));
}

std::string LocalRevision(const std::filesystem::path& file)
{
    ListFileText text;
    if (!ReadListFile(file, text) || text.lines.empty())
        return {};
    return text.lines.front();
}

BaseListBodyCheck CheckBaseListBody(std::string_view body)
{
    if (body.empty())
        return BaseListBodyCheck::Empty;
    if (body.size() > kMaxBaseListBytes)
        return BaseListBodyCheck::TooLarge;
    // Decoding waits until the size is known to be within the limit, and one header of either
    // section is enough to pass.
    for (const std::string& line : DecodeListText(body).lines) {
        if (isSectionLine(line, "DDS") || isSectionLine(line, "NIF"))
            return BaseListBodyCheck::Sound;
    }
    return BaseListBodyCheck::NotABaseList;
}

std::optional<BaseListFault> FindBaseListFault(std::string_view body)
{
    const std::vector<std::string> lines = DecodeListText(body).lines;
    for (std::size_t i = 0; i < lines.size(); ++i)
        for (const char c : lines[i])
            if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == '\x7F')
                return BaseListFault { true, i + 1, "control characters" };

    // The masks as the store will read them: parsed by the store's own reader from a file
    // of ours, never from the list in use.
    std::error_code ec;
    std::string scratch = (std::filesystem::temp_directory_path(ec) / "qrvl-base-list-XXXXXX").string();
    const int fd = ::mkstemp(scratch.data());
    // mkstemp has put the real name into scratch. Failing to create or fill the file is reported
    // as a fault too, so a list that could not be checked is not stored.
    if (fd < 0)
        return BaseListFault { false, 0, std::string("no scratch file to check the list: ") + std::strerror(errno) };
    const bool written = writeAll(fd, body.data(), body.size());
    ::close(fd);
    std::optional<BaseListFault> fault;
    if (!written) {
        fault = BaseListFault { false, 0, std::string("no scratch file to check the list: ") + std::strerror(errno) };
    } else {
        IniFile ini(scratch, false);
        for (const char* section : { "DDS", "NIF" }) {
            // A fault found in DDS makes this condition false at once for NIF, so the first fault
            // is the one returned.
            for (unsigned n = 1; !fault; ++n) {
                const std::string key = "exclude" + std::to_string(n);
                const std::string mask = ini.ReadString(section, key, "NULL");
                // The default doubles as the end mark: with exclude1, exclude2 and exclude4
                // present, reading stops at exclude3 and exclude4 is not tried.
                if (mask == "NULL")
                    break;
                try {
                    // Built only for the exception its constructor throws on a malformed mask.
                    FileMask compiled(mask);
                } catch (const MaskError& e) {
                    fault = BaseListFault { false, lineOfKey(lines, section, key), e.what() };
                }
            }
        }
    }
    // Reached with or without a fault; a failed removal lands in ec and does not change the
    // verdict.
    std::filesystem::remove(scratch, ec);
    return fault;
}

BaseListUpdateResult FinishBaseListUpdate(const BaseListAnswer& answer, const std::filesystem::path& file)
{
    using Outcome = BaseListUpdateResult::Outcome;
    switch (answer.end) {
    case BaseListAnswer::End::TimedOut:
        return { Outcome::TimedOut, {}, {} };
    case BaseListAnswer::End::TooLarge:
        return { Outcome::Refused, kAnswerTooLargeText, {} };
    case BaseListAnswer::End::Failed:
        return { Outcome::Failed, kUpdateErrorText, {} };
    case BaseListAnswer::End::Completed:
        break;
    }

    // An error page or a redirect that was not followed is no list, whatever its body.
    if (answer.httpStatus < 200 || answer.httpStatus > 299)
        return { Outcome::Refused, kServerErrorText, "HTTP " + std::to_string(answer.httpStatus) };
    switch (CheckBaseListBody(answer.body)) {
    case BaseListBodyCheck::Empty:
        return { Outcome::Refused, kEmptyAnswerText, {} };
    case BaseListBodyCheck::TooLarge:
        return { Outcome::Refused, kAnswerTooLargeText, {} };
    case BaseListBodyCheck::NotABaseList:
        return { Outcome::Refused, kNotABaseListText, {} };
    case BaseListBodyCheck::Sound:
        break;
    }
    // Stored, a list that no run can use would fail every file of every run.
    if (const std::optional<BaseListFault> fault = FindBaseListFault(answer.body)) {
        std::string where = fault->line > 0 ? "line " + std::to_string(fault->line) : std::string();
        if (!fault->notText)
            where += (where.empty() ? "" : ": ") + fault->reason;
        return { Outcome::Refused, fault->notText ? kNotTextAnswerText : kBadMaskAnswerText, where };
    }

    const std::string remote = RemoteRevision(answer.body);
    // Compared after the checks, so a damaged answer that carries the stored revision is refused
    // and not reported as up to date.
    if (remote == LocalRevision(file))
        return { Outcome::UpToDate, kUpToDateText, {} };

    const WriteResult written = writeFileAtomically(file, std::string_view(answer.body));
    if (!written.ok)
        return { Outcome::SaveFailed, kSaveListFailedText, written.error };
    return { Outcome::Updated, kUpdatedText, remote };
}

} // namespace qrvl
