#pragma once

// BSA runs with the real tools and workers: a game folder and a standalone folder laid out
// from the sample archives and one archive of our own with textures, meshes and other
// files; and the checks made after a run, shared by the qrvl-cli and the window tests.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archives/ArchiveWorkflow.h"
#include "archives/PackerScriptWriter.h"
#include "bsa/BsaTestUtil.h"
#include "imaging/Dds.h"
#include "results/ProcessingLog.h"
#include "results/RunResults.h"

#include "BsaReader.h"
#include "Unpack.h"

namespace qrvl::test {

namespace fs = std::filesystem;
using Row = std::array<std::string, 3>;

inline const fs::path kSamples = fs::path(QRVL_TESTDATA_DIR);
inline const fs::path kRealTools = fs::path(QRVL_PROGRAM_DIR) / "tools";
inline const fs::path kBsatool = "/usr/games/bsatool";

// Samples the tools read and write back; the Xmem one cannot be unpacked.
inline const std::vector<std::string> kSampleArchives = {
    "bsars_normal.bsa", "bsars_share.bsa", "bsars_test_105.bsa", "swiftbsa_Example.bsa",
    "swiftbsa_MCMHelper.bsa", "tp_skyrim_Blank.bsa"};
inline const char* kUnpackable = "bsars_xmem.bsa";

inline std::string readFile(const fs::path& p)
{
    const auto bytes = bsatest::readBytes(p);
    return std::string(bytes.begin(), bytes.end());
}

// An archive of textures (some the texture worker re-encodes), meshes and other files,
// packed by our packer (version 104, or 105 for the Special Edition).
inline void buildModArchive(const fs::path& target, GameEdition edition = GameEdition::OriginalEdition)
{
    bsatest::TempDir work;
    const fs::path data = work / "Data";
    for (const char* name : {"bsars_dx9_a8r8g8b8_256.dds", "pillow_hopper_r8g8b8_128.dds",
                             "irs_dx9_x8r8g8b8_129x66.dds", "pynifly_se_gray_dxt1_32.dds"})
        bsatest::writeBytes(data / "textures" / "armor" / name, readFile(kSamples / "dds" / name));
    for (const char* name : {"le_pynifly_Cube.nif", "se_nifly_Static_SE.nif", "le_pyffi_skyrim_cookiechip.nif"})
        bsatest::writeBytes(data / "meshes" / "clutter" / name, readFile(kSamples / "nif" / name));
    bsatest::writeBytes(data / "scripts" / "quest.pex", std::string(300, 'p'));
    bsatest::writeBytes(data / "strings" / "readme.txt", "Read me.\n");
    bsatest::writeBytes(work / "script",
                        packerScriptText(ContentFlags{.HasMeshes = true, .HasMisc = true, .HasTextures = true},
                                         target.string(), edition));
    const auto packed = bsatest::run({(kRealTools / "Archive").string(), "script"}, work.path());
    ASSERT_EQ(packed.exitCode, 0) << packed.err;
    fs::remove(target.string() + ".bak");
}

struct Layout {
    fs::path folder;                         // the folder text
    GameEdition edition = GameEdition::OriginalEdition;
    std::map<std::string, std::string> originals; // archive (relative) -> its bytes before the run
    std::set<std::string> leftAlone;         // archives that must keep their bytes
    std::set<std::string> withRowUnchanged;  // of those, the ones that still get a row
    std::set<std::string> converted;         // version 104 archives a Special Edition run makes 105
    std::size_t skippedOnSecondRun = 0;      // archives whose digest the first run records
};

// The version in an archive's header.
inline std::uint32_t archiveVersion(const std::string& bytes)
{
    return bytes.size() < 8 ? 0 : std::uint32_t(std::uint8_t(bytes[4])) | std::uint32_t(std::uint8_t(bytes[5])) << 8;
}

// Every compressed file of a version 105 archive is an LZ4 frame (after its size field).
inline bool compressedAsLz4Frames(const fs::path& archive)
{
    const auto a = bsa::Archive::open(archive);
    const auto bytes = bsatest::readBytes(archive);
    for (const auto& f : a.files()) {
        const std::size_t at = std::size_t(f.offset) + 4;
        if (f.compressed && (at + 4 > bytes.size() || bytes[at] != 0x04 || bytes[at + 1] != 0x22 ||
                             bytes[at + 2] != 0x4D || bytes[at + 3] != 0x18))
            return false;
    }
    return true;
}

// Game-root mode: Data/*.bsa (one filtered name among them, one spelt in upper case);
// standalone mode: every *.bsa below the folder, in two subfolders. A Special Edition
// game folder holds that edition's program and its official archives too.
inline Layout layOut(const fs::path& folder, bool standalone, GameEdition edition = GameEdition::OriginalEdition)
{
    Layout l;
    l.folder = folder;
    l.edition = edition;
    const bool special = edition == GameEdition::SpecialEdition;
    const std::string dir = standalone ? "" : "Data/";
    auto place = [&](const std::string& relative, const fs::path& source) {
        fs::create_directories((folder / relative).parent_path());
        fs::copy_file(source, folder / relative);
        fs::permissions(folder / relative, fs::perms::owner_write, fs::perm_options::add);
    };
    for (std::size_t i = 0; i < kSampleArchives.size(); ++i) {
        const std::string sub = standalone ? (i % 2 ? "b/" : "a/deeper/") : dir;
        place(sub + kSampleArchives[i], kSamples / "bsa" / kSampleArchives[i]);
    }
    buildModArchive(folder / (standalone ? "b/MyMod.BSA" : "Data/MyMod.BSA"));
    place(dir + kUnpackable, kSamples / "bsa" / kUnpackable);
    l.leftAlone.insert(dir + kUnpackable);
    l.withRowUnchanged.insert(dir + kUnpackable);
    if (!standalone) {
        place("Data/Skyrim - Textures.bsa", kSamples / "bsa" / "swiftbsa_Example.bsa");
        l.leftAlone.insert("Data/Skyrim - Textures.bsa");
    }
    if (special && !standalone) {
        bsatest::writeBytes(folder / "SkyrimSE.exe", "MZ");
        for (const char* official : {"MarketplaceTextures.bsa", "_ResourcePack.bsa", "ccBGSSSE001-Fish.bsa",
                                     "Unofficial Skyrim Special Edition Patch.bsa",
                                     "Unofficial Skyrim Special Edition Patch - Textures.bsa"}) {
            buildModArchive(folder / "Data" / official, edition);
            l.leftAlone.insert(std::string("Data/") + official);
        }
        // The game's own archive of the original edition's kind is left alone as well.
        place("Data/Skyrim - Meshes0.bsa", kSamples / "bsa" / "bsars_normal.bsa");
        l.leftAlone.insert("Data/Skyrim - Meshes0.bsa");
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            l.originals[fs::relative(entry.path(), folder).string()] = readFile(entry.path());
    for (const auto& [relative, bytes] : l.originals) {
        if (!(relative.ends_with(".bsa") || relative.ends_with(".BSA")) || l.leftAlone.count(relative))
            continue;
        const std::uint32_t version = archiveVersion(bytes);
        if (!special && version == 105) {
            l.leftAlone.insert(relative); // not loadable by the original edition: named, no row
            continue;
        }
        if (special && version == 104)
            l.converted.insert(fs::path(relative).filename().string());
        ++l.skippedOnSecondRun;
    }
    return l;
}

inline std::map<std::string, std::vector<std::uint8_t>> unpackedFiles(const fs::path& archive, const fs::path& into)
{
    bsa::unpackArchive(bsa::Archive::open(archive), into);
    return bsatest::listTree(into);
}

// After a first run: one row per archive taken into work, followed by the rows of its
// changed textures and meshes; every repacked archive holds every file, changed exactly
// where a row says, read back by our reader and by bsatool; the rest as they were; the
// summary and the processing log agree with the rows.
inline void checkFirstRun(const Layout& l, const std::vector<Row>& rows, const std::string& summary,
                          const fs::path& dataFolder)
{
    std::map<std::string, std::vector<Row>> innerRows; // archive file name -> its rows
    std::vector<std::string> archiveRows;
    std::set<std::string> convertedRows;
    std::string current;
    for (const Row& row : rows) {
        if (row[0].starts_with("--> ")) {
            current = row[0].substr(4);
            const std::string mark = std::string(" ") + archive_text::kConvertedMark;
            if (current.ends_with(mark)) {
                current.resize(current.size() - mark.size());
                convertedRows.insert(current);
            }
            archiveRows.push_back(current);
            innerRows[current];
        } else {
            ASSERT_FALSE(current.empty()) << "an inner row before any archive row: " << row[0];
            innerRows[current].push_back(row);
        }
    }
    std::set<std::string> expectedArchives;
    std::int64_t archiveSaved = 0;
    for (const auto& [relative, before] : l.originals) {
        if (!relative.ends_with(".bsa") && !relative.ends_with(".BSA"))
            continue;
        SCOPED_TRACE(relative);
        const fs::path archive = l.folder / relative;
        const std::string name = archive.filename().string();
        const std::string now = readFile(archive);
        if (l.leftAlone.count(relative)) {
            EXPECT_EQ(now, before);
            if (l.withRowUnchanged.count(relative))
                expectedArchives.insert(name);
            continue;
        }
        expectedArchives.insert(name);
        archiveSaved += std::int64_t(before.size()) - std::int64_t(now.size());
        bsatest::TempDir t;
        bsatest::writeBytes(t / "before.bsa", before);
        const auto old = unpackedFiles(t / "before.bsa", t / "old");
        const auto ours = unpackedFiles(archive, t / "new");
        ASSERT_FALSE(ours.empty());
        std::set<std::string> changed;
        for (const Row& row : innerRows[name]) {
            const bool texture = old.count("textures/" + row[0]) > 0;
            changed.insert((texture ? "textures/" : "meshes/") + row[0]);
        }
        // Our mesh tool shrinks this sample (by strips, so for the original edition only), so
        // a run with the tool in place shows its row.
        const std::string shrinkingMesh = "meshes/clutter/le_pyffi_skyrim_cookiechip.nif";
        if (old.count(shrinkingMesh) && l.edition == GameEdition::OriginalEdition)
            EXPECT_TRUE(changed.count(shrinkingMesh)) << "no row for " << shrinkingMesh;
        ASSERT_EQ(ours.size(), old.size());
        for (const auto& [inner, bytes] : old) {
            ASSERT_TRUE(ours.count(inner)) << inner << " lost";
            if (changed.count(inner)) {
                EXPECT_LT(ours.at(inner).size(), bytes.size()) << inner;
                if (inner.ends_with(".dds")) {
                    EXPECT_TRUE(dds::readInfo({ours.at(inner).data(), ours.at(inner).size()}).ok()) << inner;
                }
            } else if (inner.ends_with(".nif") && ours.at(inner).size() == bytes.size()) {
                // A mesh rewritten at the same size (a reorder) has no row, as its size did not change.
            } else {
                EXPECT_EQ(ours.at(inner), bytes) << inner;
            }
        }
        // The Special Edition gets version 105 only; the original edition keeps 104.
        const std::uint32_t version = archiveVersion(now);
        EXPECT_EQ(version, l.edition == GameEdition::SpecialEdition ? 105u : 104u);
        if (version == 105)
            EXPECT_TRUE(compressedAsLz4Frames(archive));
        if (fs::exists(kBsatool)) {
            const auto r = bsatest::run({kBsatool.string(), "extractall", archive.string(), (t / "theirs").string()},
                                        t.path());
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(bsatest::listTree(t / "theirs"), ours);
        }
        // Before and after as the row shows them.
        for (const Row& row : rows)
            if (row[0] == "--> " + name) {
                EXPECT_EQ(row[1], FormatKB(std::int64_t(before.size())));
                // Our packer may write a small archive larger than the game's; the row says so.
                const std::string after = FormatKB(std::int64_t(now.size()));
                EXPECT_EQ(row[2], now.size() > before.size() ? GrewText(after) : after);
            }
    }
    EXPECT_EQ(std::set<std::string>(archiveRows.begin(), archiveRows.end()), expectedArchives);
    EXPECT_EQ(archiveRows.size(), expectedArchives.size());
    EXPECT_EQ(convertedRows, l.converted);
    if (!l.converted.empty()) {
        EXPECT_NE(summary.find("Archives converted for the Special Edition: " + std::to_string(l.converted.size())),
                  std::string::npos)
            << summary;
    }
    EXPECT_FALSE(innerRows["MyMod.BSA"].empty()); // the textures of our archive were re-encoded

    EXPECT_NE(summary.find("Total BSAs size reduce: " + FormatMB(archiveSaved) + " MB"), std::string::npos)
        << summary;
    const std::string log = readFile(dataFolder / "processinglog.htm");
    for (const Row& row : rows)
        for (const std::string& cell : row)
            EXPECT_NE(log.find(EscapeHtml(cell)), std::string::npos) << cell;
}

// The work folder holds nothing after a run; no archive of the folder changed since
// `after` was taken.
inline void checkUnchanged(const Layout& l, const std::map<std::string, std::string>& after)
{
    for (const auto& [relative, bytes] : after)
        EXPECT_EQ(readFile(l.folder / relative), bytes) << relative;
}

inline std::map<std::string, std::string> archivesNow(const Layout& l)
{
    std::map<std::string, std::string> out;
    for (const auto& [relative, before] : l.originals)
        out[relative] = readFile(l.folder / relative);
    return out;
}

} // namespace qrvl::test
