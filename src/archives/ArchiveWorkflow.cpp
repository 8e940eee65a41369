#include "archives/ArchiveWorkflow.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <unistd.h>

#include "app/Folders.h"
#include "app/ThreadsafeInifile.h"
#include "archives/PackerScriptWriter.h"
#include "backups/KeptOriginals.h"
#include "common/AtomicFile.h"
#include "common/ReadOnly.h"
#include "common/ToolLife.h"
#include "hashes/Fingerprints.h"
#include "hashes/HashStore.h"
#include "platform/Process.h"
#include "translation/Translation.h"
#include "work/Tools.h"

namespace qrvl {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TWorkThread::TWorkThread(std::function<void()> body) : m_thread(std::move(body)) {}

TWorkThread::~TWorkThread()
{
    if (m_thread.joinable())
        m_thread.join();
}

namespace {

// The archive versions our packer writes (tools/bsa): the two editions' archives.
constexpr std::uint32_t kArchiveVersionOriginal = 104;
constexpr std::uint32_t kArchiveVersionSpecial = 105;

std::string fileNameOf(const std::string& path)
{
    return fs::path(path).filename().string();
}

// One archive's failure, told the four ways a user meets it.
void reportArchive(const RunContext& run, const char* notice, const std::string& archive, const std::string& reason)
{
    run.results->AddRunNotice(Translate(notice) + "\r\n" + archive);
    run.results->AddFailedFile(archive, reason);
    run.Trace("Archive left as it was: " + archive + " (" + reason + ")");
}

// The first `size` bytes of a file (fewer when it is shorter).
bool readHead(const std::string& path, std::string& out, std::size_t size, std::string& error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    out.assign(size, '\0');
    const ssize_t n = fd >= 0 ? ::read(fd, out.data(), size) : -1;
    if (n < 0)
        error = "cannot read: " + std::string(std::strerror(errno));
    if (fd >= 0)
        ::close(fd);
    out.resize(n < 0 ? 0 : std::size_t(n));
    return n >= 0;
}

std::string exitText(const platform::Process& process)
{
    if (process.exitCode())
        return "exit code " + std::to_string(*process.exitCode());
    return "signal " + std::to_string(process.termSignal().value_or(0));
}

class Workflow {
public:
    Workflow(ArchiveRun& shared, const ArchiveWorkflowInputs& in)
        : m_shared(shared), m_in(in), m_run(*in.run), m_results(*in.run->results),
          m_work(m_run.dataFolder + "BSA/"), m_unpack(m_run.dataFolder + kUnpackFolderName),
          m_script(m_run.dataFolder + kPackerScriptName), m_packerCopy(m_run.dataFolder + kPackerCopyName),
          m_previewFolder(m_run.dataFolder + kPreviewArchiveFolderName)
    {
    }

    void run()
    {
        try {
            setDispatcher(m_in.makeQueue());
            if (copyPacker()) {
                for (std::size_t i = 0; i < m_in.archives.size() && !stopRequested(); ++i)
                    archive(static_cast<std::int32_t>(i), m_in.archives[i]);
            }
        } catch (const std::exception& e) {
            // Only the start can throw here (no thread for the pool); the end still runs.
            m_results.AddRunNotice(Translate(archive_text::kArchiveError) + "\r\n" + e.what());
        }
        finish();
    }

private:
    bool stopRequested() const { return m_shared.stopRequested(); }

    void setDispatcher(std::unique_ptr<JobQueue> dispatcher)
    {
        m_dispatcher = dispatcher.get();
        const std::unique_ptr<JobQueue> old = m_shared.swapDispatcher(std::move(dispatcher));
        if (old)
            old->finish();
        // old is destroyed here, outside the lock: that joins its threads.
    }

