#pragma once

// The texture worker: one call per DDS file of a run. It skips excluded and unchanged
// files, loads and classifies the texture, re-encodes it when the decision table names a
// target, and records the digest of the file as it then stands.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/AtomicFile.h"
#include "imaging/Dds.h"
#include "work/Workers.h"
#include "textures/TextureDevice.h"
#include "textures/TextureDecision.h"

namespace qrvl {

// The A8R8G8B8 fully-opaque test over an image's pixels (B, G, R, A per pixel). Images in
// any other format are not opaque by this test.
bool IsFullyOpaque(const dds::Image& image);

// The worker proper, as the dispatcher calls it. The file is read once, header first, and
// the digest, the decision and the encoding all come from those bytes. A file it cannot
// handle (unreadable, damaged, beyond the reader's limits, not rewritable) keeps its
// content, gets neither a row nor a digest, and is named in the run's failed files.
void OptimizeTexture(const WorkerJob& job);

// What ReencodeTexture did: the digest of the bytes now in the file, or why the file was
// left alone.
struct RewriteResult {
    std::string digest;
    std::string failure; // empty when the file was rewritten
};
using RewriteDone = std::function<void(const RewriteResult&)>;

// A file's bytes as read, and their digest (which a helper may be taking meanwhile).
class SourceBytes;

struct TextureRewrite {
    TextureTarget target = TextureTarget::None;
    std::string fileName;
    std::string archiveName; // the archive the file was unpacked from, or empty
    std::shared_ptr<SourceBytes> source;
    struct stat readStatus {};
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string_view sourceFormat;
    GridId grid {};
    RewriteDone done;
    FileCommitter* commits = nullptr;
    SlotGate* gate = nullptr;
};

// Rewrites fileName in target's format with power-of-two sides and a full mip chain,
// encoding `source` (the file's content as read, readStatus its status then), adds the size
// before and after to the run totals, and appends a row when the size changed. A file
// that cannot be rewritten (read-only, no room, changed since it was read) keeps its
// content exactly and gets no row. width and height are the top level's as loaded;
// sourceFormat the library's name of its format before. When the run keeps originals the
// original goes to them just before the replace; if it cannot be kept the file is left
// alone and the failure says so. A preview writes nothing: the row and the totals carry
// the size encoded in memory (and the digest is left empty).
// done is told the outcome exactly once: before the call returns, or, when commits is
// given and the file was written, on the committer's thread once the file is in place
// (the size after and the row are added there too). A large file's bytes are freed once
// decoded (and digested).
void ReencodeTexture(const RunContext& run, TextureRewrite rewrite);

// Test seams around the rewrite: a call just before the file is replaced, and the
// writer itself (writeFileAtomically when empty). May be set at any time, from any
// thread: a rewrite uses the seams set when it began.
struct TextureRewriteHooks {
    std::function<void(const std::string& fileName)> beforeReplace;
    std::function<WriteResult(const std::filesystem::path& path, const std::string& data)> write;
    // Once the header is read and the file sized, before the rest is read.
    std::function<void(const std::string& fileName)> afterHeader = {};
    // With each part of the new content as it goes into its digest; may throw, as the digest may.
    std::function<void(std::string_view part)> digestPart = {};
    // Before each piece of a large file is read side by side, with its offset: an errno the
    // read then fails with, or 0.
    std::function<int(std::uint64_t offset)> readError = {};
};
void setTextureRewriteHooks(TextureRewriteHooks hooks);
// And one once the new content is flushed, just before the last check that the file is
// still as read (empty: none).
void setTextureAfterFlushHook(std::function<void(const std::string& fileName)> hook);

// Why a texture file of fileSize bytes, whose first bytes (up to dds::kMaxHeaderBytes)
// are head, is not read whole: a damaged header, a file far longer than its header
// explains, or one too large for any texture. Empty when it may be read.
std::string TextureSizeRefusal(std::span<const std::uint8_t> head, std::uint64_t fileSize);

// The name of a file in its texture row, by the run's folder mode and kind.
std::string TextureDisplayName(const RunContext& run, std::string_view fileName);

// The WorkerFn the dispatcher's Workers::OptimizeTexture takes.
inline WorkerFn TextureWorker() { return [](const WorkerJob& job) { OptimizeTexture(job); }; }

} // namespace qrvl
