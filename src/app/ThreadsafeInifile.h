#pragma once

// The lock-guarded store shared by worker threads (hash store, base-list store).

#include "app/IniFile.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qrvl {

// Base of every lock-guarded object: owns a lock the holding thread may take again.
class TThreadSafeWrapper {
public:
    TThreadSafeWrapper() = default;
    virtual ~TThreadSafeWrapper() = default;
    TThreadSafeWrapper(const TThreadSafeWrapper&) = delete;
    TThreadSafeWrapper& operator=(const TThreadSafeWrapper&) = delete;

    // Releases the lock taken by Lock.
    void Unlock() { FGuardian.unlock(); }

protected:
    void Lock() { FGuardian.lock(); }

    std::recursive_mutex FGuardian;
};

// The kind of ini object a store wraps (values 0 to 2).
enum TIniType : int { itRegistryInifile = 0, itInifile = 1, itMemInifile = 2 };

// The access value the program passes (KEY_READ | KEY_WRITE); only the registry kind uses it.
inline constexpr std::uint32_t kKeyReadWrite = 0x2001F;

// Every operation takes the store's lock, forwards to the wrapped ini object and
// releases the lock also when the call throws (the IniError reaches the caller).
// ReadString of the file kind lets readers in side by side: each still checks the file
// on disk itself, and only one that finds it changed takes the lock to read it again.
// Any number of threads may call it at once. Destroy it only when no thread uses it.
class TThreadsafeInifile : public TThreadSafeWrapper {
public:
    // aFilename: the file (file and memory kinds) or the key (registry kind). A missing
    // file is no error. Throws IniError only for a registry key name that is not allowed.
    TThreadsafeInifile(const std::string& aFilename, TIniType aClass, std::uint32_t aAccess = kKeyReadWrite);
    ~TThreadsafeInifile() override;

    // The file (or key) the store was made over.
    const std::string& FileName() const { return FFileName; }

    // Takes the lock and returns the wrapped object; the caller must call Unlock. The
    // lock may be taken again by the same thread, so the operations below still work.
    CustomIniFile* Lock();
    // Releases the lock taken by Lock, then flushes what was written under it.
    void Unlock();

    // Group commit, for a store whose writes may be lost to a power failure at little
    // cost (the hash store: a lost digest only means the file is checked again). Every
    // write still reaches the file before the call returns, so every thread and a later
    // process read it and a killed process loses nothing; only the flush to disk is
    // shared: at most one per interval, taken by the first write after it, plus Flush().
    // Zero (the default) flushes every write.
    void groupFlushes(std::chrono::milliseconds interval);
    // Makes every write so far durable (the end of a run). Throws IniError when the
    // flush fails. The destructor does it too, silently.
    void Flush();

    std::string ReadString(std::string_view section, std::string_view ident, std::string_view def);
    void WriteString(std::string_view section, std::string_view ident, std::string_view value);
    // Several keys of one section under one hold of the lock (and for the file kind in one
    // write where it can).
    void WriteStrings(std::string_view section, const std::vector<std::pair<std::string, std::string>>& values);
    void ReadSection(std::string_view section, std::vector<std::string>& list);
    void EraseSection(std::string_view section);
    void DeleteKey(std::string_view section, std::string_view ident);
    void DeleteKeys(std::string_view section, const std::vector<std::string>& idents);
    bool SectionExists(std::string_view section);
    bool ValueExists(std::string_view section, std::string_view ident);
    std::int32_t ReadInteger(std::string_view section, std::string_view ident, std::int32_t def);
    void WriteInteger(std::string_view section, std::string_view ident, std::int32_t value);
    bool ReadBool(std::string_view section, std::string_view ident, bool def);
    void WriteBool(std::string_view section, std::string_view ident, bool value);
    double ReadFloat(std::string_view section, std::string_view ident, double def);
    void WriteFloat(std::string_view section, std::string_view ident, double value);
    TDateTime ReadDate(std::string_view section, std::string_view ident, TDateTime def);
    TDateTime ReadDateTime(std::string_view section, std::string_view ident, TDateTime def);
    TDateTime ReadTime(std::string_view section, std::string_view ident, TDateTime def);
    void WriteDate(std::string_view section, std::string_view ident, TDateTime value);
    void WriteDateTime(std::string_view section, std::string_view ident, TDateTime value);
    void WriteTime(std::string_view section, std::string_view ident, TDateTime value);
    void ReadSections(std::vector<std::string>& list);
    void ReadSectionValues(std::string_view section, std::vector<std::string>& list);
    void UpdateFile();

private:
    // The flush a write left behind, run when this goes out of scope: after the lock
    // is released, so concurrent writers share disk flushes. Throws IniError when the
    // flush fails, unless an exception is already on its way.
    struct PendingFlush {
        int fd = -1;
        std::atomic<bool>* inFlight = nullptr; // a grouped flush: cleared when done
        PendingFlush() = default;
        PendingFlush(const PendingFlush&) = delete;
        PendingFlush& operator=(const PendingFlush&) = delete;
        ~PendingFlush() noexcept(false);
    };
    // Takes the flush handle when it goes out of scope, still under the lock (also
    // when the call threw).
    struct TakeFlush {
        TThreadsafeInifile& store;
        PendingFlush& pending;
        ~TakeFlush() { store.takeDueFlush(pending); }
    };
    // Under the lock: hands the pending flush to `pending` when one is due.
    void takeDueFlush(PendingFlush& pending);

    // The store's lock: the recursive guardian, and on its first level also the
    // readers' lock exclusively, so that nothing changes under a shared reader.
    void enter();
    void leave();
    struct Exclusive {
        TThreadsafeInifile& store;
        explicit Exclusive(TThreadsafeInifile& s) : store(s) { store.enter(); }
        ~Exclusive() { store.leave(); }
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;
    };

    template <typename F>
    decltype(auto) guarded(F&& f)
    {
        PendingFlush pending;
        Exclusive hold(*this);
        TakeFlush take{*this, pending};
        return f(*FIni);
    }

    std::string FFileName;
    std::unique_ptr<CustomIniFile> FIni;
    // Group commit; the time and interval are used under the lock only.
    std::chrono::steady_clock::duration FGroupInterval{0};
    std::chrono::steady_clock::time_point FLastFlush{};
    std::atomic<bool> FFlushInFlight{false};
    std::shared_mutex FReaders;
    // The thread holding the store's lock (none: a default id), so that its own reads
    // take the lock again instead of waiting on the readers' lock it holds.
    std::atomic<std::thread::id> FOwner{};
    int FDepth = 0; // levels of the store's lock, used by its holder only
};

} // namespace qrvl