    // The packer runs from its copy in the work folder, which is its working folder.
    bool copyPacker()
    {
        if (m_in.archives.empty())
            return false; // nothing to pack: no copy, and nothing to tell
        const std::string source = m_run.programFolder + kPackerProgram;
        std::error_code ec;
        fs::create_directories(m_work, ec);
        fs::copy_file(source, m_packerCopy, fs::copy_options::overwrite_existing, ec);
        if (!ec)
            return true;
        m_results.AddRunNotice(Translate(archive_text::kPackerNotCopied) + "\r\n" + source + "\r\n" +
                               ec.message());
        for (const std::string& archive : m_in.archives)
            m_results.AddFailedFile(archive, "archive packer missing");
        m_run.Trace("Archive packer not copied: " + source + " (" + ec.message() + ")");
        return false;
    }

    std::string readKey(const std::string& key) const
    {
        return m_run.hashStore ? m_run.hashStore->ReadString(kHashSection, key, kNoHash) : std::string(kNoHash);
    }
    void writeKey(const std::string& key, const std::string& digest) const
    {
        if (m_run.hashStore)
            m_run.hashStore->WriteString(kHashSection, key, digest);
    }

    // The archive's version from its header; 0 when it is not one we know.
    static std::uint32_t archiveVersion(const std::string& path)
    {
        std::string head, error;
        if (!readHead(path, head, 8, error) || head.size() < 8 || head.compare(0, 4, std::string("BSA\0", 4)) != 0)
            return 0;
        const auto byte = [&head](int i) { return std::uint32_t(static_cast<unsigned char>(head[std::size_t(i)])); };
        return byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24;
    }

    void archive(std::int32_t index, const std::string& path)
    {
        m_run.Trace("> " + path);
        const std::string name = fileNameOf(path);
        const std::string optionKey = StoredHashKey(name + "_" + std::to_string(m_run.contentOption));
        const std::string plainKey = StoredHashKey(name);
        const std::uint32_t version = archiveVersion(path);
        const bool special = m_run.edition == GameEdition::SpecialEdition;
        if (!special && version == 105) {
            // Repacking could not make it loadable, and the user should know why it stays.
            m_results.AddRunNotice(Translate(archive_text::kNotLoadableByOriginal) + "\r\n" + path);
            m_run.Trace("Archive for the Special Edition left as it was: " + path);
            m_shared.archiveDone();
            return;
        }
        // A version 104 archive makes the Special Edition hang at its main menu; it is
        // repacked as 105 even when nothing inside changes, and whatever a key says.
        const bool convert = special && version == 104;
        int row = 0;
        bool applied = false;
        InnerMarks marks;
        try {
            if (!convert && UnchangedByFingerprint(m_run.fingerprints, m_run.hashStore, optionKey, path)) {
                m_run.Trace("Hash found, archive skipped");
                m_shared.archiveDone();
                return;
            }
            const ReadStamp stamp = ReadStamp::take(path);
            const std::string startDigest = FileMD5Hex(path);
            if (!convert && readKey(optionKey) == startDigest) {
                RecordFingerprint(m_run.preview ? nullptr : m_run.fingerprints, optionKey, stamp, startDigest, startDigest);
                m_run.Trace("Hash found, archive skipped");
                m_shared.archiveDone();
                return;
            }
            // Named once, and not unpacked: nothing done inside could reach the disk.
            if (const std::string why = cannotRepack(path, version); !why.empty()) {
                m_results.AddFailedFile(path, why);
                m_run.Trace("Archive left as it was: " + path + " (" + why + ")");
                m_shared.archiveDone();
                return;
            }
            const std::int64_t before = FileSizeOf(path);
            m_results.AddToTotal(Total::ArchiveBytesBefore, before);
            row = m_results.AddResultRow(GridId::Bsa, "--> " + name, FormatKB(before), "",
                RowDetail { path, "BSA", "BSA", before, -1 });
            m_converted = false;
            marks = InnerMarks { m_results.total(Total::BytesBefore), m_results.total(Total::BytesAfter) };
            applied = process(index, path, name, optionKey, plainKey, startDigest, convert, stamp);
        } catch (const std::exception& e) {
            reportArchive(m_run, archive_text::kArchiveError, path, e.what());
        }
        // After an error the jobs in hand still end before their files go.
        while (m_dispatcher && m_dispatcher->pendingJobs() > 0)
            std::this_thread::sleep_for(10ms);
        if (row > 0 && !applied)
            discardInner(row, marks);
        if (!stopRequested() || applied)
            m_shared.archiveDone();
        if (row > 0) {
            const std::int64_t after = m_previewAfter ? *m_previewAfter : FileSizeOf(path);
            m_previewAfter.reset();
            m_results.AddToTotal(Total::ArchiveBytesAfter, after);
            if (m_converted) {
                m_results.MarkArchiveConverted(GridId::Bsa, row, Translate(archive_text::kConvertedMark));
                m_run.Trace("Archive converted for the Special Edition: " + path);
            }
            m_results.FinishResultRow(GridId::Bsa, row, FormatKB(after), after);
        }
        DeleteFolderTree(m_unpack);
    }

