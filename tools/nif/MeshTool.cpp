#include "MeshTool.h"

#include "Geometry.h"
#include "Optimizer.h"
#include "common/AtomicFile.h"
#include "common/MeshToolExit.h"
#include "common/ReadOnly.h"

#include <atomic>
#include <csignal>
#include <optional>
#include <pthread.h>

namespace qrvl::nif {

namespace {

volatile std::sig_atomic_t g_stop = 0;
std::atomic<bool> g_handlersInstalled { false };

extern "C" void onStopSignal(int)
{
    g_stop = 1;
}

// Holds SIGTERM and SIGINT back for its lifetime; a signal that arrives meanwhile is
// delivered (and recorded) when it ends.
class StopSignalsHeld {
public:
    StopSignalsHeld()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set, &m_old);
    }
    ~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
    sigset_t m_old;
};

struct Candidate {
    Bytes bytes;
    std::vector<std::string> notes;
};

bool isStripBlock(const std::string& type)
{
    return type == "NiTriStrips" || type == "NiTriStripsData";
}

// A strip block the optimizer made (blocks keep their places, so compare them one by one).
bool writesStrips(const NifFile& before, const NifFile& after)
{
    for (std::size_t i = 0; i < after.blockCount(); ++i)
        if (isStripBlock(after.typeName(i)) && (i >= before.blockCount() || !isStripBlock(before.typeName(i))))
            return true;
    return false;
}

} // namespace

int exitCode(ToolStatus status)
{
    const auto code = [](MeshToolExit exit) { return static_cast<int>(exit); };
    switch (status) {
    case ToolStatus::Written:
        return code(MeshToolExit::Optimized);
    case ToolStatus::Unchanged:
        return code(MeshToolExit::NothingToGain);
    case ToolStatus::NotSkyrim:
        return code(MeshToolExit::OtherGame);
    case ToolStatus::Unreadable:
        return code(MeshToolExit::CannotRead);
    case ToolStatus::Damaged:
        return code(MeshToolExit::Damaged);
    case ToolStatus::CheckFailed:
        return code(MeshToolExit::CheckFailed);
    case ToolStatus::WriteFailed:
        return code(MeshToolExit::CannotWrite);
    case ToolStatus::Stopped:
        return code(MeshToolExit::Stopped);
    case ToolStatus::InternalError:
        break;
    }
    return code(MeshToolExit::Error);
}

namespace {

ToolOutcome optimizeParsed(const Bytes& in, Bytes& out, GameEdition game);

} // namespace

ToolOutcome optimizeBytes(const Bytes& in, Bytes& out, GameEdition game)
{
    try {
        return optimizeParsed(in, out, game);
    } catch (const std::exception& e) {
        // Out of memory or a fault of ours: nothing is written either way.
        out.clear();
        ToolOutcome result;
        result.status = ToolStatus::InternalError;
        result.sizeBefore = result.sizeAfter = in.size();
        result.message = std::string("internal error, left as it is: ") + e.what();
        return result;
    }
}

