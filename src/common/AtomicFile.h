#pragma once

// Replacing a user's file in place without ever leaving a broken one: the new content
// goes to a temporary file in the same folder, is flushed to disk, and only then
// renamed over the target. A failure or a kill at any moment leaves the old file or
// the new one, and at worst a temporary file of ours (common/TempFiles.h) that the next
// run settles. A target with other hard links, or one whose owner cannot be given to a
// new file, is rewritten in place from the complete copy instead, so every link sees the
// new bytes and owner, group and permission bits stay.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/stat.h>

namespace qrvl {

// Writes all of data to fd, going on after short writes and interruptions. False on an
// error, with errno as the failed write left it.
bool writeAll(int fd, const void* data, std::size_t size);

struct WriteResult {
    bool ok = false;
    std::string error; // the reason, with the path, when !ok
};

// Asked once the new content is flushed, immediately before it replaces the target: empty
// when the target may still be replaced, else the reason it may not (the new content is
// then dropped and the target left as it is). Checking after the flush, not before it,
// leaves another program's write only the moment between the check and the rename.
using ReplaceCheck = std::function<std::string()>;

// Writes data to path atomically. The target's owner, group and permission bits are kept
// when it exists.
// Thread-safe for distinct paths. Never throws (but what check throws goes through).
WriteResult writeFileAtomically(
    const std::filesystem::path& path, std::span<const char> data, const ReplaceCheck& check = {});
inline WriteResult writeFileAtomically(
    const std::filesystem::path& path, std::string_view data, const ReplaceCheck& check = {})
{
    return writeFileAtomically(path, std::span<const char>(data.data(), data.size()), check);
}

// Makes the renames made in folder durable.
void syncFolder(const std::filesystem::path& folder);

// The file's status as a read opened it, and the file system's clock (the coarse
// real-time clock) just before: what a fingerprint of the content read needs.
struct ReadStatus {
    struct stat status {};
    std::int64_t clockNs = 0;
};

// Reads a whole file. Returns false (and leaves error set) when it cannot be read.
bool readWholeFile(const std::filesystem::path& path, std::string& out, std::string* error = nullptr,
    ReadStatus* status = nullptr);

// For a tool's stop signal: once tracking is on, every TempFileBeside being written is
// listed where a signal handler can remove it (removeTempFilesBeingWritten is safe in
// one). A tool turns it on once, before its first file; the program never does.
void trackTempFilesForSignals();
void removeTempFilesBeingWritten();

// A temporary file beside a target, removed on destruction unless commit() succeeded.
// For writers that stream large outputs instead of building them in memory.
class TempFileBeside {
public:
    explicit TempFileBeside(const std::filesystem::path& target);
    ~TempFileBeside();
    TempFileBeside(const TempFileBeside&) = delete;
    TempFileBeside& operator=(const TempFileBeside&) = delete;

    bool valid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    const std::filesystem::path& path() const { return m_tmp; }
    const std::string& error() const { return m_error; }

    const std::filesystem::path& target() const { return m_target; }

    bool write(std::span<const char> data);
    // Writes data at offset; several threads may write disjoint parts at once. False on
    // failure, with the reason in why (error() is left alone, as it is one thread's).
    bool writeAt(std::uint64_t offset, std::span<const char> data, std::string& why) const;
    // Starts writing what was written so far to the disk, without waiting for it.
    void startWriteback();
    // Keeps the target open until this is destroyed, so that the rename only unlinks it
    // and whichever thread destroys this frees it: its cached pages and its blocks (with a
    // wait for the disk where freed blocks are discarded), for a replaced texture most of
    // the renaming thread's time. Nothing is held for a target with other links (it is
    // rewritten in place) or one that is not a plain file.
    void holdTarget();
    // fsyncs the file's data now (another thread may do this for the one that commits);
    // false with error() set on failure, which commit() then reports.
    bool flush();
    // fsyncs (unless flush() did), asks check, renames over the target and closes; false with error() set on
    // failure or refusal (the reason check gave). Without syncFolder the rename is made
    // durable by the caller (syncFolder below), which can then flush a folder once for
    // many renames.
    bool commit(bool syncFolder = true, const ReplaceCheck& check = {});

private:
    bool commitInPlace(const ReplaceCheck& check, bool& asked);
    void untrack();

    std::filesystem::path m_target;
    std::filesystem::path m_tmp;
    int m_fd = -1;
    bool m_committed = false;
    int m_flushed = 0; // 1 done, -1 failed
    std::string m_error;
    int m_slot = -1; // in the signal handler's list, when tracked
    int m_heldTarget = -1; // see holdTarget
};

} // namespace qrvl
