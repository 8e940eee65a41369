#include "run/FileDispatcher.h"

#include <algorithm>
#include <cassert>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/AsciiCase.h"
#include "hashes/HashStore.h"
#include "work/Workers.h"

namespace qrvl {

bool hasExtensionNoCase(std::string_view path, std::string_view dotExtension)
{
    return endsWithIgnoringAsciiCase(path, dotExtension);
}

TThreadFileLog::TThreadFileLog(int maxThreads, std::shared_ptr<const RunContext> run, Workers workers,
                               int gateSlots)
    : m_run(std::move(run)), m_workers(std::move(workers))
{
    // Before any worker can need a digest, so that none waits for another to set it up.
    PrepareDigests();
    Pool = std::make_unique<TThreadPool>(
        [this](void* data, TSimpleThread& thread) { HandleJob(data, thread); }, maxThreads,
        [](void* data) { delete static_cast<TLogRequest*>(data); }, gateSlots);
    m_pool = Pool.get();
    // Several workers write files faster than one flush after another puts them on the
    // disk: a first run over 50,000 small textures on 6 threads took half the time with
    // four flush threads (texture_run_bench --small). One worker gains nothing from more.
    // Room for 64 files: with 32, eight threads ending a run on its small files waited for
    // room while the flushes caught up (25-38 ms of their 700 ms added up, 8 processors).
    m_commits = std::make_unique<FileCommitter>(64, std::clamp(maxThreads, 1, kCommitFlushThreads));
}

TThreadFileLog::~TThreadFileLog()
{
    Shutdown();
}

void TThreadFileLog::Shutdown()
{
    if (!Pool)
        return;
    // The threads first (their files go to the committer), then the committer, whose
    // finished files count off in the pool's queue, then the pool.
    Pool->JoinThreads();
    m_commits.reset();
    Pool.reset();
}

void TThreadFileLog::AddJob(const std::string& fileName, const std::string& archiveName)
{
    // A file that cannot be measured counts nothing; its job still runs.
    const std::int64_t bytes = std::max<std::int64_t>(FileSizeOf(fileName), 0);
    auto request = std::make_unique<TLogRequest>(TLogRequest{fileName, archiveName, bytes});
    m_bytesQueued.fetch_add(bytes);
    // Several threads take the largest files first, so that the run does not end with one
    // large file on one thread while the others have nothing left; one thread keeps the
    // order the files were listed in.
    Pool->Add(request.get(), Pool->threadCount() > 1 ? bytes : 0);
    request.release(); // the pool's event or drop event frees it now
}

namespace {

// The sizes of listed files, each looked up by its name in its folder, kept open while the
// files of one folder follow each other: the whole path's walk for every file was a third
// of the queueing thread's time in a second run.
class ListedSizes {
public:
    ~ListedSizes() { closeFolder(); }
    // As FileSizeOf, but 0 for a file that cannot be measured (it counts nothing).
    std::int64_t of(const std::string& fileName)
    {
        const std::size_t slash = fileName.rfind('/');
        if (slash == std::string::npos || slash + 1 == fileName.size())
            return std::max<std::int64_t>(FileSizeOf(fileName), 0);
        const std::string_view folder(fileName.data(), slash == 0 ? 1 : slash);
        if (m_fd < 0 || folder != m_folder) {
            closeFolder();
            m_folder.assign(folder);
            m_fd = ::open(m_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        struct stat st {};
        if (m_fd < 0 || ::fstatat(m_fd, fileName.c_str() + slash + 1, &st, 0) != 0)
            return std::max<std::int64_t>(FileSizeOf(fileName), 0);
        return S_ISREG(st.st_mode) ? std::int64_t(st.st_size) : 0;
    }

private:
    void closeFolder()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    std::string m_folder;
    int m_fd = -1;
};

} // namespace

void TThreadFileLog::AddJobs(const std::vector<std::string>& fileNames, const std::string& archiveName)
{
    ListedSizes sizes;
    // Small groups: the threads begin on the first one while the next is measured.
    constexpr std::size_t kGroup = 32;
    const bool largestFirst = Pool->threadCount() > 1;
    std::vector<std::unique_ptr<TLogRequest>> requests;
    std::vector<TThreadQueue::Item> items;
    for (std::size_t at = 0; at < fileNames.size(); at += kGroup) {
        const std::size_t end = std::min(fileNames.size(), at + kGroup);
        requests.clear();
        items.clear();
        std::int64_t bytes = 0;
        for (std::size_t i = at; i < end; ++i) {
            const std::int64_t size = sizes.of(fileNames[i]);
            requests.push_back(std::make_unique<TLogRequest>(TLogRequest{fileNames[i], archiveName, size}));
            items.push_back({requests.back().get(), largestFirst ? size : 0});
            bytes += size;
        }
        m_bytesQueued.fetch_add(bytes);
        Pool->Add(items);
        for (auto& request : requests)
            request.release(); // the pool's event or drop event frees it now
    }
}

void TThreadFileLog::resetProgress()
{
    m_bytesQueued.store(0);
    m_bytesDone.store(0);
}

std::string TThreadFileLog::currentFile() const
{
    std::lock_guard lock(m_currentLock);
    return m_current;
}

void TThreadFileLog::HandleJob(void* data, TSimpleThread&)
{
    // Counts the job off when the last holder lets go: at the end of this call, or later
    // where the worker finishes its file once the committer has put it in place.
    std::unique_ptr<TLogRequest> request(static_cast<TLogRequest*>(data));
    const std::shared_ptr<void> end(static_cast<void*>(this), [this, bytes = request->Bytes](void*) {
        m_bytesDone.fetch_add(bytes);
        m_finished.fetch_add(1);
        if (m_pool->ThreadQueue.ThreadsActive.fetch_sub(1) == 1 && m_onDrained)
            m_onDrained();
    });
    m_inHand.fetch_add(1);
    // The last worker to go idle with nothing queued sends the committer's waiting files
    // on at once: nobody else is writing one to join their batch.
    struct Leaving {
        TThreadFileLog& log;
        ~Leaving()
        {
            if (log.m_inHand.fetch_sub(1) == 1 && log.m_pool->ThreadQueue.waiting() == 0 && log.m_commits)
                log.m_commits->hurry();
        }
    } leaving { *this };
    try {
        // Many threads do not wait for each other here: another one setting it just now
        // only means this name is not the one shown. One thread waits out a reader.
        std::unique_lock lock(m_currentLock, std::try_to_lock);
        if (!lock.owns_lock() && m_pool->threadCount() == 1)
            lock.lock();
        if (lock.owns_lock())
            m_current = request->FileName;
    } catch (...) {
        // Only the progress view misses the name.
    }
    const RunContext& run = *m_run;
    // Inside a catch: names the file with the reason it threw.
    const auto failed = [&] {
        try {
            FailFile(run, request->FileName, request->ArchiveName, ThrownReason("optimize it"));
        } catch (...) {
            // Out of memory while recording: the job still has to count off.
        }
    };
    try {
        const std::string fileName = request->FileName;
        const std::string archiveName = request->ArchiveName;
        if (run.debugMode())
            run.Trace("> " + fileName);

        const WorkerFn* worker = nullptr;
        GridId grid = gridFor(run.kind);
        switch (run.kind) {
        case RunKind::Dds:
            worker = &m_workers.OptimizeTexture;
            break;
        case RunKind::Nif:
            worker = &m_workers.OptimizeMesh;
            break;
        case RunKind::Bsa:
            if (hasExtensionNoCase(fileName, ".dds"))
                worker = &m_workers.OptimizeTexture;
            else if (hasExtensionNoCase(fileName, ".nif"))
                worker = &m_workers.OptimizeMesh;
            break;
        }
        // An archive's file of neither kind is left alone. Every kind a run queues has its
        // worker (tests give an explicit no-op one): a job without one would count off as if
        // its file were done.
        if (!worker)
            return;
        assert(*worker && "no worker for this kind of file");
        if (!*worker)
            throw std::logic_error("no worker for this kind of file");
        (*worker)(WorkerJob{run, fileName, archiveName, grid, ImageLock, &m_pool->Gate(), m_commits.get(), end});
    } catch (...) {
        // One file's failure never stops the run, and is never passed off as success.
        failed();
    }
}

} // namespace qrvl
