#include "exclusions/BaseListUpdate.h"

#include "common/AsciiCase.h"
#include "common/AtomicFile.h"
#include "common/Trim.h"
#include "exclusions/ListFile.h"

namespace qrvl {

namespace {

bool isSectionLine(std::string_view line, std::string_view name)
{
    line = trimmedControls(line);
    return line.size() == name.size() + 2 && line.front() == '[' && line.back() == ']'
        && equalsIgnoringAsciiCase(line.substr(1, name.size()), name);
}

} // namespace

std::string RemoteRevision(std::string_view body)
{
    return std::string(trimmedControls(body.substr(0, 2)));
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
    for (const std::string& line : DecodeListText(body).lines) {
        if (isSectionLine(line, "DDS") || isSectionLine(line, "NIF"))
            return BaseListBodyCheck::Sound;
    }
    return BaseListBodyCheck::NotABaseList;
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

    const std::string remote = RemoteRevision(answer.body);
    if (remote == LocalRevision(file))
        return { Outcome::UpToDate, kUpToDateText, {} };

    const WriteResult written = writeFileAtomically(file, std::string_view(answer.body));
    if (!written.ok)
        return { Outcome::SaveFailed, kSaveListFailedText, written.error };
    return { Outcome::Updated, kUpdatedText, remote };
}

} // namespace qrvl
