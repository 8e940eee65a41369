/*
 * Runs the backup of originals against real files in a temporary folder: a run keeps each original
 * before its file is replaced, and an undo puts back what still is as the run left it.
 * KeptOriginals stores the originals and an index below the data folder, and undoKeptRun later
 * works from that folder and the run id alone, taking a hash store if there is one. The order in
 * the tests matters: keep first, then replace, then undo. Further tests cover the index format,
 * stored paths, the size cap and the throwaway copy that a preview works on.
 */
#include "backups/KeptOriginals.h"
#include "backups/PreviewCopy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "app/ThreadsafeInifile.h"
#include "common/AtomicFile.h"
#include "common/ToolLife.h"
#include "hashes/HashStore.h"
#include "support/TempFolder.h"

namespace qrvl {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::TempFolder;
using test::writeText;

// A throwaway game folder and data folder for one test. tmp must stay the first member: data and
// textures are initialised from it, and members are initialised in the order of their declaration.
// data ends in a slash, so the tests append names to it directly.
struct Game {
    TempFolder tmp;
    std::string data = tmp.slashed() + "data/";
    fs::path textures = tmp / "Skyrim/Data/textures";
    Game()
    {
        fs::create_directories(textures);
        fs::create_directories(data);
    }
    std::string file(const std::string& name, const std::string& content) const
    {
        const std::string path = (textures / name).string();
        writeText(path, content);
        return path;
    }
};

// Gives 0 when stat fails, so an inode comparison needs a content check beside it to show that the
// file is there at all.
ino_t inodeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What a worker does: keep the original, then replace the file by a rename.
void keepAndReplace(KeptOriginals& kept, const std::string& key, const std::string& file, const std::string& now)
{
    // Both digests are handed over before the file changes, so the index already knows what the
    // run is about to write. The last argument allows a hard link in place of a copy, which is
    // sound only because replaceKept swaps the file by a rename and leaves the old inode
    // untouched.
    const auto result = kept.keep(key, file, StreamMD5Hex(readText(file)), StreamMD5Hex(now), false, true);
    // A failed ASSERT here leaves only this helper; the calling test carries on after it.
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(replaceKept(result, file, now), "");
}

// Three kept files meet three fates between the run and the undo: kept.dds stays as the run wrote
// it, hand.dds is edited and gone.dds is deleted. Only the first may be restored; the other two
// must be reported with their reasons, in the order they were kept.
TEST(KeptOriginals, UndoRestoresWhatTheRunWroteAndNamesTheRest)
{
    Game game;
    TThreadsafeInifile store(game.data + "hashes.ini", itInifile);
    const std::string kept1 = game.file("kept.dds", "original one");
    const std::string hand = game.file("hand.dds", "original two");
    const std::string gone = game.file("gone.dds", "original three");
    const ino_t originalInode = inodeOf(kept1);

    KeptOriginals kept(game.data);
    for (const auto& [key, path] : {std::pair{"textures\\kept.dds", kept1}, {"textures\\hand.dds", hand},
             {"textures\\gone.dds", gone}}) {
        keepAndReplace(kept, key, path, "smaller");
        store.WriteString(kHashSection, key, StreamMD5Hex("smaller"));
    }
    // This key belongs to no file of the run, so the undo must leave it in the store.
    store.WriteString(kHashSection, "textures\\other.dds", StreamMD5Hex("other"));
    EXPECT_EQ(kept.keptCount(), 3);

    // The original's own inode is what is kept: no copy was made.
    const std::string stored = kept.runFolder() + "files/textures/kept.dds";
    EXPECT_EQ(inodeOf(stored), originalInode);
    EXPECT_EQ(readText(stored), "original one");

    writeText(hand, "changed by hand");
    fs::remove(gone);

    ASSERT_EQ(lastKeptRun(game.data), kept.runId());
    const UndoReport report = undoKeptRun(game.data, kept.runId(), &store);
    ASSERT_TRUE(report.found);
    EXPECT_EQ(report.restored, std::vector<std::string>{kept1});
    ASSERT_EQ(report.notRestored.size(), 2u);
    EXPECT_EQ(report.notRestored[0].path, hand);
    EXPECT_EQ(report.notRestored[0].reason, "changed since the run");
    EXPECT_EQ(report.notRestored[1].path, gone);
    EXPECT_EQ(report.notRestored[1].reason, "missing");

    EXPECT_EQ(readText(kept1), "original one");
    EXPECT_EQ(inodeOf(kept1), originalInode);
    EXPECT_FALSE(fs::exists(stored)); // no second link left on the restored file
    EXPECT_EQ(readText(hand), "changed by hand");
    // The entry held the digest of "smaller", which the restored file no longer has, so the undo
    // removes it. ReadString then returns its default, kNoHash. The keys of files that were not
    // restored stay.
    EXPECT_EQ(store.ReadString(kHashSection, "textures\\kept.dds", kNoHash), kNoHash);
    EXPECT_NE(store.ReadString(kHashSection, "textures\\hand.dds", kNoHash), kNoHash);
    EXPECT_NE(store.ReadString(kHashSection, "textures\\other.dds", kNoHash), kNoHash);

    // The run is taken back: no longer the last one, its originals still there.
    EXPECT_EQ(lastKeptRun(game.data), std::nullopt);
    const auto runs = listKeptRuns(game.data);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].undone);
    EXPECT_EQ(runs[0].files, 3);
    // The lengths of "original one", "original two" and "original three". The total still counts
    // kept.dds, although its stored file has gone back to the game folder.
    EXPECT_EQ(runs[0].bytes, 12 + 12 + 14);
}

