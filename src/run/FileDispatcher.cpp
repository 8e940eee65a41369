#include "run/FileDispatcher.h"

#include <utility>

namespace qrvl {

bool hasExtensionNoCase(std::string_view path, std::string_view dotExtension)
{
    if (path.size() < dotExtension.size())
        return false;
    const std::string_view tail = path.substr(path.size() - dotExtension.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(tail[i]) != lower(dotExtension[i]))
            return false;
    }
    return true;
}

TThreadFileLog::TThreadFileLog(int maxThreads, std::shared_ptr<const RunContext> run, Workers workers,
                               int gateSlots)
    : m_run(std::move(run)), m_workers(std::move(workers))
{
    Pool = std::make_unique<TThreadPool>(
        [this](void* data, TSimpleThread& thread) { HandleJob(data, thread); }, maxThreads,
        [](void* data) { delete static_cast<TLogRequest*>(data); }, gateSlots);
    m_pool = Pool.get();
}

TThreadFileLog::~TThreadFileLog()
{
    Pool.reset();
}

void TThreadFileLog::AddJob(const std::string& fileName, const std::string& archiveName)
{
    auto request = std::make_unique<TLogRequest>(TLogRequest{fileName, archiveName});
    Pool->Add(request.get());
    request.release(); // the pool's event or drop event frees it now
}

void TThreadFileLog::HandleJob(void* data, TSimpleThread&)
{
    std::unique_ptr<TLogRequest> request(static_cast<TLogRequest*>(data));
    try {
        const std::string fileName = request->FileName;
        const std::string archiveName = request->ArchiveName;
        const RunContext& run = *m_run;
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
        if (worker && *worker)
            (*worker)(WorkerJob{run, fileName, archiveName, grid, ImageLock, &m_pool->Gate()});
    } catch (...) {
        // One file's failure never stops the run: it simply gets no row and no digest.
    }
    m_pool->ThreadQueue.ThreadsActive.fetch_sub(1);
}

} // namespace qrvl