    // The file totals when an archive's inner files were queued.
    struct InnerMarks {
        std::int64_t before = 0;
        std::int64_t after = 0;
    };

    // The inner files' new content went with the unpack folder: their rows and bytes
    // leave the grid, the totals and so the log. The archive's own row stays, with its
    // size unchanged, and the archive is named with its reason.
    void discardInner(int archiveRow, const InnerMarks& marks)
    {
        m_results.DiscardRowsAfter(GridId::Bsa, archiveRow);
        m_results.AddToTotal(Total::BytesBefore, marks.before - m_results.total(Total::BytesBefore));
        m_results.AddToTotal(Total::BytesAfter, marks.after - m_results.total(Total::BytesAfter));
    }

    // Why the packer could not write this archive back, or empty: then nothing is
    // unpacked for it. version is archiveVersion's.
    static std::string cannotRepack(const std::string& path, std::uint32_t version)
    {
        // Its keys, and its files' keys, which begin with its name.
        if (!IsStorableKey(StoredHashKey(fileNameOf(path))))
            return kUnstorableKeyReason;
        if (fileIsReadOnly(path))
            return "read-only";
        const fs::path folder = fs::path(path).parent_path();
        if (::access(folder.c_str(), W_OK | X_OK) != 0)
            return "its folder cannot be written: " + std::string(std::strerror(errno));
        // What is not an archive at all (version 0) the unpacker refuses.
        if (version != 0 && version != kArchiveVersionOriginal && version != kArchiveVersionSpecial)
            return "a version " + std::to_string(version) + " archive, which our packer cannot write";
        return {};
    }

