#include "Unpack.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>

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
Fd openFolders(int root, const std::vector<std::string>& parts, std::string& error)
{
    Fd current(::dup(root));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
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

bool writeAll(int fd, std::span<const std::uint8_t> data)
{
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Returns an empty string on success, else the reason.
std::string writeOne(const Archive& archive, const FileEntry& file, int root, const std::vector<std::string>& parts)
{
    std::string error;
    Fd folder = openFolders(root, parts, error);
    if (folder.get() < 0)
        return error;
    const char* leaf = parts.back().c_str();
    Fd out(::openat(folder.get(), leaf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0)
        return errnoText("cannot create file");
    try {
        archive.extract(file, [&](std::span<const std::uint8_t> piece) {
            if (!writeAll(out.get(), piece))
                throw std::runtime_error(errnoText("cannot write file"));
        });
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error.empty()) {
        if (::close(out.release()) == 0)
            return {};
        error = errnoText("cannot write file");
    }
    out = Fd();
    // A half-written file would pass for a real one; remove it.
    ::unlinkat(folder.get(), leaf, 0);
    return error;
}

} // namespace

UnpackReport unpackArchive(const Archive& archive, const std::filesystem::path& outputFolder, unsigned threads)
{
    UnpackReport report;
    std::error_code ec;
    std::filesystem::create_directories(outputFolder, ec);
    Fd root(::open(outputFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        report.errors.push_back(outputFolder.string() + ": " + errnoText("cannot open the output folder"));
        return report;
    }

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

    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(jobs.size(), 1)));
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    auto work = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= jobs.size())
                return;
            const std::string error = writeOne(archive, *jobs[i].file, root.get(), jobs[i].parts);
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
    return report;
}

} // namespace qrvl::bsa
