#pragma once

// The jobs of one archive as the archive workflow queues them and the controller watches
// them: the run engine's dispatcher (run/FileDispatcher.h) is one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qrvl {

class JobQueue {
public:
    virtual ~JobQueue() = default;
    // Queues one job for the worker of its kind. Throws once the queue is finished.
    virtual void AddJob(const std::string& fileName, const std::string& archiveName) = 0;
    // AddJob of each, in order; a queue may hand them over a few at a time.
    virtual void AddJobs(const std::vector<std::string>& fileNames, const std::string& archiveName)
    {
        for (const std::string& fileName : fileNames)
            AddJob(fileName, archiveName);
    }
    // Jobs queued or in hand.
    virtual std::int32_t pendingJobs() const = 0;
    // No more jobs are handed out; queued ones are dropped, jobs in hand finish.
    virtual void finish() = 0;
    // Progress by bytes of the files queued since the last resetProgress (only while no
    // job is queued or in hand), and the file the latest job works on.
    virtual void resetProgress() = 0;
    virtual std::int64_t bytesQueued() const = 0;
    virtual std::int64_t bytesDone() const = 0;
    virtual std::string currentFile() const = 0;
    virtual std::size_t threadCount() const = 0;
};

} // namespace qrvl
