#pragma once

// Which textures and meshes are never touched. Each test combines, in this order:
//   1. the user's list (every non-empty line is tried, no early exit),
//   2. the built-in masks (the first match decides and skips step 3),
//   3. the base list (exclusions_base.txt), read key by key: "exclude1", "exclude2", ...
//      of section "DDS" or "NIF", stopping at the first missing key or "NULL" value.
// A malformed mask in any source throws MaskError out of the test, so the job fails.
// Each list is compiled once into a MaskSet: a user list when it is edited, the base list
// when it is first needed and again whenever its file has changed.

#include "exclusions/ListFile.h"
#include "exclusions/MaskMatch.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qrvl {

class TThreadsafeInifile;

// A user mask list shared by its editor (the owner, on the user-interface thread) and
// the workers. Each edit publishes a new immutable snapshot; a worker holds one
// snapshot for a whole test, so it always sees one consistent list.
class UserMaskList {
public:
    struct Snapshot {
        std::vector<std::string> lines;
        // One entry per non-empty line, in order; a malformed line keeps its error so
        // the test raises it when it reaches that line.
        std::vector<std::shared_ptr<const FileMask>> masks;
        std::vector<std::string> errors; // "" where the mask compiled
        MaskSet set; // every mask, when all compiled
        const std::string* firstError = nullptr; // into errors, or null
    };

    UserMaskList();

    // Replaces the whole list. Thread-safe.
    void replace(std::vector<std::string> lines);
    // The current list. Thread-safe; the snapshot stays valid while held.
    std::shared_ptr<const Snapshot> snapshot() const;
    std::vector<std::string> lines() const { return snapshot()->lines; }

private:
    mutable std::mutex m_lock; // guards only the pointer swap
    std::shared_ptr<const Snapshot> m_current;
};

// Reads one value of the base list: (section, key, default). Must be safe to call from
// several threads at once (the ini store takes its own lock per read).
using BaseListReader = std::function<std::string(std::string_view, std::string_view, std::string_view)>;
// Tells the state of the base list's source (its file's identity, size and time): the
// compiled list is made again when the answer changes. Empty: the source never changes.
using BaseListVersion = std::function<std::string()>;

// Receives the untranslated debug trace line; null when the trace is off.
using ExclusionTrace = std::function<void(std::string_view)>;

extern const std::vector<std::string_view> kBuiltInTextureMasks;
extern const std::vector<std::string_view> kBuiltInMeshMasks;

// The first malformed mask of a list: its line (1-based, as the file counts them), the
// mask and the matcher's reason.
struct MaskProblem {
    int line = 0;
    std::string mask;
    std::string reason;
    MaskFault fault = MaskFault::None;
    std::size_t position = 0; // the character at fault, counted from 1
};
std::optional<MaskProblem> FindBadMask(const std::vector<std::string>& lines);
// Why the mask was refused, translated: which character, where, and how to mend it.
std::string MaskProblemText(const MaskProblem& problem);

class ExclusionRules {
public:
    UserMaskList& userTextures() { return m_userTextures; }
    UserMaskList& userMeshes() { return m_userMeshes; }

    // Points the base list at a store (start-up, and again after a download replaced
    // the file). An empty reader gives an empty base list. Thread-safe.
    void setBaseList(BaseListReader reader, BaseListVersion version = {});
    // The same over an ini store (BaseListStore); the reader keeps the store alive while
    // a test still uses it, so a replaced store is freed only after its last read.
    void useBaseListStore(std::shared_ptr<TThreadsafeInifile> store);
    // Sets where "File is excluded" goes; empty switches the trace off. Thread-safe.
    void setTrace(ExclusionTrace trace);

    // Full native path of the file. Thread-safe; throws MaskError for a malformed mask.
    bool isTextureExcluded(std::string_view path) const;
    bool isMeshExcluded(std::string_view path) const;

private:
    // One section of the base list, compiled: the masks before the first malformed one,
    // and that one's error, raised when none of them matches (as reading key by key
    // would reach it).
    struct CompiledBase {
        std::string version;
        MaskSet set;
        std::string error;
    };
    class BaseSource;

    bool test(std::string_view path, const UserMaskList& user, const std::vector<FileMask>& builtIn,
        std::string_view section, int sectionIndex) const;

    UserMaskList m_userTextures;
    UserMaskList m_userMeshes;
    mutable std::mutex m_lock; // guards the two pointers below (copied out, then used)
    std::shared_ptr<BaseSource> m_baseList;
    std::shared_ptr<const ExclusionTrace> m_trace;
};

// The program's one set of rules: the editors own its user lists, start-up points its
// base list at BaseListStore, and the workers test through the two functions below.
// Its trace goes to the program's debug trace (which only records in DebugMode).
ExclusionRules& ProgramExclusions();

// Tests against ProgramExclusions(); called by the texture and mesh workers as their
// very first step. Thread-safe; throw MaskError for a malformed mask.
bool IsTextureExcluded(std::string_view path);
bool IsMeshExcluded(std::string_view path);

// A user list and the file it is kept in, as its mask editor uses them (on the
// user-interface thread).
class UserListFile {
public:
    UserListFile(UserMaskList& list, std::filesystem::path file)
        : m_list(list), m_file(std::move(file))
    {
    }

    // Fills the list from the file and remembers the file's encoding. A missing file
    // gives an empty list; an unreadable one too, with false and error set.
    bool load(std::string* error = nullptr);
    // Puts edited lines in effect at once, saved or not.
    void edit(std::vector<std::string> lines) { m_list.replace(std::move(lines)); }
    // Writes the list in the encoding it was read in (UTF-8 when no file was read),
    // replacing the file atomically. False with error set when it cannot be written.
    bool save(std::string* error = nullptr);

    const std::filesystem::path& file() const { return m_file; }
    TextEncoding encoding() const { return m_encoding; }

private:
    UserMaskList& m_list;
    std::filesystem::path m_file;
    TextEncoding m_encoding = TextEncoding::Locale;
};

} // namespace qrvl