namespace {

ToolOutcome optimizeParsed(const Bytes& in, Bytes& out, GameEdition game)
{
    ToolOutcome result;
    result.sizeBefore = result.sizeAfter = in.size();
    out.clear();

    std::optional<NifFile> original;
    try {
        original = NifFile::parse(in);
    } catch (const UnsupportedFile& e) {
        result.status = ToolStatus::NotSkyrim;
        result.message = std::string("not a mesh of this game, left as it is: ") + e.what();
        return result;
    } catch (const ParseError& e) {
        result.status = ToolStatus::Damaged;
        result.message = std::string("damaged mesh, left as it is: ") + e.what();
        return result;
    }
    if (original->write() != in) {
        // Our writer would not give the same bytes back: we do not understand this file
        // well enough to change it.
        result.status = ToolStatus::CheckFailed;
        result.message = "cannot reproduce this mesh exactly; left as it is";
        return result;
    }

    // With and without strips: strips usually win, but a type name they add to the
    // header can cost more than they save on a small shape.
    // The Special Edition's engine draws no strips (an original-format mesh in that game
    // stays a triangle list).
    std::vector<OptimizeOptions> tries;
    if (game == GameEdition::OriginalEdition)
        tries.push_back(OptimizeOptions {});
    if (original->originalEdition() || game == GameEdition::SpecialEdition)
        tries.push_back(OptimizeOptions { .strips = false });

    std::optional<Candidate> best;
    std::string checkError;
    for (const auto& options : tries) {
        NifFile work = *original;
        auto report = optimize(work, options);
        if (!report.changed)
            continue;
        if (game == GameEdition::SpecialEdition && writesStrips(*original, work)) {
            checkError = "the optimized mesh has strips, which the Special Edition cannot draw";
            continue;
        }
        Candidate c { work.write(), std::move(report.notes) };
        if (c.bytes == in || c.bytes.size() > in.size())
            continue;
        try {
            // The self-check reads the new bytes back as any reader would.
            const auto reread = NifFile::parse(c.bytes);
            if (auto diff = compareDrawn(*original, reread); !diff.empty()) {
                checkError = diff;
                continue;
            }
        } catch (const ParseError& e) {
            checkError = std::string("optimized mesh does not read back: ") + e.what();
            continue;
        }
        if (!best || c.bytes.size() < best->bytes.size())
            best = std::move(c);
    }
    if (!best) {
        if (!checkError.empty()) {
            result.status = ToolStatus::CheckFailed;
            result.message = "self-check failed, left as it is: " + checkError;
        } else {
            result.status = ToolStatus::Unchanged;
            result.message = "nothing to gain; left as it is";
        }
        return result;
    }
    out = std::move(best->bytes);
    result.status = ToolStatus::Written;
    result.sizeAfter = out.size();
    result.notes = std::move(best->notes);
    result.message = "optimized, " + std::to_string(result.sizeBefore) + " -> "
        + std::to_string(result.sizeAfter) + " bytes";
    return result;
}

} // namespace

ToolOutcome optimizeFile(
    const std::filesystem::path& given, const std::function<bool()>& stopRequestedFn, GameEdition game, FileLeft* left)
{
    if (left)
        *left = FileLeft {};
    auto stop = [&] { return (stopRequestedFn && stopRequestedFn()) || stopRequested(); };
    ToolOutcome result;

    // A link is followed so the mesh it points at is optimized and the link stays a link;
    // anything but a regular file (a pipe would block the read for ever) is refused.
    std::error_code ec;
    std::filesystem::path path = given;
    if (std::filesystem::is_symlink(given, ec))
        path = std::filesystem::canonical(given, ec);
    if (ec || !std::filesystem::is_regular_file(path, ec)) {
        result.status = ToolStatus::Unreadable;
        result.message = ec ? "cannot read the file: " + ec.message() : "not a regular file";
        return result;
    }
    if (fileIsReadOnly(path)) {
        result.status = ToolStatus::WriteFailed;
        result.message = "read-only; left as it is";
        return result;
    }
    Bytes in;
    std::string error;
    ReadStatus read;
    if (!readWholeFile(path, in, &error, left ? &read : nullptr)) {
        result.status = ToolStatus::Unreadable;
        result.message = error.empty() ? "cannot read the file" : error;
        return result;
    }
    // From here on the file holds what was read, unless the new bytes replaced it.
    Bytes out;
    const auto leave = [&](bool written) {
        if (!left)
            return;
        left->known = true;
        left->written = written;
        left->content = std::move(written ? out : in);
        left->read = read;
    };
    if (stop()) {
        result.status = ToolStatus::Stopped;
        result.message = "stopped; left as it is";
        leave(false);
        return result;
    }
    result = optimizeBytes(in, out, game);
    if (result.status != ToolStatus::Written) {
        leave(false);
        return result;
    }

    std::optional<StopSignalsHeld> held;
    if (g_handlersInstalled)
        held.emplace();
    if (stop()) {
        result.status = ToolStatus::Stopped;
        result.sizeAfter = result.sizeBefore;
        result.message = "stopped; left as it is";
        leave(false);
        return result;
    }
    const auto written = writeFileAtomically(path, std::string_view(out));
    if (!written.ok) {
        result.status = ToolStatus::WriteFailed;
        result.sizeAfter = result.sizeBefore;
        result.message = written.error;
    }
    leave(written.ok);
    return result;
}

void installStopHandlers()
{
    struct sigaction sa { };
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    g_handlersInstalled = true;
}

bool stopRequested()
{
    return g_stop != 0;
}

} // namespace qrvl::nif