    // Sub-steps 5 to 10 of one archive taken into work. True when what the workers did
    // stands: the archive was repacked, needed no repack, or (a preview) was measured.
    bool process(std::int32_t index, const std::string& path, const std::string& name, const std::string& optionKey,
                 const std::string& plainKey, const std::string& startDigest, bool convert, const ReadStamp& stamp)
    {
        if (!unpack(path)) {
            // The unpacker has ended: the archive is the current one even when it failed.
            m_shared.setArchive(index, 0);
            return false;
        }

        std::vector<std::string> textures, meshes, files;
        for (const std::string& folder : foldersAnyCase(m_unpack, {"textures"}))
            FindFiles(folder, "*.dds", true, textures);
        for (const std::string& folder : foldersAnyCase(m_unpack, {"meshes"}))
            FindFiles(folder, "*.nif", true, meshes);
        FindFiles(m_unpack, "*", true, files);

        m_dispatcher->resetProgress(); // no job is queued or in hand between archives
        m_shared.setArchive(index, static_cast<std::int32_t>(textures.size() + meshes.size()) - 2);

        const ContentFlags flags = contentFlagsOf(files, m_unpack);
        // No job runs between archives, so the two totals stand still while they are read.
        const std::int64_t mark = m_results.total(Total::BytesBefore) - m_results.total(Total::BytesAfter);
        const int rowsMark = m_results.NextResultRow();

        const int option = m_run.contentOption;
        if (option == 0 || option == 1)
            queue(textures, name);
        if (option == 0 || option == 2)
            queue(meshes, name);

        while (m_dispatcher->pendingJobs() > 0 && !stopRequested())
            std::this_thread::sleep_for(10ms);
        if (stopRequested()) {
            // The jobs in hand end before the unpack folder goes; nothing is repacked.
            setDispatcher(nullptr);
            return false;
        }

        const std::int64_t saved = m_results.total(Total::BytesBefore) - m_results.total(Total::BytesAfter);
        // Sizes that changed and cancel out in the totals still change the archive.
        const bool rowsAdded = m_results.NextResultRow() != rowsMark;
        const bool leftAsItIs = !convert && saved == mark && !rowsAdded && readKey(plainKey) == startDigest;
        if (m_run.preview) {
            m_previewAfter = leftAsItIs ? FileSizeOf(path) : estimate(path, name, flags);
            m_converted = convert; // the preview's size is the converted archive's
            return !m_previewFailed;
        }
        if (leftAsItIs) {
            writeKey(optionKey, startDigest);
            RecordFingerprint(m_run.fingerprints, optionKey, stamp, startDigest, startDigest);
            return true;
        }
        if (m_run.keptOriginals) {
            // The archive is kept whole (a copy: the packer writes it itself).
            const auto kept = m_run.keptOriginals->keep(plainKey, path, startDigest, "", true);
            if (!kept.ok) {
                m_results.AddFailedFile(path, "original not kept: " + kept.error);
                return false;
            }
        }
        if (!repack(path, flags, path))
            return false;
        m_converted = convert;
        const ReadStamp repacked = ReadStamp::take(path);
        const std::string newDigest = FileMD5Hex(path);
        std::string notRecorded;
        if (m_run.keptOriginals && !m_run.keptOriginals->recordAfter(path, newDigest, &notRecorded))
            m_run.Trace("Kept original without the digest after: " + notRecorded);
        writeKey(plainKey, newDigest);
        writeKey(optionKey, newDigest);
        RecordFingerprint(m_run.fingerprints, optionKey, repacked, newDigest, newDigest);
        return true;
    }

    void queue(const std::vector<std::string>& files, const std::string& archiveName)
    {
        for (const std::string& file : files) {
            if (stopRequested())
                return;
            m_dispatcher->AddJob(file, archiveName);
        }
    }

    // True when every file of the archive is in the unpack folder.
    bool unpack(const std::string& path)
    {
        // Files left by an interrupted run must not end up in this archive.
        DeleteFolderTree(m_unpack);
        platform::ProcessOptions options;
        options.program = m_run.programFolder + kUnpackerProgram;
        options.args = {path, m_unpack};
        options.workingFolder = m_run.programFolder + "tools/";
        options.raisePriority = true;
        tieToTheRun(options);
        std::optional<platform::Process> unpacker = startTool(m_run, options, "Archive unpacker",
            [](const std::string& reason) { return Translate(archive_text::kUnpackerNotStarted) + "\r\n" + reason; });
        if (!unpacker) {
            m_results.AddFailedFile(path, "archive unpacker not started");
            return false;
        }
        unpacker->raisePriority();
        while (!unpacker->waitFor(100ms)) {
            if (stopRequested()) {
                unpacker->stop(2s);
                return false;
            }
        }
        if (unpacker->exitCode() == 0)
            return true;
        // Repacking now would drop the files it could not write.
        reportArchive(m_run, archive_text::kUnpackFailed, path, "not unpacked completely (" + exitText(*unpacker) + ")");
        return false;
    }

