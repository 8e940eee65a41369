#pragma once

// Fingerprints beside the digests of the hash store: for each key, the file as it was when
// its content was digested (size, modification and change times, device and inode). A
// file whose fingerprint still matches, under a key whose stored digest is still the one
// fingerprinted, is skipped without being read; any difference means it is read and
// digested as before, and the digest stays the authority.
//
// Kept in fingerprints.txt in the data folder, apart from hashes.ini (whose format others
// read): a journal of whole lines, each appended by one write, later lines replacing
// earlier ones; a line a kill cut short is ignored. The journal is rewritten without its
// replaced lines when it is opened and has grown to more than twice its entries.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct stat;

namespace qrvl {

inline constexpr const char* kFingerprintsFileName = "fingerprints.txt";

struct FileFingerprint {
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileFingerprint&) const = default;
};

FileFingerprint fingerprintOf(const struct stat& st);
// The file's fingerprint (links followed), or nothing when it cannot be had.
std::optional<FileFingerprint> fingerprintOf(const std::string& path);

// A file as it was just before its content was read: its fingerprint and the moment
// the read began, by the clock the file system stamps changes with.
struct ReadStamp {
    std::optional<FileFingerprint> before;
    std::int64_t readStartNs = 0;
    // Stats the file now; call before opening it to read.
    static ReadStamp take(const std::string& path);
    // From the open file's own status; take the time first, then fstat, then read.
    static ReadStamp fromStat(const struct stat& st, std::int64_t readStartNs);
};
// The file system's clock (the coarse real-time clock), in nanoseconds.
std::int64_t fileClockNs();

class FingerprintStore {
public:
    // Loads the journal at file; a missing or unreadable one is an empty store.
    explicit FingerprintStore(std::string file);
    ~FingerprintStore();
    FingerprintStore(const FingerprintStore&) = delete;
    FingerprintStore& operator=(const FingerprintStore&) = delete;

    const std::string& fileName() const { return m_file; }
    // Whether key has a fingerprint at all.
    bool holds(const std::string& key) const;
    // The digest fingerprinted under key, when the fingerprint equals now.
    std::optional<std::string> digestFor(const std::string& key, const FileFingerprint& now) const;
    // Records that the file under key, as fingerprinted, holds content whose digest is
    // given. A failed write is silent: the file is only read again next time.
    void record(const std::string& key, const FileFingerprint& fingerprint, const std::string& digest);
    struct Record {
        std::string key;
        FileFingerprint fingerprint;
        std::string digest;
    };
    // record() of each, under one hold of the lock and in one write.
    void record(const std::vector<Record>& records);
    // Forgets every key for which drop is true; all of them without a predicate.
    void forget(const std::function<bool(const std::string& key)>& drop = {});
    // Makes the journal durable (the end of a run).
    void flush();
    std::size_t size() const;

private:
    void load();
    bool rewrite(); // under the lock
    void openJournal(); // under the lock

    std::string m_file;
    mutable std::shared_mutex m_lock; // shared by the look-ups of a run's workers
    struct Entry {
        std::string digest;
        FileFingerprint fingerprint;
    };
    std::unordered_map<std::string, Entry> m_entries;
    std::size_t m_lines = 0; // in the journal, replaced ones included
    int m_fd = -1;
};

} // namespace qrvl
