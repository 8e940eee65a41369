#include "Unpack.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include "common/AtomicFile.h"

namespace qrvl::bsa {

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(Fd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    Fd& operator=(Fd&& o) noexcept
    {
        std::swap(m_fd, o.m_fd);
        return *this;
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Opens (creating as needed) each folder below root in turn. O_NOFOLLOW keeps a link
// already sitting in the output folder from leading the walk elsewhere.
// What one unpacking wrote, so a failed one can take it away again.
struct Written {
    std::mutex lock;
    std::vector<std::vector<std::string>> folders; // created, in order of creation
    std::vector<std::vector<std::string>> files;
};

Fd openFolders(int root, const std::vector<std::string>& parts, std::string& error, Written* written = nullptr)
{
    Fd current(::dup(root));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (::mkdirat(current.get(), parts[i].c_str(), 0755) == 0) {
            if (written) {
                std::lock_guard guard(written->lock);
                written->folders.emplace_back(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            }
        } else if (errno != EEXIST) {
            error = errnoText("cannot create folder");
            return Fd();
        }
        Fd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            error = errnoText("cannot open folder");
            return Fd();
        }
        current = std::move(next);
    }
    return current;
}

// Opens the folder that holds the last of parts, without creating or following anything.
Fd openExisting(int root, const std::vector<std::string>& parts)
{
    Fd current(::dup(root));
    for (std::size_t i = 0; i + 1 < parts.size() && current.get() >= 0; ++i)
        current = Fd(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return current;
}

// Returns an empty string on success, else the reason.
std::string writeOne(const Archive& archive, const FileEntry& file, int root, const std::vector<std::string>& parts,
    Written& written)
{
    std::string error;
    Fd folder = openFolders(root, parts, error, &written);
    if (folder.get() < 0)
        return error;
    const char* leaf = parts.back().c_str();
    // Every file is created anew: opening a name already there with truncation would
    // write through a hard link into a file outside the output folder.
    struct stat st {};
    if (::fstatat(folder.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
        ::unlinkat(folder.get(), leaf, 0) != 0)
        return errnoText("cannot replace file");
    Fd out(::openat(folder.get(), leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0)
        return errnoText("cannot create file");
    try {
        archive.extract(file, [&](std::span<const std::uint8_t> piece) {
            if (!writeAll(out.get(), piece.data(), piece.size()))
                throw std::runtime_error(errnoText("cannot write file"));
        });
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error.empty()) {
        if (::close(out.release()) == 0) {
            std::lock_guard guard(written.lock);
            written.files.push_back(parts);
            return {};
        }
        error = errnoText("cannot write file");
    }
    out = Fd();
    // A half-written file would pass for a real one; remove it.
    ::unlinkat(folder.get(), leaf, 0);
    return error;
}

// Removes what an unpacking wrote: its files, then the folders it created (deepest first,
// only when empty), walking without following links, as the writing did.
void removeWritten(int root, Written& written)
{
    for (const auto& parts : written.files) {
        Fd folder = openExisting(root, parts);
        if (folder.get() >= 0)
            ::unlinkat(folder.get(), parts.back().c_str(), 0);
    }
    for (auto it = written.folders.rbegin(); it != written.folders.rend(); ++it) {
        Fd folder = openExisting(root, *it);
        if (folder.get() >= 0)
            ::unlinkat(folder.get(), it->back().c_str(), AT_REMOVEDIR);
    }
}

// The free bytes of the file system that holds folder (or its nearest existing parent).
std::optional<std::uint64_t> freeBytesFor(std::filesystem::path folder)
{
    std::error_code ec;
    folder = std::filesystem::absolute(folder, ec);
    for (;;) {
        struct statvfs vfs {};
        if (::statvfs(folder.c_str(), &vfs) == 0)
            return std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
        if (!folder.has_relative_path())
            return std::nullopt;
        folder = folder.parent_path();
    }
}

} // namespace

std::string checkArchiveFits(const Archive& archive, const std::vector<const FileEntry*>& files,
    const std::filesystem::path& outputFolder)
{
    // Records may share data (identical files stored once), so what counts is what each
    // one states it decodes to, and no record decodes past that.
    std::uint64_t total = 0;
    for (const FileEntry* file : files) {
        try {
            total += archive.statedSize(*file);
        } catch (const std::exception& e) {
            return file->path() + ": refused: " + e.what();
        }
    }
    const auto free = freeBytesFor(outputFolder);
    if (!free)
        return outputFolder.string() + ": " + errnoText("cannot read the free space of the output folder");
    // Room for the file systems' blocks and for everything else on the disk.
    const std::uint64_t needed = total + files.size() * kBlockAllowance + kFreeSpaceMargin;
    if (needed > *free)
        return "refused: its files state " + std::to_string(total / (1024 * 1024)) + " MB, more than the " +
               std::to_string(*free / (1024 * 1024)) + " MB free for the output folder " + outputFolder.string();
    return {};
}

UnpackReport unpackArchive(
    const Archive& archive, const std::filesystem::path& outputFolder, unsigned threads, bool allOrNothing)
{
    UnpackReport report;

    struct Job {
        const FileEntry* file;
        std::vector<std::string> parts;
    };
    std::vector<Job> jobs;
    std::unordered_map<std::string, std::size_t> seen;
    for (const auto& file : archive.files()) {
        auto parts = safePathComponents(file.path());
        if (!parts) {
            report.errors.push_back(file.path() + ": refused: the name would lead outside the output folder");
            continue;
        }
        // A name stored twice is written once, with the later entry as the game would see it.
        std::string key;
        for (const auto& p : *parts)
            key += p + '/';
        if (auto it = seen.find(key); it != seen.end()) {
            jobs[it->second].file = &file;
            ++report.written;
            continue;
        }
        seen.emplace(key, jobs.size());
        jobs.push_back({&file, std::move(*parts)});
    }

    // Nothing is written for an archive whose records point outside it or whose files
    // would not fit on the disk.
    std::vector<const FileEntry*> files;
    for (const Job& job : jobs)
        files.push_back(job.file);
    if (std::string refused = checkArchiveFits(archive, files, outputFolder); !refused.empty()) {
        report.written = 0;
        report.refused = true;
        report.errors.push_back(std::move(refused));
        return report;
    }

    std::error_code ec;
    const bool outputExisted = std::filesystem::exists(outputFolder, ec);
    std::filesystem::create_directories(outputFolder, ec);
    Fd root(::open(outputFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        report.errors.push_back(outputFolder.string() + ": " + errnoText("cannot open the output folder"));
        return report;
    }

    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(jobs.size(), 1)));
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    Written written;
    auto work = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= jobs.size())
                return;
            const std::string error = writeOne(archive, *jobs[i].file, root.get(), jobs[i].parts, written);
            std::lock_guard guard(lock);
            if (error.empty())
                ++report.written;
            else
                report.errors.push_back(jobs[i].file->path() + ": " + error);
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    for (auto& t : pool)
        t.join();
    if (allOrNothing && !report.ok()) {
        removeWritten(root.get(), written);
        root = Fd();
        if (!outputExisted)
            ::rmdir(outputFolder.c_str());
        report.written = 0;
    }
    return report;
}

} // namespace qrvl::bsa