TEST(KeptOriginals, AnOriginalWrittenOverInPlaceIsNotPutBack)
{
    Game game;
    const std::string file = game.file("a.dds", "original");
    KeptOriginals kept(game.data);
    // The digest after is that of "output", the very text written below. The file therefore passes
    // as unchanged since the run, and only the check of the stored original against its digest
    // before can stop the undo.
    ASSERT_TRUE(kept.keep("textures\\a.dds", file, StreamMD5Hex("original"), StreamMD5Hex("output"), false, true).ok);
    // A writer that did not replace by a rename wrote through the kept link.
    writeText(file, "output");
    const UndoReport report = undoKeptRun(game.data, kept.runId(), nullptr);
    ASSERT_EQ(report.notRestored.size(), 1u);
    EXPECT_EQ(report.notRestored[0].reason, "original damaged");
    EXPECT_EQ(readText(file), "output");
}

TEST(KeptOriginals, AFileWithOtherLinksOrWrittenByAToolIsCopied)
{
    Game game;
    const std::string file = game.file("linked.dds", "shared original");
    const std::string other = (game.tmp / "elsewhere.dds").string();
    // The second name must exist before keep is called, as it is the link count at that moment
    // that forces a copy. With a link, a write through elsewhere.dds would change the kept
    // original too.
    ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);

    KeptOriginals kept(game.data);
    const auto result =
        kept.keep("textures\\linked.dds", file, StreamMD5Hex("shared original"), StreamMD5Hex("x"), false, true);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_FALSE(result.linked);
    // A tool that may write in place never gets a linked original either.
    const std::string single = game.file("single.dds", "single");
    // Leaving out the last argument means no link is allowed, even though this file has a single
    // name. The empty digest after stands for output that is not known yet.
    EXPECT_FALSE(kept.keep("textures\\single.dds", single, StreamMD5Hex("single"), "").linked);
    const std::string stored = kept.runFolder() + "files/textures/linked.dds";
    EXPECT_NE(inodeOf(stored), inodeOf(file));
    EXPECT_EQ(readText(stored), "shared original");
}

TEST(KeptOriginals, ABackupThatCannotBeWrittenIsAnError)
{
    Game game;
    const std::string file = game.file("a.dds", "original");
    KeptOriginals kept(game.data);
    // Something in the run folder's place: nothing can be kept there.
    fs::create_directories(game.data + kBackupsFolderName);
    // runFolder() ends in a slash; cutting it off gives the folder's own name, which a plain file
    // now takes. The run folder must not exist before the first keep for this to work.
    writeText(kept.runFolder().substr(0, kept.runFolder().size() - 1), "in the way");
    const auto result = kept.keep("textures\\a.dds", file, StreamMD5Hex("original"), StreamMD5Hex("x"));
    EXPECT_FALSE(result.ok);
    // The error has to lead the user to the place that failed, so it must contain the run id.
    EXPECT_NE(result.error.find(kept.runId()), std::string::npos) << result.error;
    EXPECT_EQ(readText(file), "original");
}

