#include "textures/TextureWorker.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <sys/stat.h>

#include "app/ThreadsafeInifile.h"
#include "backups/KeptOriginals.h"
#include "common/AtomicFile.h"
#include "hashes/HashStore.h"
#include "textures/TextureSizes.h"

namespace qrvl {

namespace {

std::span<const std::uint8_t> bytesOf(const std::string& data)
{
    return { reinterpret_cast<const std::uint8_t*>(data.data()), data.size() };
}

std::string readFileOrThrow(const std::string& fileName)
{
    std::string data;
    std::string error;
    if (!readWholeFile(fileName, data, &error))
        throw std::runtime_error(error);
    return data;
}

// The read-only attribute of the platform the program came from: no write bit at all.
// Replacing such a file by a rename would succeed, so it is checked here.
bool isReadOnly(const std::string& fileName)
{
    struct stat st {};
    return ::stat(fileName.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

dds::Target libraryTarget(TextureTarget target)
{
    switch (target) {
    case TextureTarget::DXT1:
        return dds::Target::DXT1;
    case TextureTarget::DXT5:
        return dds::Target::DXT5;
    case TextureTarget::R5G6B5:
        return dds::Target::R5G6B5;
    case TextureTarget::None:
        break;
    }
    throw std::logic_error("no target to re-encode to");
}

[[noreturn]] void throwLibraryError(const std::string& fileName, const dds::Error& error)
{
    throw std::runtime_error(fileName + ": " + error.message);
}

} // namespace

bool IsFullyOpaque(const dds::Image& image)
{
    if (image.format != dds::PixelFormat::A8R8G8B8)
        return false;
    const std::size_t count = std::size_t(image.width) * image.height;
    if (image.pixels.size() < count * 4)
        return false;
    return IsFullyOpaque(image.pixels.data(), count);
}

std::string TextureDisplayName(const RunContext& run, std::string_view fileName)
{
    return TextureDisplayName(fileName, !run.standalone || run.kind == RunKind::Bsa, run.folderText);
}

namespace {

// Re-encodes in memory: the size a preview shows, or the bytes that replace the file once
// its original is kept. Empty when the texture cannot be re-encoded (the file then keeps
// its content in a real run too).
std::optional<std::string> reencodeInMemory(const dds::EncoderContext& device, const std::filesystem::path& where,
    std::int64_t width, std::int64_t height, TextureTarget target)
{
    std::string bytes;
    if (!readWholeFile(where, bytes))
        return std::nullopt;
    auto encoded = dds::reencode(device, bytesOf(bytes), std::uint32_t(width), std::uint32_t(height),
        libraryTarget(target));
    if (!encoded)
        return std::nullopt;
    return std::move(encoded).value();
}

} // namespace

bool ReencodeTexture(const RunContext& run, TextureTarget target, const std::string& fileName, std::int64_t width,
    std::int64_t height, std::string_view sourceFormat, GridId grid, const std::string& hashKey,
    const std::string& digestBefore)
{
    const TargetInfo* info = FindTargetInfo(target);
    if (!info)
        throw std::logic_error("no target to re-encode to");

    const std::int64_t before = FileSizeOf(fileName);
    run.results->AddToTotal(Total::BytesBefore, before);

    if (!IsPowerOfTwo(width))
        width = SnapToPowerOfTwo(width);
    if (!IsPowerOfTwo(height))
        height = SnapToPowerOfTwo(height);

    // Originals are kept of the files a run replaces in place; an archive's inner files
    // lie in the work folder, and the archive is kept whole.
    KeptOriginals* kept = run.kind == RunKind::Bsa ? nullptr : run.keptOriginals;
    std::optional<std::int64_t> predicted;
    bool handled = true;

    // Like a failed save, a file that cannot be rewritten keeps its content: the library
    // replaces the file only once the new one is completely written.
    if (!isReadOnly(fileName) && width > 0 && height > 0) {
        // A texture kept as a symbolic link (as some mod managers deploy them) is rewritten
        // where it lives, as writing through the link would; the rename would otherwise put
        // a plain file in the link's place.
        std::error_code error;
        std::filesystem::path where = std::filesystem::canonical(fileName, error);
        if (error)
            where = fileName;
        const auto device = Direct3DDevice();
        // A preview of an archive works on its unpacked copy, which may be written: the
        // archive's size after is measured from it.
        if (device && run.preview && run.kind != RunKind::Bsa) {
            const auto encoded = reencodeInMemory(*device, where, width, height, target);
            predicted = encoded ? std::int64_t(encoded->size()) : before;
        } else if (device && kept) {
            if (const auto encoded = reencodeInMemory(*device, where, width, height, target)) {
                const auto keptFile =
                    kept->keep(hashKey, where.string(), digestBefore, StreamMD5Hex(*encoded), false, true);
                if (keptFile.ok) {
                    // A failed write leaves the file as it was, like a failed save.
                    replaceKept(keptFile, where.string(), *encoded);
                } else {
                    run.results->AddFailedFile(fileName, "original not kept: " + keptFile.error);
                    handled = false;
                }
            }
        } else if (device) {
            dds::reencodeFile(*device, where, std::uint32_t(width), std::uint32_t(height), libraryTarget(target));
        }
    }

    const std::int64_t after = predicted ? *predicted : FileSizeOf(fileName);
    run.results->AddToTotal(Total::BytesAfter, after);

    if (after != before) {
        run.results->AddResultRow(grid, TextureDisplayName(run, fileName),
            "[" + std::string(sourceFormat) + "] " + FormatKB(before),
            "[" + std::string(info->name) + "] " + FormatKB(after),
            RowDetail { fileName, std::string(sourceFormat), std::string(info->name), before, after });
    }
    run.results->SelectLastRow(grid);
    return handled;
}

void OptimizeTexture(const WorkerJob& job)
{
    const RunContext& run = job.run;
    const std::string& fileName = job.fileName;

    if (run.isTextureExcluded && run.isTextureExcluded(fileName))
        return;

    std::string data = readFileOrThrow(fileName);
    const std::string key = HashKeyFor(run, fileName, job.archiveName);
    const std::string digest = StreamMD5Hex(data);
    if (run.hashStore && run.hashStore->ReadString(kHashSection, key, kNoHash) == digest) {
        run.Trace("Hash found, file skipped");
        return;
    }

    if (dds::detectFormat(bytesOf(data)) != "dds") {
        run.Trace("Not a texture");
        return;
    }

    dds::Result<dds::Texture> loaded = [&] {
        std::lock_guard lock(job.imageLock);
        return dds::load(bytesOf(data));
    }();
    if (!loaded)
        throwLibraryError(fileName, loaded.error());
    dds::Texture texture = std::move(loaded).value();
    data.clear();
    data.shrink_to_fit();

    // Cube maps and volumes are never re-encoded, but their digest is recorded.
    if (!texture.isCube && !texture.isVolume) {
        std::string_view format; // the library's names are static
        std::int64_t width = 0;
        std::int64_t height = 0;
        bool opaque = false;
        if (!texture.images.empty()) {
            // Only the top level takes part in the decision, so only it is converted, and
            // only where the answer can matter: the opacity of what converts to A8R8G8B8
            // (DXT1 and R8G8B8 go to R8G8B8, which is never opaque by the test), in one
            // of the eight formats the decision reads.
            const dds::Image& top = texture.images.front();
            format = dds::formatName(top.format);
            width = top.width;
            height = top.height;
            if (dds::isDecisionFormat(top.format) && format != "DXT1" && format != "R8G8B8") {
                dds::Result<dds::Image> converted = [&] {
                    std::lock_guard lock(job.imageLock);
                    return dds::convertImage(top, dds::PixelFormat::A8R8G8B8);
                }();
                if (!converted)
                    throwLibraryError(fileName, converted.error());
                opaque = IsFullyOpaque(converted.value());
            }
        }
        // The re-encoder reads the file itself; free the images before it does.
        texture = {};
        const TextureTarget target = DecideTextureTarget(format, opaque, fileName, run.modelSpaceNormals,
            [&](std::string_view line) { run.Trace(line); });
        if (target != TextureTarget::None &&
            !ReencodeTexture(run, target, fileName, width, height, format, job.grid, key, digest))
            return; // named as failed: no digest, so the next run tries it again
    }
    texture = {};
    if (run.preview)
        return;

    // The digest of the file as it now stands, so the next run finds it unchanged.
    const std::string after = readFileOrThrow(fileName);
    if (run.hashStore)
        run.hashStore->WriteString(kHashSection, key, StreamMD5Hex(after));
    run.Trace("Processed");
}

} // namespace qrvl
