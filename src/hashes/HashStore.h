#pragma once

// The content-hash store: the MD5 digest of every file a run has dealt with, kept in
// hashes.ini (section "MD5") under a key derived from the file's place in the game's
// data tree, so that the next run skips files whose content did not change.
// Keys are stored with backslashes on every platform.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qrvl {

class TThreadsafeInifile;
class FingerprintStore;

inline constexpr const char* kHashSection = "MD5";
inline constexpr const char* kNoHash = "NOHASH";
// Why a file whose key cannot be written to hashes.ini is left alone: its digest could
// never be kept, so it would be rewritten and named on every run.
inline constexpr const char* kUnstorableKeyReason =
    "its name cannot be a key of hashes.ini (an \"=\" or a line break), so it is left as it is";

// MD5 of data as 32 upper-case hexadecimal digits. Thread-safe.
std::string StreamMD5Hex(std::string_view data);
// Does the digest library's one-time set-up now, on this thread: the first digest of a
// process does it otherwise, and every thread that needs one meanwhile waits (six workers
// starting a run together waited 2-25 ms each). Thread-safe; cheap once done.
void PrepareDigests();
// The same taken piece by piece, for bytes that arrive over time. Throws
// std::runtime_error when the digest cannot be made.
class MD5Stream {
public:
    MD5Stream();
    ~MD5Stream();
    MD5Stream(const MD5Stream&) = delete;
    MD5Stream& operator=(const MD5Stream&) = delete;
    void add(std::string_view data);
    // The digest of everything added; the stream is done with then.
    std::string hex();

private:
    void* m_ctx;
};
// The same over a file, read in pieces (archives can be large). Throws
// std::runtime_error naming the file when it cannot be read.
std::string FileMD5Hex(const std::filesystem::path& file);

// What the user sees while hashes are cleared: the wait window and the message box.
// Filled by the window (and by qrvl-cli); every call comes from the calling thread.
class ClearHashesUi {
public:
    virtual ~ClearHashesUi() = default;
    // Shows the wait window with its caption and label, not modal, and lets pending
    // events run.
    virtual void showWait(const std::string& caption, const std::string& label) = 0;
    // Sets the wait window's label and lets pending events run.
    virtual void setWaitLabel(const std::string& label) = 0;
    virtual void hideWait() = 0;
    virtual void showMessage(const std::string& text) = 0;
};

// The kinds of stored keys, in the order of the log menu's items (and the tabs), and all.
enum class HashKind { Dds = 0, Nif = 1, Bsa = 2, All = 3 };

// Clears the keys of one kind (by hashKindOf) or all of them.
// Runs on the user-interface thread while no run is going. Clearing all lets the store's
// error through before the message; a removal that fails is said instead of success.
// The fingerprints of the cleared keys go with them.
void ClearHashes(HashKind kind, TThreadsafeInifile& store, ClearHashesUi& ui, FingerprintStore* fingerprints = nullptr);

// The kind of a stored key (never All), letters without regard to case: Bsa for a key that
// names an archive or lies inside one (".bsa\"), else by its file's extension (".dds" Dds,
// ".nif" Nif); other keys by their old prefixes ("textures\" Dds, "meshes\" Nif, else Bsa).
HashKind hashKindOf(std::string_view key);
// The wait window's percentage at 0-based key position i of count keys.
int clearPercent(std::size_t i, std::size_t count);

} // namespace qrvl