TEST(KeptOriginals, AnArchiveTakesItsInnerKeysAlong)
{
    Game game;
    TThreadsafeInifile store(game.data + "hashes.ini", itInifile);
    const std::string archive = (game.tmp / "Skyrim/Data/Mod.bsa").string();
    writeText(archive, "archive before");
    KeptOriginals kept(game.data);
    // The fourth argument after the file marks the entry as an archive, which makes the undo clear
    // the keys of its inner files as well.
    const auto result = kept.keep("Mod.bsa", archive, StreamMD5Hex("archive before"), StreamMD5Hex("after"), true);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_TRUE(writeFileAtomically(archive, std::string_view("after")).ok);
    for (const char* key : {"Mod.bsa", "Mod.bsa\\textures\\a.dds", "MOD.BSA\\meshes\\b.nif", "Mod.bsa_1",
             "Mod.bsa2\\c.dds", "Mod.bsa_x", "Other.bsa\\textures\\a.dds"})
        store.WriteString(kHashSection, key, StreamMD5Hex(key));

    const UndoReport report = undoKeptRun(game.data, kept.runId(), &store);
    EXPECT_EQ(report.restored.size(), 1u);
    EXPECT_EQ(readText(archive), "archive before");
    std::vector<std::string> left;
    store.ReadSection(kHashSection, left);
    // Gone are the archive's own key, the keys below it after a backslash in any case of letters
    // (MOD.BSA\meshes\b.nif), and the key with an underscore and a number (Mod.bsa_1). A bare
    // prefix match would be too wide: Mod.bsa2\c.dds and Mod.bsa_x begin with the same text but
    // belong to something else.
    EXPECT_EQ(left, (std::vector<std::string>{"Mod.bsa2\\c.dds", "Mod.bsa_x", "Other.bsa\\textures\\a.dds"}));
}

// A run killed after the packer replaced an archive but before it recorded the digest
// after: the packer's receipt, written before its replace, still lets undo take the
// archive back; an archive changed since (another file in its place) is left alone.
TEST(KeptOriginals, AnArchiveThePackerRecordedIsRestoredWithoutTheDigestAfter)
{
    for (const bool changedSince : {false, true}) {
        SCOPED_TRACE(changedSince ? "changed since" : "as the packer left it");
        Game game;
        const std::string archive = (game.tmp / "Skyrim/Data/Mod.bsa").string();
        writeText(archive, "archive before");
        KeptOriginals kept(game.data);
        // The digest after is empty and is never filled in, which is the state a killed run leaves
        // behind.
        ASSERT_TRUE(kept.keep("Mod.bsa", archive, StreamMD5Hex("archive before"), "", true).ok);
        // The packer: the new archive complete, its receipt, then the replace.
        TempFileBeside packed(archive);
        ASSERT_TRUE(packed.write(std::span<const char>("packed", 6)));
        // The receipt is taken from the open temporary file, so it has to come after the write and
        // before commit. Written later, a kill in between would leave a replaced archive that
        // nothing ties to the run.
        writeText(kept.runFolder() + kPackedReceiptName, packedReceiptLine(packed.fd(), archive));
        ASSERT_TRUE(packed.commit());
        if (changedSince) {
            ASSERT_TRUE(writeFileAtomically(archive, std::string_view("edited")).ok);
        }

        const UndoReport report = undoKeptRun(game.data, kept.runId(), nullptr);
        EXPECT_EQ(report.restored.size(), changedSince ? 0u : 1u);
        EXPECT_EQ(readText(archive), changedSince ? "edited" : "archive before");
    }
}

TEST(KeptOriginals, TheIndexKeepsOddNamesAndIgnoresACutLine)
{
    Game game;
    // The name holds a percent sign and a tab, the index's own separator, so both must survive
    // being written and read back.
    const std::string odd = game.file("100%\ttab.dds", "odd original");
    KeptOriginals kept(game.data);
    keepAndReplace(kept, "textures\\100%\ttab.dds", odd, "new");
    // A key that starts as a comment does is kept too (standalone mode: a file "#x.dds").
    const std::string hash = game.file("#1.dds", "hash original");
    keepAndReplace(kept, "#1.dds", hash, "new");
    // A mesh worker learns the digest after its tool ran: a later line updates it.
    ASSERT_TRUE(kept.recordAfter(odd, StreamMD5Hex("newer")));
    {
        std::ofstream index(kept.runFolder() + "index.tsv", std::ios::app);
        index << "textures\\cut.dds\tAB"; // a kill in the middle of a line
    }
    const auto entries = readKeptIndex(game.data, kept.runId());
    // The later line for odd changes its entry instead of adding a third, and the cut line is
    // dropped without spoiling the ones before it.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].key, "#1.dds");
    EXPECT_EQ(entries[0].path, odd);
    EXPECT_EQ(entries[0].key, "textures\\100%\ttab.dds");
    EXPECT_EQ(entries[0].digestBefore, StreamMD5Hex("odd original"));
    EXPECT_EQ(entries[0].digestAfter, StreamMD5Hex("newer"));
    EXPECT_EQ(entries[0].size, 12);
}

