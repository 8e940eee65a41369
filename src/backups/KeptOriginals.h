#pragma once

// Kept originals: the bytes a run replaced, kept under the data folder so the run can be
// taken back. Each run that keeps anything has a folder backups/<run id>/ with
//   index.tsv  one line per kept file (hash key, digest before, digest after, size, kind,
//              where the copy lies, the file's path), appended and flushed before the file
//              is replaced; a later line for the same path updates the digest after
//   files/     the originals, at the path of their hash key
//   undone     written once the run was taken back
//   packed.tsv the archives the packer put in place, each recorded before its replace: an
//              archive whose digest after the run did not record yet is the run's own
//              when it is still the file named there
// An original about to be replaced by a rename keeps its old inode through a hard link,
// which costs no space on the same file system; it is copied only where linking fails.
// No Qt here.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/AtomicFile.h"

namespace qrvl {

class TThreadsafeInifile;

inline constexpr const char* kBackupsFolderName = "backups/";
// In a run folder: what the packer recorded before it replaced an archive (ToolLife.h).
inline constexpr const char* kPackedReceiptName = "packed.tsv";
inline constexpr std::int64_t kDefaultKeptOriginalsCap = std::int64_t(2) << 30; // 2 GiB

// What the index knows of one kept file.
struct KeptFile {
    std::string key;          // the hash key (backslashes)
    std::string digestBefore; // MD5 of the original
    std::string digestAfter;  // MD5 of what the run wrote; empty while unknown
    std::int64_t size = 0;    // the original's size
    bool archive = false;     // an archive: its inner files' keys go with it on undo
    std::string stored;       // the copy, relative to the run folder
    std::string path;         // the file the run replaced
};

// One run's originals. Thread-safe: workers keep files at the same time.
class KeptOriginals {
public:
    // Picks a new run id; nothing is written until the first file is kept.
    explicit KeptOriginals(std::string dataFolder);

    const std::string& runId() const { return m_runId; }
    std::string runFolder() const;

    struct Kept {
        bool ok = false;
        bool linked = false; // kept by a hard link, not a copy: replace only by replaceKept
        std::string error;   // why not, with the path
    };
    // Keeps `file` as it is now, just before the caller replaces it. Call it only when the
    // file will change. digestAfter may be empty (a tool writes the file; give it later
    // with recordAfter). When this fails the caller must leave the file alone.
    // byRename: the caller replaces the file through replaceKept, so the original may be
    // kept by a hard link. Otherwise (a tool that may write in place) it is copied.
    Kept keep(const std::string& key, const std::string& file, const std::string& digestBefore,
        const std::string& digestAfter, bool archive = false, bool byRename = false);
    // The digest of what now stands in a file kept earlier in this run.
    bool recordAfter(const std::string& file, const std::string& digestAfter, std::string* error = nullptr);

    int keptCount() const;

private:
    bool appendIndexLine(const KeptFile& entry, std::string* error);
    bool ensureFolder(std::string* error);

    std::string m_dataFolder;
    std::string m_runId;
    mutable std::mutex m_lock;
    bool m_folderMade = false;
    std::vector<KeptFile> m_kept; // one entry per path
};

// Replaces a file kept just before with `data`: by a rename when its original was linked
// (writing in place would change the kept original too), else as every file is written.
// Returns the error, empty on success; on failure the file keeps its content.
// check is asked once the new bytes are flushed, just before the replace (see ReplaceCheck).
std::string replaceKept(const KeptOriginals::Kept& kept, const std::string& file, std::string_view data,
    const ReplaceCheck& check = {});

// A new run id from the clock (UTC, "YYYYMMDD-HHMMSS"), with "-NN" added when a run of
// that second already has a folder.
std::string newRunId(const std::string& dataFolder);

// Where a hash key's original lies inside a run folder: "files/" and the key's parts;
// empty, "." and ".." parts are renamed so nothing leads out of the folder.
std::string storedPathForKey(std::string_view key);

struct KeptRun {
    std::string id;
    int files = 0;
    std::int64_t bytes = 0; // sizes of the originals kept
    bool undone = false;
};
// Every run folder, oldest first.
std::vector<KeptRun> listKeptRuns(const std::string& dataFolder);
// The newest run not taken back yet.
std::optional<std::string> lastKeptRun(const std::string& dataFolder);
// The index of a run, one entry per path (the last line for it wins).
std::vector<KeptFile> readKeptIndex(const std::string& dataFolder, const std::string& runId);
// The same from an index's text, and one entry's line (with its line end).
std::vector<KeptFile> parseKeptIndex(std::string_view text);
std::string keptIndexLine(const KeptFile& entry);

struct NotRestored {
    std::string path;
    std::string reason; // short and untranslated: "changed since the run", "missing", ...
};
struct UndoReport {
    bool found = false; // the run exists
    std::vector<std::string> restored;
    std::vector<NotRestored> notRestored;
};
// Takes a run back: every file whose digest is still the one the run wrote gets its
// original again (by an atomic replace), and its key (for an archive, its inner files'
// keys too) leaves the hash store. A file already holding its original counts as
// restored. Each file is either old or restored at every moment, so a killed undo can
// simply be run again. Runs on the thread that drives runs, never during one.
UndoReport undoKeptRun(const std::string& dataFolder, const std::string& runId, TThreadsafeInifile* hashStore);

// Removes the oldest runs until all kept originals fit in capBytes; `keep` (the run just
// made) is never removed. Returns the ids removed.
std::vector<std::string> applyKeptOriginalsCap(const std::string& dataFolder, std::int64_t capBytes,
    const std::string& keep);

} // namespace qrvl
