/*
 * Lets threads share one ini object: calls take a recursive lock, run on the object, and hand the
 * disk flush it left to a local whose destructor syncs once the lock is left. The locals in
 * guarded are therefore declared in reverse of the order they must end. ReadString tries a shared
 * lock first and takes the full one when that gives no answer. With a group interval set, the
 * last-flush time and an in-flight flag decide which call pays for the next sync.
 */
#include "app/ThreadsafeInifile.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <unistd.h>

namespace qrvl {

namespace {

std::unique_ptr<CustomIniFile> makeIni(const std::string& name, TIniType kind, std::uint32_t access)
{
    switch (kind) {
    case itInifile: {
        auto ini = std::make_unique<IniFile>(name);
        // Leaves the flush to be fetched with takeFlushHandle, so the slow disk sync can run after
        // the lock is left.
        ini->deferFlushes(true);
        return ini;
    }
    case itRegistryInifile:
        return std::make_unique<RegistryIniFile>(name, access);
    case itMemInifile:
        return std::make_unique<MemIniFile>(name);
    }
    return std::make_unique<IniFile>(name);
}

} // namespace

TThreadsafeInifile::TThreadsafeInifile(const std::string& aFilename, TIniType aClass, std::uint32_t aAccess)
    : FFileName(aFilename)
    , FIni(makeIni(aFilename, aClass, aAccess))
{
}

TThreadsafeInifile::~TThreadsafeInifile()
{
    // A destructor is noexcept by default, so an IniError leaving it would end the process.
    try {
        Flush();
    } catch (const IniError&) {
        // Nothing left to tell; every write is in the file, only its durability is unsure.
    }
}

void TThreadsafeInifile::enter()
{
    FGuardian.lock();
    // FReaders is not recursive, so only the first level takes it: entering twice moves FDepth
    // from 0 to 2 with one exclusive lock. FDepth needs no atomic because it changes only under
    // the guardian.
    if (FDepth++ == 0) {
        FReaders.lock();
        FOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
}

void TThreadsafeInifile::leave()
{
    if (--FDepth == 0) {
        // Cleared while both locks are still held, so it cannot overwrite the id of the next
        // holder.
        FOwner.store(std::thread::id(), std::memory_order_relaxed);
        FReaders.unlock();
    }
    FGuardian.unlock();
}

void TThreadsafeInifile::groupFlushes(std::chrono::milliseconds interval)
{
    Exclusive hold(*this);
    FGroupInterval = interval;
    FLastFlush = std::chrono::steady_clock::now();
}

void TThreadsafeInifile::takeDueFlush(PendingFlush& pending)
{
    if (FGroupInterval.count() > 0) {
        // The file kind keeps its pending flag until the flush is taken, so writes in
        // between simply join it.
        if (!FIni->flushPending() || FFlushInFlight.load())
            return;
        const auto now = std::chrono::steady_clock::now();
        // With a 1000 ms interval and a flush at 0, a write at 400 stays pending and one at 1200
        // takes a single flush for both.
        if (now - FLastFlush < FGroupInterval)
            return;
        FLastFlush = now;
        FFlushInFlight.store(true);
        pending.inFlight = &FFlushInFlight;
    }
    pending.fd = FIni->takeFlushHandle();
    // Without a handle ~PendingFlush returns early and would not clear the flag; left set, it
    // would block every later grouped flush.
    if (pending.fd < 0 && pending.inFlight) {
        pending.inFlight->store(false);
        pending.inFlight = nullptr;
    }
}

void TThreadsafeInifile::Flush()
{
    // Declared before the lock so that it ends after it and syncs with this level released. The
    // interval is not consulted, and inFlight stays null so that a grouped flush under way keeps
    // its flag.
    PendingFlush pending;
    Exclusive hold(*this);
    pending.fd = FIni->takeFlushHandle();
    FLastFlush = std::chrono::steady_clock::now();
}

CustomIniFile* TThreadsafeInifile::Lock()
{
    enter();
    return FIni.get();
}

void TThreadsafeInifile::Unlock()
{
    // Syncs when it goes out of scope, after leave. Under a nested hold the outer level is still
    // held meanwhile.
    PendingFlush pending;
    takeDueFlush(pending);
    leave();
}

TThreadsafeInifile::PendingFlush::~PendingFlush() noexcept(false)
{
    if (fd < 0)
        return;
    const int rc = ::fdatasync(fd);
    // Saved because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (inFlight)
        inFlight->store(false);
    // Throwing during unwinding would terminate, so the failure is then dropped in favour of the
    // exception already on its way.
    if (rc != 0 && std::uncaught_exceptions() == 0)
        throw IniError(std::string("Cannot flush the store: ") + std::strerror(err));
}

std::string TThreadsafeInifile::ReadString(std::string_view s, std::string_view i, std::string_view d)
{
    // Only another thread's hold can be seen here, never a stale one of this thread.
    if (FOwner.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
        // The file's status is taken before the readers' lock, keeping that lock short; a
        // change after it is as if this read came just before the change.
        // Once more with the status taken again: a reader that waited for another thread's
        // write held a status from before it, and sending every such reader to the lock
        // had them queue there one after another behind each write.
        for (int attempt = 0; attempt < 2; ++attempt) {
            CustomIniFile::DiskStatus status;
            if (!FIni->diskStatus(status))
                break;
            std::shared_lock<std::shared_mutex> hold(FReaders);
            if (auto value = FIni->ReadStringIfCurrent(status, s, i, d))
                return std::move(*value);
        }
    }
    // Reached by a thread that already holds the lock, when no disk status was to be had, and
    // after two misses.
    return guarded([&](CustomIniFile& ini) { return ini.ReadString(s, i, d); });
}
void TThreadsafeInifile::WriteString(std::string_view s, std::string_view i, std::string_view v)
{
    guarded([&](CustomIniFile& ini) { ini.WriteString(s, i, v); });
}
void TThreadsafeInifile::WriteStrings(
    std::string_view s, const std::vector<std::pair<std::string, std::string>>& values)
{
    // One hold and one flush check serve the whole batch, and no other thread can use the store
    // between two pairs.
    guarded([&](CustomIniFile& ini) { ini.WriteStrings(s, values); });
}
void TThreadsafeInifile::ReadSection(std::string_view s, std::vector<std::string>& l)
{
    // Reads through guarded also end in takeDueFlush, so a read may carry out a due grouped flush
    // and throw its IniError.
    guarded([&](CustomIniFile& ini) { ini.ReadSection(s, l); });
}
void TThreadsafeInifile::EraseSection(std::string_view s)
{
    guarded([&](CustomIniFile& ini) { ini.EraseSection(s); });
}
void TThreadsafeInifile::DeleteKey(std::string_view s, std::string_view i)
{
    guarded([&](CustomIniFile& ini) { ini.DeleteKey(s, i); });
}
void TThreadsafeInifile::DeleteKeys(std::string_view s, const std::vector<std::string>& i)
{
    guarded([&](CustomIniFile& ini) { ini.DeleteKeys(s, i); });
}
bool TThreadsafeInifile::SectionExists(std::string_view s)
{
    return guarded([&](CustomIniFile& ini) { return ini.SectionExists(s); });
}
bool TThreadsafeInifile::ValueExists(std::string_view s, std::string_view i)
{
    return guarded([&](CustomIniFile& ini) { return ini.ValueExists(s, i); });
}
std::int32_t TThreadsafeInifile::ReadInteger(std::string_view s, std::string_view i, std::int32_t d)
{
    return guarded([&](CustomIniFile& ini) { return ini.ReadInteger(s, i, d); });
}
void TThreadsafeInifile::WriteInteger(std::string_view s, std::string_view i, std::int32_t v)
{
    // Adding to a stored number needs Lock and Unlock around both the read and the write, or two
    // threads can each read 4 and write 5.
    guarded([&](CustomIniFile& ini) { ini.WriteInteger(s, i, v); });
}
bool TThreadsafeInifile::ReadBool(std::string_view s, std::string_view i, bool d)
{
    return guarded([&](CustomIniFile& ini) { return ini.ReadBool(s, i, d); });
}
void TThreadsafeInifile::WriteBool(std::string_view s, std::string_view i, bool v)
{
    guarded([&](CustomIniFile& ini) { ini.WriteBool(s, i, v); });
}
double TThreadsafeInifile::ReadFloat(std::string_view s, std::string_view i, double d)
{
    // Unlike ReadString, the typed reads have no shared path, so they wait for one another.
    return guarded([&](CustomIniFile& ini) { return ini.ReadFloat(s, i, d); });
}
void TThreadsafeInifile::WriteFloat(std::string_view s, std::string_view i, double v)
{
    guarded([&](CustomIniFile& ini) { ini.WriteFloat(s, i, v); });
}
TDateTime TThreadsafeInifile::ReadDate(std::string_view s, std::string_view i, TDateTime d)
{
    return guarded([&](CustomIniFile& ini) { return ini.ReadDate(s, i, d); });
}
TDateTime TThreadsafeInifile::ReadDateTime(std::string_view s, std::string_view i, TDateTime d)
{
    return guarded([&](CustomIniFile& ini) { return ini.ReadDateTime(s, i, d); });
}
TDateTime TThreadsafeInifile::ReadTime(std::string_view s, std::string_view i, TDateTime d)
{
    return guarded([&](CustomIniFile& ini) { return ini.ReadTime(s, i, d); });
}
void TThreadsafeInifile::WriteDate(std::string_view s, std::string_view i, TDateTime v)
{
    guarded([&](CustomIniFile& ini) { ini.WriteDate(s, i, v); });
}
void TThreadsafeInifile::WriteDateTime(std::string_view s, std::string_view i, TDateTime v)
{
    guarded([&](CustomIniFile& ini) { ini.WriteDateTime(s, i, v); });
}
void TThreadsafeInifile::WriteTime(std::string_view s, std::string_view i, TDateTime v)
{
    guarded([&](CustomIniFile& ini) { ini.WriteTime(s, i, v); });
}
void TThreadsafeInifile::ReadSections(std::vector<std::string>& l)
{
    guarded([&](CustomIniFile& ini) { ini.ReadSections(l); });
}
void TThreadsafeInifile::ReadSectionValues(std::string_view s, std::vector<std::string>& l)
{
    guarded([&](CustomIniFile& ini) { ini.ReadSectionValues(s, l); });
}
void TThreadsafeInifile::UpdateFile()
{
    // A group interval still applies to the flush taken after this call; Flush is the one that
    // skips the wait.
    guarded([&](CustomIniFile& ini) { ini.UpdateFile(); });
}

} // namespace qrvl