// A key is split at both kinds of slash, and a part that is empty, "." or ".." gets an underscore
// on each side. So \x\.\y has the parts "", "x", "." and "y" and becomes files/__/x/_._/y, with
// nothing left that could climb out of the folder.
TEST(KeptOriginals, StoredPathsStayInsideTheRunFolder)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"textures\\a.dds", "files/textures/a.dds"},
        {"Mod.bsa\\textures\\b.dds", "files/Mod.bsa/textures/b.dds"},
        {"..\\..\\etc\\passwd", "files/_.._/_.._/etc/passwd"},
        {"\\x\\.\\y", "files/__/x/_._/y"},
        {"a/../b", "files/a/_.._/b"},
    };
    for (const auto& [key, expected] : cases)
        EXPECT_EQ(storedPathForKey(key), expected) << key;
    // A run id is a name, never a path.
    TempFolder tmp;
    EXPECT_FALSE(undoKeptRun(tmp.slashed(), "../x", nullptr).found);
    EXPECT_FALSE(undoKeptRun(tmp.slashed(), "..", nullptr).found);
}

TEST(KeptOriginals, TheCapRemovesTheOldestRunsFirstButNeverTheNewest)
{
    Game game;
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        const std::string file = game.file("f" + std::to_string(i) + ".dds", std::string(1000, char('a' + i)));
        KeptOriginals kept(game.data);
        keepAndReplace(kept, "textures\\f" + std::to_string(i) + ".dds", file, "x");
        ids.push_back(kept.runId());
    }
    // Removing the oldest first relies on ids that sort in the order the runs were made, even for
    // runs started moments apart.
    ASSERT_TRUE(ids[0] < ids[1] && ids[1] < ids[2]) << ids[0] << " " << ids[1] << " " << ids[2];

    // Each run holds 1000 bytes. A cap of 3000 is just met and removes nothing; 2500 takes the
    // first run and stops at 2000; 0 takes the second, but the run named in the last argument
    // stays although its 1000 bytes exceed the cap.
    EXPECT_TRUE(applyKeptOriginalsCap(game.data, 3000, ids[2]).empty());
    EXPECT_EQ(applyKeptOriginalsCap(game.data, 2500, ids[2]), std::vector<std::string>{ids[0]});
    EXPECT_EQ(applyKeptOriginalsCap(game.data, 0, ids[2]), std::vector<std::string>{ids[1]});
    const auto runs = listKeptRuns(game.data);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].id, ids[2]);
    EXPECT_FALSE(fs::exists(game.data + kBackupsFolderName + ids[0]));
}

TEST(PreviewCopy, AToolWorksOnACopyThatGoesAway)
{
    Game game;
    const std::string file = game.file("m.nif", "mesh bytes");
    std::string folder;
    {
        // The inner block ends the copy's life, and its destructor removes the folder. The
        // folder's name is saved outside the block so that its absence can be checked afterwards.
        PreviewCopy copy(game.data, file);
        ASSERT_TRUE(copy.valid()) << copy.error();
        folder = copy.folder();
        EXPECT_TRUE(copy.path().starts_with(game.data + kPreviewFolderName));
        EXPECT_EQ(fs::path(copy.path()).filename(), "m.nif");
        writeText(copy.path(), "smaller");
        EXPECT_EQ(readText(file), "mesh bytes");
    }
    EXPECT_FALSE(fs::exists(folder));
    // A source that does not exist gives an invalid copy with an error text, not an exception, so
    // callers must check valid() before using path().
    PreviewCopy missing(game.data, file + ".gone");
    EXPECT_FALSE(missing.valid());
    EXPECT_FALSE(missing.error().empty());
}

} // namespace
} // namespace qrvl
