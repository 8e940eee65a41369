// Any answer to the base-list request: the body's check and revision never fail, and
// the stored list is replaced by exactly the body when the update says so, else left
// byte for byte as it was.

#include "common/AtomicFile.h"
#include "exclusions/BaseListUpdate.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

const std::filesystem::path& scratch()
{
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qrvl-fuzz-base-XXXXXX").string();
        return std::filesystem::path(::mkdtemp(pattern.data()));
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace qrvl;
    if (size < 2)
        return 0;
    // The first byte picks how the request ended and the answer's status.
    BaseListAnswer answer;
    answer.end = BaseListAnswer::End(data[0] & 3);
    static const int statuses[] = { 200, 200, 200, 404, 500, 301, 204, 0 };
    answer.httpStatus = statuses[(data[0] >> 2) & 7];
    // The second splits the rest into the stored list and the body.
    const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::size_t split = rest.size() * data[1] / 256;
    const std::string stored(rest.substr(0, split));
    answer.body = std::string(rest.substr(split));

    (void)RemoteRevision(answer.body);
    (void)CheckBaseListBody(answer.body);
    const std::filesystem::path file = scratch() / "exclusions_base.txt";
    if (!writeFileAtomically(file, std::string_view(stored)).ok)
        std::abort();
    (void)LocalRevision(file);
    const BaseListUpdateResult result = FinishBaseListUpdate(answer, file);
    std::string now;
    readWholeFile(file, now);
    if (now != (result.outcome == BaseListUpdateResult::Outcome::Updated ? answer.body : stored))
        std::abort();
    return 0;
}
