#include "hashes/Fingerprints.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "app/ThreadsafeInifile.h"
#include "common/AtomicFile.h"
#include "hashes/HashStore.h"
#include "work/Workers.h"
#include "support/TempFolder.h"

using namespace qrvl;
using qrvl::test::TempFolder;
namespace fs = std::filesystem;

namespace {

void writeText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string readText(const fs::path& p)
{
    std::string s;
    readWholeFile(p, s);
    return s;
}

// Until the file system's clock has moved past the file's last change: a read that starts
// then may vouch for the file (a change in that same tick would not move its times).
void pastLastChange(const fs::path& p)
{
    const auto f = fingerprintOf(p.string());
    ASSERT_TRUE(f);
    while (fileClockNs() <= f->changedNs)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct NoUi : ClearHashesUi {
    void showWait(const std::string&, const std::string&) override { }
    void setWaitLabel(const std::string&) override { }
    void hideWait() override { }
    void showMessage(const std::string&) override { }
};

// A game folder with its hash store and fingerprints, and the check-and-record protocol
// of one file as the workers follow it.
struct Tree {
    TempFolder root;
    TThreadsafeInifile store { (root.path() / "hashes.ini").string(), itInifile };
    FingerprintStore fingerprints { (root.path() / kFingerprintsFileName).string() };
    RunContext run;
    Tree()
    {
        fs::create_directories(root.path() / "game/Data/textures");
        run.kind = RunKind::Dds;
        run.folderText = (root.path() / "game").string() + "/";
        run.hashStore = &store;
        run.fingerprints = &fingerprints;
    }
    fs::path file(const std::string& name) const { return root.path() / "game/Data/textures" / name; }
    std::string key(const fs::path& p) const { return HashKeyFor(run, p.string(), ""); }
    // Reads and digests the file, records the digest and the fingerprint.
    void record(const fs::path& p)
    {
        const ReadStamp stamp = ReadStamp::take(p.string());
        const std::string digest = StreamMD5Hex(readText(p));
        store.WriteString(kHashSection, key(p), digest);
        RecordFingerprint(run.fingerprints, key(p), stamp, digest, digest);
    }
    bool skipped(const fs::path& p) const { return UnchangedByFingerprint(run.fingerprints, run.hashStore, key(p), p.string()); }
};

} // namespace

TEST(Fingerprints, FileThatMayHaveChangedIsReadAgain)
{
    struct Case {
        const char* what;
        void (*change)(Tree&, const fs::path&);
        bool skipped;
    };
    const Case cases[] = {
        { "unchanged", [](Tree&, const fs::path&) {}, true },
        { "changed in place, times restored as touch -d does",
            [](Tree&, const fs::path& p) {
                struct stat st {};
                ::stat(p.c_str(), &st);
                writeText(p, "DDS the same size, other");
                const struct timespec times[2] = { st.st_atim, st.st_mtim };
                ::utimensat(AT_FDCWD, p.c_str(), times, 0);
                ASSERT_EQ(fingerprintOf(p.string())->modifiedNs, fingerprintOf(st).modifiedNs);
            },
            false },
        { "replaced by a copy with its times",
            [](Tree&, const fs::path& p) {
                const fs::path copy = p.string() + ".copy";
                fs::copy_file(p, copy);
                struct stat st {};
                ::stat(p.c_str(), &st);
                const struct timespec times[2] = { st.st_atim, st.st_mtim };
                ::utimensat(AT_FDCWD, copy.c_str(), times, 0);
                fs::rename(copy, p);
            },
            false },
        { "another file moved in its place",
            [](Tree& s, const fs::path& p) {
                const fs::path other = s.file("other.dds");
                writeText(other, readText(p));
                fs::rename(other, p);
            },
            false },
        { "all hashes cleared",
            [](Tree& s, const fs::path&) {
                NoUi ui;
                ClearHashes(HashKind::All, s.store, ui, &s.fingerprints);
            },
            false },
        { "texture hashes cleared",
            [](Tree& s, const fs::path&) {
                NoUi ui;
                ClearHashes(HashKind::Dds, s.store, ui, &s.fingerprints);
            },
            false },
        { "mesh hashes cleared", [](Tree& s, const fs::path&) {
              NoUi ui;
              ClearHashes(HashKind::Nif, s.store, ui, &s.fingerprints);
          },
            true },
        { "digest rewritten by another program",
            [](Tree& s, const fs::path& p) { s.store.WriteString(kHashSection, s.key(p), std::string(32, 'A')); },
            false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tree s;
        const fs::path p = s.file("a.dds");
        writeText(p, "DDS the same size, first");
        pastLastChange(p);
        s.record(p);
        ASSERT_TRUE(s.skipped(p));
        c.change(s, p);
        EXPECT_EQ(s.skipped(p), c.skipped);
        // A store opened afresh (the next start) agrees.
        FingerprintStore reopened(s.fingerprints.fileName());
        s.run.fingerprints = &reopened;
        EXPECT_EQ(s.skipped(p), c.skipped);
    }
}

TEST(Fingerprints, OnlyAFileLastChangedBeforeTheReadIsVouchedFor)
{
    Tree s;
    const fs::path p = s.file("a.dds");
    writeText(p, "DDS");
    const std::string digest = StreamMD5Hex(readText(p));
    s.store.WriteString(kHashSection, s.key(p), digest);
    ReadStamp stamp;
    stamp.before = fingerprintOf(p.string());
    // A read that began in the tick of the last change: a change after it in that same
    // tick would leave the times as they are.
    stamp.readStartNs = stamp.before->changedNs;
    RecordFingerprint(s.run.fingerprints, s.key(p), stamp, digest, digest);
    EXPECT_FALSE(s.skipped(p));
    // Nor when the digest recorded is not that of the bytes read under the stamp.
    stamp.readStartNs = stamp.before->changedNs + 1;
    RecordFingerprint(s.run.fingerprints, s.key(p), stamp, std::string(32, '0'), digest);
    EXPECT_FALSE(s.skipped(p));
    RecordFingerprint(s.run.fingerprints, s.key(p), stamp, digest, digest);
    EXPECT_TRUE(s.skipped(p));
}

TEST(Fingerprints, JournalKeepsWholeLinesAcrossAKillAndIsCompacted)
{
    TempFolder root;
    const std::string file = (root.path() / kFingerprintsFileName).string();
    const FileFingerprint f { 10, 1, 2, 3, 4 };
    {
        FingerprintStore store(file);
        for (int i = 0; i < 3000; ++i) // one key rewritten over and over
            store.record("textures\\a.dds", { f.size, f.modifiedNs + i, f.changedNs, f.device, f.inode },
                std::string(32, 'B'));
        store.record("textures\\b.dds", f, std::string(32, 'C'));
    }
    // A kill in the middle of the next line's write.
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        out << std::string(32, 'D') << "\t10\t1\t2";
    }
    FingerprintStore reopened(file);
    EXPECT_EQ(reopened.size(), 2u);
    EXPECT_EQ(reopened.digestFor("textures\\b.dds", f), std::string(32, 'C'));
    EXPECT_EQ(reopened.digestFor("textures\\a.dds", { 10, 1 + 2999, 2, 3, 4 }), std::string(32, 'B'));
    EXPECT_FALSE(reopened.digestFor("textures\\a.dds", f));
    // Rewritten with one line per entry and no torn tail.
    const std::string text = readText(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_EQ(text.back(), '\n');
}