    // A preview's size of the archive: the packer builds it from the unpack folder into the
    // work folder, over a stub holding only the archive's header (so it writes the same
    // version as over the archive), and what it wrote is measured and removed. The real
    // run packs the same files, so the two agree. An archive the packer would leave keeps
    // its size.
    std::int64_t estimate(const std::string& path, const std::string& name, const ContentFlags& flags)
    {
        m_previewFailed = true; // until the packer has written the estimate
        const std::int64_t before = FileSizeOf(path);
        const std::string target = m_previewFolder + name;
        std::error_code ec;
        fs::create_directories(m_previewFolder, ec);
        // The packer reads the version from the first eight bytes.
        std::string head;
        std::string error;
        if (!readHead(path, head, 8, error)) {
            reportArchive(m_run, archive_text::kArchiveError, path, error);
            return before;
        }
        const WriteResult stub = writeFileAtomically(target, std::string_view(head));
        if (!stub.ok) {
            reportArchive(m_run, archive_text::kArchiveError, path, stub.error);
            return before;
        }
        const bool packed = repack(path, flags, target);
        const std::int64_t after = packed ? FileSizeOf(target) : before;
        m_previewFailed = !packed;
        DeleteFolderTree(m_previewFolder);
        return after;
    }

    // True when the packer has written the archive `path` to saveTo (the archive itself
    // in a real run).
    bool repack(const std::string& path, const ContentFlags& flags, const std::string& saveTo)
    {
        try {
            writePackerScript(m_script, flags, saveTo, m_run.edition);
        } catch (const std::exception& e) {
            reportArchive(m_run, archive_text::kArchiveError, path, std::string("packer script: ") + e.what());
            return false;
        }
        platform::ProcessOptions options;
        options.program = m_packerCopy;
        options.args = {"script"};
        options.workingFolder = m_work;
        options.raisePriority = true;
        tieToTheRun(options);
        // Before it replaces the archive, the packer records which file it put there, so
        // that undo knows it as this run's even when the run is killed before it could.
        if (m_run.keptOriginals && saveTo == path)
            options.environment.push_back(
                std::string(kPackedReceiptVariable) + "=" + m_run.keptOriginals->runFolder() + kPackedReceiptName);
        std::optional<platform::Process> packer = startTool(m_run, options, "Archive packer",
            [](const std::string& reason) { return Translate(archive_text::kPackerNotStarted) + "\r\n" + reason; });
        if (!packer) {
            m_results.AddFailedFile(path, "archive packer not started");
            return false;
        }
        packer->raisePriority();
        // Not stopped half way: it replaces the archive only once the new one is whole,
        // and the wait ends with it.
        while (!packer->waitFor(1h)) {
        }
        if (packer->exitCode() == 0)
            return true;
        reportArchive(m_run, archive_text::kPackerFailed, path, "archive packer failed (" + exitText(*packer) + ")");
        return false;
    }

    // A tool of the run: out of the terminal's process group (a Ctrl+C stops the run, which
    // lets the tool finish or stops it itself), ended with this process, holding the run lock.
    static void tieToTheRun(platform::ProcessOptions& options)
    {
        options.detached = true;
        options.tiedToUs = true;
        options.keepOpen = heldRunLockFd();
    }

    void finish()
    {
        std::error_code ec;
        fs::remove(m_script, ec);
        fs::remove(m_packerCopy, ec);
        DeleteFolderTree(m_unpack);
        DeleteFolderTree(m_previewFolder);
        setDispatcher(nullptr);
        if (m_in.ended)
            m_in.ended();
    }

    ArchiveRun& m_shared;
    const ArchiveWorkflowInputs& m_in;
    const RunContext& m_run;
    RunResults& m_results;
    const std::string m_work;
    const std::string m_unpack;
    const std::string m_script;
    const std::string m_packerCopy;
    const std::string m_previewFolder;
    JobQueue* m_dispatcher = nullptr;
    std::optional<std::int64_t> m_previewAfter; // a preview's estimate of the archive's size
    bool m_previewFailed = false;              // the packer did not write the estimate
    bool m_converted = false; // the archive in work was repacked as version 105
};

} // namespace

void RunArchiveWorkflow(ArchiveRun& shared, const ArchiveWorkflowInputs& inputs)
{
    Workflow(shared, inputs).run();
}

} // namespace qrvl
