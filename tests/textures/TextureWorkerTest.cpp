#include "textures/TextureWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "DdsFixtures.h"
#include "app/ThreadsafeInifile.h"
#include "backups/KeptOriginals.h"
#include "exclusions/Exclusions.h"
#include "work/FileCommitter.h"
#include "run/FileDispatcher.h"
#include "run/ThreadPool.h"
#include "hashes/Fingerprints.h"
#include "hashes/HashStore.h"
#include "imaging/Dds.h"
#include "results/RunResults.h"
#include "textures/TextureSizes.h"
#include "work/Workers.h"

namespace qrvl {
namespace {

namespace fs = std::filesystem;
using namespace qrvl::testing_dds;

// The span only points into the string, so the string has to outlive it. A temporary lasts to the
// end of the full expression, which is enough for a call such as
// dds::readInfo(bytesOf(readFile(file))).
std::span<const std::uint8_t> bytesOf(const std::string& s)
{
    return { reinterpret_cast<const std::uint8_t*>(s.data()), s.size() };
}

// A game folder in a temporary place, a hash store beside it, and a run over it.
class TextureWorker : public testing::Test {
protected:
    void SetUp() override
    {
        // Process id and test name keep tests apart. The name of a parameterized test holds a
        // slash, as in FileRowTotalsTraceAndDigest/CubeKept, so each row gets its own folder
        // inside a shared one.
        m_root = fs::temp_directory_path()
            / ("qrvl-tex-" + std::to_string(::getpid()) + "-"
                + testing::UnitTest::GetInstance()->current_test_info()->name());
        // A leftover folder with the same name could hold an old hashes.ini, and a digest in it
        // could make a file be skipped.
        fs::remove_all(m_root);
        fs::create_directories(m_root / "Skyrim" / "Data" / "textures");
        // The store is made before the context below takes its address.
        m_store.emplace((m_root / "hashes.ini").string(), itInifile);
        m_context.kind = RunKind::Dds;
        m_context.standalone = false;
        // The closing slash belongs to the folder text; the path's own string would end without
        // it.
        m_context.folderText = (m_root / "Skyrim").string() + "/";
        m_context.hashStore = &*m_store;
        m_context.results = &m_results;
        // The dispatcher may call this from a thread of its own, so lines are added under a lock.
        // The function captures the fixture, so a copy of the context still writes to the same
        // list.
        m_context.trace = [this](std::string_view line) {
            std::lock_guard lock(m_traceMutex);
            m_trace.emplace_back(line);
        };
        m_results.resetForRun(GridId::Dds);
    }
    void TearDown() override
    {
        // The store goes first, so that whatever it may write on closing still finds its folder.
        m_store.reset();
        fs::remove_all(m_root);
    }

    fs::path texturePath(const std::string& relative) const
    {
        return m_root / "Skyrim" / "Data" / "textures" / relative;
    }

    // Returns the trace of this one job, as the list is cleared first. The two strings are named
    // locals, so they live until the worker returns, whether or not the job copies them. The empty
    // archive name stands for a loose file.
    std::vector<std::string> run(const fs::path& file)
    {
        m_trace.clear();
        const std::string fileName = file.string();
        const std::string archive;
        OptimizeTexture(WorkerJob { m_context, fileName, archive, GridId::Dds, m_imageLock, nullptr });
        return m_trace;
    }

    // One run of file on four idle slots with these hooks, its original kept or not; the
    // slots still in use afterwards.
    int runOnFourSlots(const fs::path& file, KeptOriginals* kept, TextureRewriteHooks hooks)
    {
        m_context.keptOriginals = kept;
        setTextureRewriteHooks(std::move(hooks));
        TThreadQueue queue;
        queue.setGate(4);
        const std::string fileName = file.string(), archive;
        OptimizeTexture(WorkerJob { m_context, fileName, archive, GridId::Dds, m_imageLock, &queue.Gate() });
        setTextureRewriteHooks({});
        m_context.keptOriginals = nullptr;
        return queue.Gate().inUse();
    }

    std::string storedDigest(const fs::path& file)
    {
        // NOHASH is the default handed to the store, so getting it back means that no digest is
        // recorded under the file's key.
        return m_store->ReadString("MD5", HashKeyFor(m_context, file.string(), ""), "NOHASH");
    }

    fs::path m_root;
    // Optional, so that it can be made once the folder is known and destroyed before the folder is
    // removed.
    std::optional<TThreadsafeInifile> m_store;
    RunResults m_results;
    RunContext m_context;
    std::mutex m_imageLock;
    std::mutex m_traceMutex;
    std::vector<std::string> m_trace;
};

// One row of the decision table. The trace expected from the first run is decisionLines followed
// by "Processed". An empty target means that the bytes stay as they are, though the file still
// gets a digest.
struct OutcomeCase {
    // Becomes the end of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    const char* file; // below Data/textures/
    TextureDesc desc;
    bool msnOption;
    const char* target; // "" for no re-encoding
    std::vector<std::string> decisionLines;
};

// GoogleTest uses this to print a row by its name; without it a failure would show the row as raw
// bytes.
std::ostream& operator<<(std::ostream& os, const OutcomeCase& c) { return os << c.name; }

class Outcomes : public TextureWorker, public testing::WithParamInterface<OutcomeCase> { };

// Every row of the decision table over a real file: what is written, the row, the totals,
// the trace, the digest; and a second run skips the file.
TEST_P(Outcomes, FileRowTotalsTraceAndDigest)
{
    const OutcomeCase& c = GetParam();
    m_context.modelSpaceNormals = c.msnOption;
    const fs::path file = texturePath(c.file);
    const std::string original = makeDds(c.desc);
    writeFile(file, original);

    std::vector<std::string> expectedTrace = c.decisionLines;
    expectedTrace.push_back("Processed");
    EXPECT_EQ(run(file), expectedTrace);

    const std::string now = readFile(file);
    // The digest has to be that of the file as it is now. One taken before the re-encoding would
    // not match the new bytes, and the next run would encode them once more.
    EXPECT_EQ(storedDigest(file), StreamMD5Hex(now));
    const std::int64_t before = std::int64_t(original.size());
    // A kept file adds nothing to the totals and gets no row, so both speak of re-encoded files
    // alone.
    if (std::string_view(c.target).empty()) {
        EXPECT_EQ(now, original);
        EXPECT_EQ(m_results.total(Total::BytesBefore), 0);
        EXPECT_EQ(m_results.total(Total::BytesAfter), 0);
        EXPECT_EQ(m_results.resultRowCount(GridId::Dds), 0);
    } else {
        auto loaded = dds::load(bytesOf(now));
        ASSERT_TRUE(loaded.ok()) << loaded.error().message;
        const dds::Texture& t = loaded.value();
        EXPECT_EQ(dds::formatName(t.format), c.target);
        EXPECT_TRUE(IsPowerOfTwo(t.width) && IsPowerOfTwo(t.height));
        EXPECT_EQ(t.mipCount, dds::fullMipCount(t.width, t.height));
        EXPECT_EQ(m_results.total(Total::BytesBefore), before);
        EXPECT_EQ(m_results.total(Total::BytesAfter), std::int64_t(now.size()));
        ASSERT_EQ(m_results.resultRowCount(GridId::Dds), 1);
        // Rows count from 1, so this is the only row there is.
        const ResultRow row = m_results.row(GridId::Dds, 1);
        EXPECT_EQ(row.name, c.file);
        // The source format is read from the bytes held in memory, because the file on disk has
        // been replaced by now.
        const std::string sourceName(dds::formatName(dds::load(bytesOf(original)).value().format));
        EXPECT_EQ(row.before, "[" + sourceName + "] " + FormatKB(before));
        EXPECT_EQ(row.after, "[" + std::string(c.target) + "] " + FormatKB(std::int64_t(now.size())));
    }

    // The digest ends the job early: neither the decision lines nor "Processed" appear again.
    EXPECT_EQ(run(file), std::vector<std::string> { "Hash found, file skipped" });
    EXPECT_EQ(readFile(file), now);
}

// These lines name a rule that matched, not the outcome. The opaque DXT5 in sky/ traces "Forced
// DXT5" and keeps its bytes, and j_msn.dds traces "Forced R5G6B5" and becomes DXT1.
const std::string kFR = "Forced R5G6B5";
const std::string kFD = "Forced DXT5";

INSTANTIATE_TEST_SUITE_P(DecisionRows, Outcomes,
    testing::Values(
        OutcomeCase { "MsnOptionOff", "face_msn.dds", { Layout::R8G8B8 }, false, "", {} },
        OutcomeCase { "OpaqueMsnTo565", "face_msn.dds", { Layout::A8R8G8B8 }, true, "R5G6B5", {} },
        OutcomeCase { "OpaqueArgbToDxt1", "a.dds", { Layout::A8R8G8B8 }, false, "DXT1", {} },
        OutcomeCase { "OpaqueArgbInEffectsToDxt1", "effects/a.dds", { Layout::A8R8G8B8 }, false, "DXT1", {} },
        OutcomeCase { "XrgbToDxt1", "b.dds", { Layout::X8R8G8B8, 8, 8, 0 }, false, "DXT1", {} },
        OutcomeCase { "AlphaMsnKept", "face_msn.dds", { Layout::A8R8G8B8, 8, 8, 0 }, true, "", { kFR } },
        OutcomeCase { "Alpha254ToDxt5", "a.dds", { Layout::A8R8G8B8, 8, 8, 254 }, false, "DXT5", {} },
        OutcomeCase { "RgbMsnTo565", "face_msn.dds", { Layout::R8G8B8 }, true, "R5G6B5", { kFR } },
        OutcomeCase { "RgbSkyToDxt5", "sky/cloud.dds", { Layout::R8G8B8 }, false, "DXT5", { kFD } },
        OutcomeCase { "RgbEffectsToDxt5", "effects/fire.dds", { Layout::R8G8B8 }, false, "DXT5", { kFD } },
        OutcomeCase { "RgbEffectsGlowToDxt1", "effects/fire_g.dds", { Layout::R8G8B8 }, false, "DXT1", {} },
        OutcomeCase { "RgbToDxt1", "c.dds", { Layout::R8G8B8, 1000, 600 }, false, "DXT1", {} },
        OutcomeCase { "R565MsnKept", "face_msn.dds", { Layout::R5G6B5 }, true, "", { kFR } },
        OutcomeCase { "R565ToDxt5", "d.dds", { Layout::R5G6B5 }, false, "DXT5", {} },
        OutcomeCase { "X1555ToDxt5", "e.dds", { Layout::X1R5G5B5 }, false, "DXT5", {} },
        OutcomeCase { "Dxt5AlphaKept", "f.dds", { Layout::DXT5, 8, 8, 200 }, false, "", {} },
        OutcomeCase { "Dxt3AlphaKept", "g.dds", { Layout::DXT3, 8, 8, 0 }, false, "", {} },
        OutcomeCase { "OpaqueDxt5SkyKept", "sky/h.dds", { Layout::DXT5 }, false, "", { kFD } },
        OutcomeCase { "OpaqueDxt3MsnEffectsKept", "effects/h_msn.dds", { Layout::DXT3 }, true, "", { kFR, kFD } },
        OutcomeCase { "OpaqueDxt5ToDxt1", "i.dds", { Layout::DXT5 }, false, "DXT1", {} },
        OutcomeCase { "OpaqueDxt3ToDxt1", "j.dds", { Layout::DXT3 }, false, "DXT1", {} },
        OutcomeCase { "OpaqueDxt5MsnToDxt1", "j_msn.dds", { Layout::DXT5 }, true, "DXT1", { kFR } },
        OutcomeCase { "Dxt1Kept", "sky/k.dds", { Layout::DXT1 }, false, "", {} },
        OutcomeCase { "OtherFormatKept", "l.dds", { Layout::A1R5G5B5 }, false, "", {} },
        OutcomeCase { "CubeKept", "m.dds", { Layout::A8R8G8B8, 8, 8, 255, Shape::Cube }, false, "", {} },
        OutcomeCase { "VolumeKept", "n.dds", { Layout::R8G8B8, 8, 8, 255, Shape::Volume }, false, "", {} }),
    [](const testing::TestParamInfo<OutcomeCase>& p) { return std::string(p.param.name); });

// An opaque DXT5 texture with its whole chain, each level with detail of its own, becomes
// DXT1 in a run with every level's colours exactly as they were (its blocks copied, none
// encoded again); the second run skips it.
TEST_F(TextureWorker, OpaqueDxt5WithItsChainBecomesDxt1WithEveryLevelsColours)
{
    std::string picture = makeDds({ Layout::A8R8G8B8, 64, 32 });
    for (std::size_t i = 128; i < picture.size(); ++i)
        if ((i - 128) % 4 != 3) // alpha stays 255
            picture[i] = char(i * 2654435761u >> 13);
    const auto encoder = dds::initEncoder();
    ASSERT_TRUE(encoder);
    const auto dxt5 = dds::reencode(*encoder, bytesOf(picture), 64, 32, dds::Target::DXT5);
    ASSERT_TRUE(dxt5) << dxt5.error().message;
    const auto levels = [](const std::string& file) {
        std::vector<std::vector<std::uint8_t>> out;
        const auto loaded = dds::load(bytesOf(file));
        EXPECT_TRUE(loaded);
        if (loaded)
            for (const dds::Image& image : loaded.value().images)
                out.push_back(dds::convertImage(image, dds::PixelFormat::A8R8G8B8).value().pixels);
        return out;
    };
    const auto want = levels(dxt5.value());
    ASSERT_EQ(want.size(), 7u);

    const fs::path file = texturePath("opaque.dds");
    writeFile(file, dxt5.value());
    EXPECT_EQ(run(file), std::vector<std::string> { "Processed" });
    const std::string now = readFile(file);
    EXPECT_EQ(now.substr(84, 4), "DXT1");
    EXPECT_TRUE(levels(now) == want);
    EXPECT_EQ(storedDigest(file), StreamMD5Hex(now));
    EXPECT_EQ(run(file), std::vector<std::string> { "Hash found, file skipped" });
}

std::uint32_t u32At(const std::string& s, std::size_t at)
{
    std::uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// The shared sample textures and a few made ones, in each edition: BC7 only in the
// Special Edition, where the original edition writes DXT5 (and for "*_n.dds" maps), with a
// correct DX10 header and the full chain; a BC7 texture without mips gets its chain with
// its top level's bytes kept; the Special Edition with UseBC7 off writes DXT5; the second
// run skips every file.
TEST_F(TextureWorker, EditionsDecideBc7OverTheFixtures)
{
    std::map<std::string, std::string> sources;
    for (const auto& entry : fs::directory_iterator(fs::path(QRVL_TESTDATA_DIR) / "dds"))
        if (entry.path().extension() == ".dds")
            sources[entry.path().filename().string()] = readFile(entry.path());
    sources["armor_n.dds"] = makeDds({ Layout::R8G8B8, 16, 16 });
    sources["alpha.dds"] = makeDds({ Layout::A8R8G8B8, 16, 8, 40 });
    // The sample BC7 texture's top level alone, as some mods ship them.
    const std::string bc7 = sources.at("irs_dx10_bc7_129x66.dds");
    const std::size_t topBytes = std::size_t((129 + 3) / 4) * ((66 + 3) / 4) * 16;
    std::string bc7Top = bc7.substr(0, 148 + topBytes);
    bc7Top[28] = 1, bc7Top[29] = bc7Top[30] = bc7Top[31] = 0;
    sources["nomips_bc7.dds"] = bc7Top;

    struct Edition {
        GameEdition edition;
        bool useBC7;
    };
    std::map<std::string, std::string> original; // format each file has after an original-edition run
    for (const Edition e : { Edition { GameEdition::OriginalEdition, true }, Edition { GameEdition::SpecialEdition, true },
             Edition { GameEdition::SpecialEdition, false } }) {
        SCOPED_TRACE(std::string(editionName(e.edition)) + (e.useBC7 ? "" : ", UseBC7 off"));
        m_context.edition = e.edition;
        m_context.useBC7 = e.useBC7;
        m_store->EraseSection("MD5");
        for (const auto& [name, bytes] : sources) {
            SCOPED_TRACE(name);
            const fs::path file = texturePath(name);
            writeFile(file, bytes);
            run(file);
            const std::string now = readFile(file);
            auto before = dds::load(bytesOf(bytes));
            auto after = dds::load(bytesOf(now));
            if (!before.ok() || !after.ok()) {
                EXPECT_EQ(now, bytes);
                continue;
            }
            const std::string from(dds::formatName(before.value().format)), to(dds::formatName(after.value().format));
            const bool wasDxt5 = e.edition == GameEdition::OriginalEdition || !e.useBC7
                ? to == "DXT5" && from != "DXT5"
                : original[name] == "DXT5" && from != "DXT5";
            if (e.edition == GameEdition::OriginalEdition)
                original[name] = to;
            const bool bc7Expected = e.edition == GameEdition::SpecialEdition && e.useBC7
                && (wasDxt5 || (name == "armor_n.dds") || name == "nomips_bc7.dds");
            if (from != "BC7")
                EXPECT_EQ(to == "BC7", bc7Expected) << from << " became " << to;
            else if (!bc7Expected)
                EXPECT_EQ(now, bytes) << "a BC7 texture is left alone";
            if (!e.useBC7 && e.edition == GameEdition::SpecialEdition)
                EXPECT_EQ(to, original[name]) << "UseBC7 off: as in the original edition";
            if (!bc7Expected)
                continue;
            const dds::Texture& t = after.value();
            EXPECT_EQ(u32At(now, 84), 0x30315844u); // "DX10"
            EXPECT_EQ(u32At(now, 128), 98u); // DXGI_FORMAT_BC7_UNORM
            EXPECT_EQ(u32At(now, 132), 3u); // 2D
            EXPECT_EQ(u32At(now, 140), 1u); // one texture
            EXPECT_EQ(t.mipCount, dds::fullMipCount(t.width, t.height));
            EXPECT_TRUE(t.tolerated.empty());
            if (name == "nomips_bc7.dds") {
                EXPECT_EQ(t.width, 129u);
                EXPECT_EQ(t.height, 66u);
                EXPECT_EQ(now.substr(148, topBytes), bc7.substr(148, topBytes)) << "top level kept byte for byte";
            } else {
                EXPECT_TRUE(IsPowerOfTwo(t.width) && IsPowerOfTwo(t.height));
            }
        }
        for (const auto& [name, bytes] : sources) {
            const fs::path file = texturePath(name);
            const std::string now = readFile(file);
            const std::vector<std::string> trace = run(file);
            if (storedDigest(file) != "NOHASH")
                EXPECT_EQ(trace, std::vector<std::string> { "Hash found, file skipped" }) << name;
            EXPECT_EQ(readFile(file), now) << name;
        }
    }
    // Something of each kind was there to decide.
    EXPECT_EQ(original["armor_n.dds"], "DXT1");
    EXPECT_EQ(original["alpha.dds"], "DXT5");
    EXPECT_EQ(original["nomips_bc7.dds"], "BC7");
}

TEST_F(TextureWorker, ResizesToPowersOfTwoBelow)
{
    const fs::path file = texturePath("wide.dds");
    writeFile(file, makeDds({ Layout::R8G8B8, 1000, 600 }));
    run(file);
    auto loaded = dds::readInfo(bytesOf(readFile(file)));
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded.value().width, 512u);
    EXPECT_EQ(loaded.value().height, 512u);
    // 512 halved nine times gives 1, which makes ten levels.
    EXPECT_EQ(loaded.value().mipCount, 10u);

    const fs::path kept = texturePath("kept.dds");
    writeFile(kept, makeDds({ Layout::R8G8B8, 64, 16 }));
    run(kept);
    loaded = dds::readInfo(bytesOf(readFile(kept)));
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded.value().width, 64u);
    EXPECT_EQ(loaded.value().height, 16u);
    // Both sides are powers of two already and stay. The longer one sets the number of levels: 64,
    // 32, 16, 8, 4, 2, 1.
    EXPECT_EQ(loaded.value().mipCount, 7u);
}

TEST_F(TextureWorker, NotATextureIsRejectedOnEveryRun)
{
    const fs::path file = texturePath("readme.dds");
    writeFile(file, "This is not a texture.\n");
    // The second pass must give the same line as the first. A digest stored by the first would
    // turn it into "Hash found, file skipped".
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(run(file), std::vector<std::string> { "Not a texture" });
        EXPECT_EQ(storedDigest(file), "NOHASH");
    }
    EXPECT_EQ(readFile(file), "This is not a texture.\n");
}

TEST_F(TextureWorker, ExcludedFileIsNotReadNorRecorded)
{
    const fs::path file = texturePath("a.dds");
    const std::string original = makeDds({ Layout::R8G8B8 });
    writeFile(file, original);
    std::vector<std::string> asked;
    // The check gets the full path of the file and is asked once per job.
    m_context.isTextureExcluded = [&](const std::string& name) {
        asked.push_back(name);
        return true;
    };
    // The worker itself adds no line for an excluded file.
    EXPECT_TRUE(run(file).empty());
    EXPECT_EQ(asked, std::vector<std::string> { file.string() });
    EXPECT_EQ(storedDigest(file), "NOHASH");
    EXPECT_EQ(readFile(file), original);
}

// Files the worker cannot handle: each keeps its content, gets no digest and no row, and
// is named with the reader's or writer's reason, so the next run tries it again.
TEST_F(TextureWorker, FilesItCannotHandleAreNamedAndLeftUndigested)
{
    std::string truncated = makeDds({ Layout::A8R8G8B8, 64, 64 });
    // 128 bytes of header and 64 * 64 * 4 bytes of pixels make 16512. Half of that still holds the
    // whole header, so the file is recognized and only its pixels fall short.
    truncated.resize(truncated.size() / 2);
    std::string oversized = makeDds({ Layout::DXT1, 4, 4 });
    // Bytes 16 to 19 hold the width, lowest byte first, so a 1 in the third of them means 1 << 16.
    oversized[16] = 0; // width 65536
    oversized[17] = 0;
    oversized[18] = 1;
    std::string badHeader = makeDds({ Layout::DXT1, 4, 4 });
    // The size field follows the four-byte mark at the start of the file, and 124 is the size a
    // DDS header has.
    badHeader[4] = 7; // header size 7
    // 128 bytes up to the end of the header and one 8-byte DXT1 block make the 136 in the expected
    // message; the 3 MiB after them belong to nothing the header declares.
    std::string padded = makeDds({ Layout::DXT1, 4, 4 }) + std::string(3 << 20, 'x');
    struct Case {
        const char* file;
        std::string content;
        bool readOnly;
        // Part of the message only; it is looked for both in the trace line and in the failure
        // list.
        std::string reason;
    };
    const std::vector<Case> cases = {
        { "truncated.dds", truncated, false, "truncated data" },
        { "oversized.dds", oversized, false, "larger than 16384" },
        { "badheader.dds", badHeader, false, "bad DDS header size 7" },
        { "padded.dds", padded, false, "its header declares 136 bytes" },
        { "locked.dds", makeDds({ Layout::A8R8G8B8, 16, 16 }), true, "read-only" },
        { "vanished.dds", "", false, "No such file or directory" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The failure list has to start empty for each case, since two attempts are expected to
        // leave exactly two entries.
        m_results.resetForRun(GridId::Dds);
        const fs::path file = texturePath(c.file);
        // Empty content means that the file is never written, which is how vanished.dds comes
        // about.
        if (!c.content.empty())
            writeFile(file, c.content);
        // The locked texture is sound, and as opaque A8R8G8B8 it would go to DXT1, so the missing
        // write permission is what makes it fail. The permission is taken away after the content
        // is written.
        if (c.readOnly)
            fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const std::vector<std::string> trace = run(file);
            ASSERT_FALSE(trace.empty());
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix.
            EXPECT_EQ(trace.back().rfind("Failed: ", 0), 0u) << trace.back();
            EXPECT_NE(trace.back().find(c.reason), std::string::npos) << trace.back();
        }
        const std::vector<FailedFile> failed = m_results.failedFiles();
        ASSERT_EQ(failed.size(), 2u);
        EXPECT_EQ(failed[0].path, file.string());
        EXPECT_NE(failed[0].reason.find(c.reason), std::string::npos) << failed[0].reason;
        EXPECT_EQ(storedDigest(file), "NOHASH");
        EXPECT_EQ(m_results.resultRowCount(GridId::Dds), 0);
        // The totals are compared with each other, not with 0: a failed file may be counted as
        // long as it shows no saving.
        EXPECT_EQ(m_results.total(Total::BytesBefore), m_results.total(Total::BytesAfter));
        if (!c.content.empty())
            EXPECT_EQ(readFile(file), c.content);
    }
}

// The size limit of each build, at its edges: 4 GiB is read by the 64-bit program; the
// 32-bit one refuses, before reading, any file one of its buffers cannot hold (from 2 GiB on),
// and says so. The header declares a cube map of 6 GiB, so only the limit decides.
TEST_F(TextureWorker, EachBuildRefusesATextureItCannotHoldBeforeReadingIt)
{
    std::string head = makeDds({ Layout::A8R8G8B8, 4, 4, 255, Shape::Cube });
    head.resize(128);
    for (const int at : { 12, 16 }) { // height, width: 16384
        head[at] = 0;
        head[at + 1] = 0x40;
    }
    const bool wide = sizeof(std::size_t) >= 8;
    const std::uint64_t limit = wide ? std::uint64_t(4) << 30 : (std::uint64_t(1) << 31) - 1;
    const std::string refusal = "more than the " + std::to_string(limit) + " bytes a texture may have"
        + (wide ? "" : " in the 32-bit program");
    const std::uint64_t sizes[] = { std::uint64_t(1) << 30, (std::uint64_t(1) << 31) - 1, std::uint64_t(1) << 31,
        (std::uint64_t(4) << 30) - 1, std::uint64_t(4) << 30, (std::uint64_t(4) << 30) + 1 };
    for (const std::uint64_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string refused = TextureSizeRefusal(bytesOf(head), size);
        if (size <= limit) {
            EXPECT_EQ(refused, "");
            continue;
        }
        EXPECT_EQ(refused, "the file has " + std::to_string(size) + " bytes, " + refusal);
        // Through the worker, as a sparse file: named with that reason, left as it is.
        m_results.resetForRun(GridId::Dds);
        const fs::path file = texturePath("huge.dds");
        writeFile(file, head);
        fs::resize_file(file, size);
        run(file);
        ASSERT_EQ(m_results.failedFiles().size(), 1u);
        EXPECT_EQ(m_results.failedFiles()[0].reason, refused);
        EXPECT_EQ(fs::file_size(file), size);
        EXPECT_EQ(storedDigest(file), "NOHASH");
        fs::remove(file);
    }
}

TEST_F(TextureWorker, FailedFileInAnArchiveIsNamedByTheArchive)
{
    m_context.kind = RunKind::Bsa;
    const fs::path unpacked = m_root / "BSA" / "Data" / "textures" / "sky" / "c.dds";
    writeFile(unpacked, "DDS short");
    const std::string name = unpacked.string(), archive = "MyMod.bsa";
    OptimizeTexture(WorkerJob { m_context, name, archive, GridId::Bsa, m_imageLock, nullptr });
    ASSERT_EQ(m_results.failedFiles().size(), 1u);
    EXPECT_EQ(m_results.failedFiles()[0].path, "MyMod.bsa/textures/sky/c.dds");
}

TEST_F(TextureWorker, LinkedTextureIsRewrittenWhereItLives)
{
    const fs::path stored = m_root / "store" / "a.dds";
    writeFile(stored, makeDds({ Layout::R8G8B8, 16, 16 }));
    const fs::path link = texturePath("linked.dds");
    // Creating a link makes no folders; the textures folder is there from SetUp.
    fs::create_symlink(stored, link);
    EXPECT_EQ(run(link), std::vector<std::string> { "Processed" });
    // Putting a new file in the link's place would leave a plain file here and the old bytes in
    // the store folder. The link has to stay and its target has to change.
    EXPECT_TRUE(fs::is_symlink(link));
    const std::string now = readFile(stored);
    auto loaded = dds::readInfo(bytesOf(now));
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(dds::formatName(loaded.value().format), "DXT1");
    // The row names the file where it really lives too.
    EXPECT_EQ(m_results.row(GridId::Dds, 1).name, "linked.dds -> " + fs::canonical(stored).string());
    // The digest is looked up by the path of the link, while its value comes from the bytes of the
    // target.
    EXPECT_EQ(storedDigest(link), StreamMD5Hex(now));
}

TEST_F(TextureWorker, ChangedFileIsProcessedAgain)
{
    const fs::path file = texturePath("kept_dxt1.dds");
    std::string data = makeDds({ Layout::DXT1 });
    writeFile(file, data);
    run(file);
    const std::string first = storedDigest(file);
    // One flipped bit keeps the size and the format, and still has to give another digest.
    data.back() ^= 1;
    writeFile(file, data);
    EXPECT_EQ(run(file), std::vector<std::string> { "Processed" });
    EXPECT_NE(storedDigest(file), first);
    EXPECT_EQ(storedDigest(file), StreamMD5Hex(data));
}

// A byte changed in place while the file was encoded, its size and times kept as they
// were, is found both in a small file (compared byte for byte, in one piece of the read or
// in several) and in a large one (whose bytes were freed once decoded, so compared by the
// fingerprints of its pieces: the first byte, one inside, the last byte of the short last
// piece); untouched, all are rewritten.
TEST_F(TextureWorker, ASameSizedChangeDuringTheEncodingIsFoundInSmallAndLargeFiles)
{
    enum class Change { None, First, Middle, Last };
    for (const std::uint32_t side : { 64u, 300u, 2048u }) { // 300: not a whole number of pieces; 2048: 16 MiB of pixels
        for (const Change change : { Change::None, Change::First, Change::Middle, Change::Last }) {
            SCOPED_TRACE(std::to_string(side) + ", change " + std::to_string(int(change)));
            m_results.resetForRun(GridId::Dds);
            const fs::path file = texturePath("same_size_" + std::to_string(side) + std::to_string(int(change)) + ".dds");
            const std::string data = makeDds({ Layout::A8R8G8B8, side, side });
            writeFile(file, data);
            setTextureRewriteHooks({ [&](const std::string& name) {
                if (change == Change::None)
                    return;
                struct stat st {};
                ASSERT_EQ(::stat(name.c_str(), &st), 0);
                std::string edited = data;
                edited[change == Change::First ? 0 : change == Change::Last ? edited.size() - 1 : edited.size() / 2] ^= 1;
                writeFile(name, edited);
                const struct timespec times[2] = { st.st_atim, st.st_mtim };
                ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
            } });
            run(file);
            setTextureRewriteHooks({});
            const std::vector<FailedFile> failed = m_results.failedFiles();
            ASSERT_EQ(failed.size(), change != Change::None ? 1u : 0u);
            if (change != Change::None) {
                EXPECT_NE(failed[0].reason.find("changed while it was being optimized"), std::string::npos);
                EXPECT_EQ(storedDigest(file), "NOHASH");
            } else {
                EXPECT_EQ(m_results.resultRowCount(GridId::Dds), 1);
                EXPECT_EQ(storedDigest(file), StreamMD5Hex(readFile(file)));
            }
        }
    }
}

// A large texture (its bytes freed once decoded, its digest taken beside the work when
// slots are idle) gives the same file and the same recorded digest with idle slots to
// share as alone, put in place by the committer or replaced with its original kept (whose
// digest is that of the bytes read); every slot lent is given back.
TEST_F(TextureWorker, ALargeTextureOnSeveralSlotsIsWrittenAndRecordedAsAlone)
{
    std::string original = makeDds({ Layout::A8R8G8B8, 2048, 2048, 128 }); // 16 MiB of pixels
    for (std::size_t i = 128; i < original.size(); i += 7)
        original[i] = char(i * 2654435761u >> 13);
    const auto once = [&](int slots, bool keep) {
        SCOPED_TRACE(std::to_string(slots) + " slots" + (keep ? ", kept" : ""));
        const fs::path file = texturePath("large.dds");
        writeFile(file, original);
        m_store->EraseSection("MD5");
        TThreadQueue queue;
        queue.setGate(std::max(slots, 1));
        KeptOriginals kept((m_root / ("kept" + std::to_string(slots))).string() + "/");
        m_context.keptOriginals = keep ? &kept : nullptr;
        {
            FileCommitter commits;
            const std::string fileName = file.string(), archive;
            OptimizeTexture(WorkerJob { m_context, fileName, archive, GridId::Dds, m_imageLock,
                slots > 0 ? &queue.Gate() : nullptr, keep ? nullptr : &commits });
        }
        m_context.keptOriginals = nullptr;
        EXPECT_EQ(queue.Gate().inUse(), 0);
        EXPECT_TRUE(m_results.failedFiles().empty());
        const std::string now = readFile(file);
        EXPECT_EQ(storedDigest(file), StreamMD5Hex(now));
        if (keep) {
            const auto index = readKeptIndex((m_root / ("kept" + std::to_string(slots))).string() + "/", kept.runId());
            EXPECT_EQ(index.size(), 1u);
            if (!index.empty())
                EXPECT_EQ(index[0].digestBefore, StreamMD5Hex(original));
        }
        return now;
    };
    const std::string alone = once(0, false);
    EXPECT_NE(alone, original);
    for (const int slots : { 1, 4 })
        for (const bool keep : { false, true })
            EXPECT_TRUE(once(slots, keep) == alone);
}

// A large file cut short after its header was read (inside a piece, near the end, to its
// header alone), read on idle slots with or without its digest taken beside (when its
// original is kept), is named as failed and kept as it now is; no original is kept and
// every slot comes back.
TEST_F(TextureWorker, ALargeFileCutShortWhileReadIsNamed)
{
    const std::string original = makeDds({ Layout::A8R8G8B8, 2048, 4096, 128 }); // 32 MiB of pixels
    for (const std::uintmax_t cut : { std::uintmax_t(20) << 20, std::uintmax_t(original.size() - 1), std::uintmax_t(128) }) {
        for (const bool keep : { true, false }) {
            SCOPED_TRACE(std::to_string(cut) + (keep ? ", kept" : ""));
            m_results.resetForRun(GridId::Dds);
            const fs::path file = texturePath("cut.dds");
            writeFile(file, original);
            const std::string data = (m_root / ("kept" + std::to_string(cut) + (keep ? "k" : ""))).string() + "/";
            KeptOriginals kept(data);
            EXPECT_EQ(runOnFourSlots(file, keep ? &kept : nullptr,
                          { {}, {}, [cut](const std::string& name) { fs::resize_file(name, cut); } }),
                0);
            EXPECT_EQ(m_results.failedFiles().size(), 1u);
            EXPECT_EQ(fs::file_size(file), cut);
            EXPECT_EQ(storedDigest(file), "NOHASH");
            EXPECT_TRUE(readKeptIndex(data, kept.runId()).empty());
        }
    }
}

// An I/O error in a piece of a large file read side by side (the first, one inside, the
// last), with or without its digest taken beside, names the file with the error and leaves
// it as it was: no digest, no original kept, every slot back.
TEST_F(TextureWorker, AReadErrorInALargeFileIsNamedAndLeavesIt)
{
    const std::string original = makeDds({ Layout::A8R8G8B8, 2048, 4096, 128 }); // 32 MiB of pixels
    for (const std::uint64_t inPiece : { std::uint64_t(1) << 20, std::uint64_t(17) << 20, std::uint64_t(original.size() - 1) }) {
        for (const bool keep : { true, false }) {
            SCOPED_TRACE(std::to_string(inPiece) + (keep ? ", kept" : ""));
            m_results.resetForRun(GridId::Dds);
            const fs::path file = texturePath("unreadable.dds");
            writeFile(file, original);
            const std::string data = (m_root / ("kept_io" + std::to_string(inPiece) + (keep ? "k" : ""))).string() + "/";
            KeptOriginals kept(data);
            std::atomic<int> failed { 0 };
            TextureRewriteHooks hooks;
            hooks.readError = [&](std::uint64_t offset) {
                if (offset > inPiece || inPiece - offset >= (std::uint64_t(4) << 20))
                    return 0;
                ++failed;
                return EIO;
            };
            const int inUse = runOnFourSlots(file, keep ? &kept : nullptr, hooks);
            EXPECT_EQ(failed.load(), 1);
            EXPECT_EQ(inUse, 0);
            const std::vector<FailedFile> failures = m_results.failedFiles();
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_NE(failures[0].reason.find(std::strerror(EIO)), std::string::npos) << failures[0].reason;
            EXPECT_TRUE(readFile(file) == original);
            EXPECT_EQ(storedDigest(file), "NOHASH");
            EXPECT_TRUE(readKeptIndex(data, kept.runId()).empty());
        }
    }
}

// A failure on the way from the encoding to the replace, caught or thrown (a digest of
// the new content that fails as the encoder streams it, memory that runs out, a writer or
// a check that throws), alone or on idle slots on the way to the committer, names the file
// with its reason and leaves it as it was: no digest, no row, the same size before and
// after (the totals never count it as saved), no temporary file, every slot back.
TEST_F(TextureWorker, AFailureWhileRewritingNamesTheFileAndLeavesIt)
{
    struct Seen {
        std::atomic<int> throws { 0 };
        std::atomic<int> filesBeside { 0 }; // in the file's folder, itself included, at the throw
    };
    const auto failDigest = [](Seen& seen) {
        TextureRewriteHooks hooks;
        hooks.digestPart = [&seen, parts = std::make_shared<std::atomic<int>>(0)](std::string_view) {
            if (++*parts == 2) {
                ++seen.throws;
                throw std::runtime_error("MD5 digest failed");
            }
        };
        return hooks;
    };
    // Before the last check against the disk, when the new content is all encoded (and
    // written to its temporary file on the committer's path).
    const auto beforeCheck = [](auto thrown) {
        return [thrown](Seen& seen) {
            TextureRewriteHooks hooks;
            hooks.beforeReplace = [&seen, thrown](const std::string& fileName) {
                for (const auto& e : fs::directory_iterator(fs::path(fileName).parent_path()))
                    seen.filesBeside += e.is_regular_file() ? 1 : 0;
                ++seen.throws;
                thrown();
            };
            return hooks;
        };
    };
    const auto failWrite = [](Seen& seen) {
        TextureRewriteHooks hooks;
        hooks.write = [&seen](const std::filesystem::path&, const std::string&) -> WriteResult {
            ++seen.throws;
            throw std::runtime_error("the disk went away");
        };
        return hooks;
    };
    struct Case {
        const char* name;
        TextureDesc desc;
        int slots; // 0: no gate, no committer
        std::function<TextureRewriteHooks(Seen& seen)> hooks;
        bool throwAfterFlush; // from the check the writer makes once the new content is flushed
        std::string reason;
    };
    const Case cases[] = {
        { "digestAlone", { Layout::A8R8G8B8, 64, 64 }, 0, failDigest, false,
            "the new content cannot be digested: MD5 digest failed" },
        { "digestOnSlotsToTheCommitter", { Layout::A8R8G8B8, 2048, 2048, 128 }, 4, failDigest, false,
            "the new content cannot be digested: MD5 digest failed" },
        { "noMemoryAlone", { Layout::A8R8G8B8, 64, 64 }, 0, beforeCheck([] { throw std::bad_alloc(); }), false,
            "not enough memory to re-encode it at 64 x 64" },
        { "noMemoryOnSlotsToTheCommitter", { Layout::R8G8B8, 1000, 600 }, 4,
            beforeCheck([] { throw std::bad_alloc(); }), false, "not enough memory to re-encode it at 512 x 512" },
        { "notAnException", { Layout::A8R8G8B8, 64, 64 }, 0, beforeCheck([] { throw 7; }), false, "unknown error" },
        { "theWriter", { Layout::A8R8G8B8, 64, 64 }, 0, failWrite, false, "the disk went away" },
        { "theCheckAfterTheFlush", { Layout::A8R8G8B8, 64, 64 }, 0, {}, true, "checked too late" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_results.resetForRun(GridId::Dds);
        const fs::path file = texturePath(std::string(c.name) + ".dds");
        std::string original = makeDds(c.desc);
        for (std::size_t i = 128; i < original.size(); i += 7)
            original[i] = char(i * 2654435761u >> 13);
        writeFile(file, original);
        Seen seen;
        setTextureRewriteHooks(c.hooks ? c.hooks(seen) : TextureRewriteHooks {});
        if (c.throwAfterFlush)
            setTextureAfterFlushHook([&seen](const std::string&) {
                ++seen.throws;
                throw std::runtime_error("checked too late");
            });
        TThreadQueue queue;
        queue.setGate(std::max(c.slots, 1));
        {
            FileCommitter commits;
            const std::string fileName = file.string(), archive;
            try {
                OptimizeTexture(WorkerJob { m_context, fileName, archive, GridId::Dds, m_imageLock,
                    c.slots > 0 ? &queue.Gate() : nullptr, c.slots > 0 ? &commits : nullptr });
            } catch (...) {
                FailFile(m_context, fileName, archive, ThrownReason("optimize it")); // as the dispatcher does
            }
        }
        setTextureRewriteHooks({});
        setTextureAfterFlushHook({});
        EXPECT_EQ(seen.throws.load(), 1);
        if (c.slots > 0 && seen.filesBeside > 0)
            EXPECT_EQ(seen.filesBeside.load(), 2); // the new content's temporary was there
        EXPECT_EQ(queue.Gate().inUse(), 0);
        const std::vector<FailedFile> failed = m_results.failedFiles();
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].path, file.string());
        EXPECT_EQ(failed[0].reason, c.reason);
        EXPECT_TRUE(readFile(file) == original);
        EXPECT_EQ(storedDigest(file), "NOHASH");
        EXPECT_EQ(m_results.resultRowCount(GridId::Dds), 0);
        EXPECT_EQ(m_results.total(Total::BytesBefore), std::int64_t(original.size()));
        EXPECT_EQ(m_results.total(Total::BytesAfter), std::int64_t(original.size()));
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(file.parent_path()))
            left.push_back(e.path().filename().string());
        EXPECT_EQ(left.size(), 1u) << left.back();
        fs::remove(file);
    }
}

// Seams replaced while a rewrite is going (here from inside one of them) leave that
// rewrite with the seams it began with, and the next one with the new ones.
TEST_F(TextureWorker, ARewriteKeepsTheSeamsItBeganWith)
{
    const fs::path first = texturePath("seams_first.dds"), second = texturePath("seams_second.dds");
    const std::string original = makeDds({ Layout::R8G8B8, 32, 32 });
    writeFile(first, original);
    writeFile(second, original);
    std::vector<std::string> written;
    setTextureRewriteHooks({ [](const std::string&) { setTextureRewriteHooks({}); },
        [&written](const fs::path& path, const std::string&) {
            written.push_back(path.filename().string());
            return WriteResult { false, "held back" };
        } });
    m_results.resetForRun(GridId::Dds);
    run(first);
    run(second);
    setTextureRewriteHooks({});
    EXPECT_EQ(written, std::vector<std::string> { "seams_first.dds" });
    const std::vector<FailedFile> failed = m_results.failedFiles();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].path, first.string());
    EXPECT_EQ(readFile(first), original);
    EXPECT_NE(readFile(second), original); // through the real writer
}

TEST_F(TextureWorker, RowNamesFollowTheFolderModeAndRunKind)
{
    // Standalone mode: relative to the chosen folder.
    m_context.standalone = true;
    // The name is what follows this text, so with the folder ending at Data/ the textures/ part
    // stays in it.
    m_context.folderText = (m_root / "Skyrim" / "Data").string() + "/";
    const fs::path file = texturePath("armor/iron/cuirass.dds");
    writeFile(file, makeDds({ Layout::A8R8G8B8 }));
    run(file);
    ASSERT_EQ(m_results.resultRowCount(GridId::Dds), 1);
    EXPECT_EQ(m_results.row(GridId::Dds, 1).name, "textures/armor/iron/cuirass.dds");

    // An archive run: below Data/textures/ of the unpack folder, in either mode.
    m_context.kind = RunKind::Bsa;
    // standalone is still true here, so the name expected below shows that an archive run ignores
    // it. The reset, the job and the lookups all have to name the Bsa grid.
    m_results.resetForRun(GridId::Bsa);
    const fs::path unpacked = m_root / "BSA" / "Data" / "textures" / "sky" / "c.dds";
    writeFile(unpacked, makeDds({ Layout::A8R8G8B8 }));
    const std::string name = unpacked.string(), archive = "MyMod.bsa";
    OptimizeTexture(WorkerJob { m_context, name, archive, GridId::Bsa, m_imageLock, nullptr });
    ASSERT_EQ(m_results.resultRowCount(GridId::Bsa), 1);
    EXPECT_EQ(m_results.row(GridId::Bsa, 1).name, "sky/c.dds");
}

// The debug trace of one job as the dispatcher runs it: its "> " line, then the worker's.
TEST_F(TextureWorker, TraceLinesPerOutcomeThroughTheDispatcher)
{
    ExclusionRules rules;
    // The pattern is written with backslashes and still has to match a path that uses slashes.
    rules.userTextures().replace({ "*\\excluded\\*" });
    // Rules and worker write to one list, so the order of their lines is checked as well.
    rules.setTrace(m_context.trace);
    m_context.isTextureExcluded = [&](const std::string& f) { return rules.isTextureExcluded(f); };
    // A copy taken once the context is complete; later changes to m_context would not reach the
    // dispatcher.
    auto context = std::make_shared<const RunContext>(m_context);

    const auto dispatch = [&](const fs::path& file) {
        m_trace.clear();
        Workers workers;
        // The qualified name means the worker function. The bare name would mean the fixture class
        // here.
        workers.OptimizeTexture = qrvl::TextureWorker();
        {
            // The test waits for the queue to empty, and the end of this block then destroys the
            // dispatcher before the trace is read.
            TThreadFileLog dispatcher(1, context, workers);
            dispatcher.AddJob(file.string(), "");
            while (dispatcher.Queue().pending() > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return m_trace;
    };
    using Lines = std::vector<std::string>;
    const auto job = [](const fs::path& file) { return "> " + file.string(); };

    const fs::path excluded = texturePath("excluded/a.dds");
    writeFile(excluded, makeDds({ Layout::R8G8B8 }));
    EXPECT_EQ(dispatch(excluded), (Lines { job(excluded), "File is excluded" }));

    const fs::path text = texturePath("readme.dds");
    writeFile(text, "text");
    EXPECT_EQ(dispatch(text), (Lines { job(text), "Not a texture" }));

    const fs::path damaged = texturePath("damaged.dds");
    // 64 * 64 * 3 bytes make the 12288 in the message, and 200 bytes less the 128 of the header
    // leave 72.
    writeFile(damaged, makeDds({ Layout::R8G8B8, 64, 64 }).substr(0, 200));
    EXPECT_EQ(dispatch(damaged),
        (Lines { job(damaged), "Failed: truncated data: the images need 12288 bytes, the file has 72" }));

    // A cube map is left as it is but still ends in "Processed" and gets a digest, which the last
    // checks of this test build on.
    const fs::path cube = texturePath("cube.dds");
    writeFile(cube, makeDds({ Layout::DXT1, 8, 8, 255, Shape::Cube }));
    EXPECT_EQ(dispatch(cube), (Lines { job(cube), "Processed" }));

    const fs::path sky = texturePath("sky/cloud.dds");
    writeFile(sky, makeDds({ Layout::R8G8B8 }));
    EXPECT_EQ(dispatch(sky), (Lines { job(sky), "Forced DXT5", "Processed" }));

    // A recorded digest: exactly two lines.
    EXPECT_EQ(dispatch(cube), (Lines { job(cube), "Hash found, file skipped" }));
    EXPECT_EQ(dispatch(sky), (Lines { job(sky), "Hash found, file skipped" }));
}

// Kept originals: the run keeps what it replaces, undo puts it back, and the next run
// optimizes the file again. A linked texture keeps the file it points to.
TEST_F(TextureWorker, KeptOriginalComesBackAndTheNextRunOptimizesAgain)
{
    const std::string data = (m_root / "data").string() + "/";
    const fs::path file = texturePath("kept.dds");
    const fs::path stored = m_root / "store" / "linked.dds";
    const fs::path link = texturePath("linked.dds");
    const std::string original = makeDds({ Layout::R8G8B8, 100, 60 });
    writeFile(file, original);
    writeFile(stored, original);
    fs::create_symlink(stored, link);

    // The context holds a plain pointer to this object, so it has to live through the runs below.
    KeptOriginals kept(data);
    m_context.keptOriginals = &kept;
    run(file);
    run(link);
    const std::string optimized = readFile(file);
    ASSERT_NE(optimized, original);
    EXPECT_EQ(readFile(stored), optimized);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(m_results.resultRowCount(GridId::Dds), 2);
    // The index is read while kept is still alive, so the entries have to be readable before the
    // object is closed.
    const auto index = readKeptIndex(data, kept.runId());
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0].path, file.string());
    EXPECT_EQ(index[0].key, HashKeyFor(m_context, file.string(), ""));
    EXPECT_EQ(index[0].digestBefore, StreamMD5Hex(original));
    EXPECT_EQ(index[0].digestAfter, StreamMD5Hex(optimized));
    // For the link, the index holds the real path, so undo writes to the target and the link stays
    // a link.
    EXPECT_EQ(index[1].path, fs::canonical(stored).string());

    // Undo gets the store as well, because the digests have to go: the restored file must not
    // count as already done.
    const UndoReport report = undoKeptRun(data, kept.runId(), &*m_store);
    EXPECT_EQ(report.restored.size(), 2u);
    EXPECT_TRUE(report.notRestored.empty());
    EXPECT_EQ(readFile(file), original);
    EXPECT_EQ(readFile(stored), original);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(storedDigest(file), "NOHASH");

    m_context.keptOriginals = nullptr;
    m_results.resetForRun(GridId::Dds);
    EXPECT_EQ(run(file), std::vector<std::string> { "Processed" });
    // Encoding the same original again gives the same bytes.
    EXPECT_EQ(readFile(file), optimized);
    EXPECT_EQ(m_results.resultRowCount(GridId::Dds), 1);
}

TEST_F(TextureWorker, AnOriginalThatCannotBeKeptLeavesTheFileAlone)
{
    const std::string data = (m_root / "data").string() + "/";
    const fs::path file = texturePath("a.dds");
    const std::string original = makeDds({ Layout::R8G8B8, 64, 64 });
    writeFile(file, original);
    KeptOriginals kept(data);
    // A plain file takes the place where the run folder would go, so the folder cannot be made.
    // runFolder() ends in a slash, which is cut off to get a name that a file can have.
    writeFile(kept.runFolder().substr(0, kept.runFolder().size() - 1), "in the way");
    m_context.keptOriginals = &kept;

    // Keeping the original comes before replacing the file, so when keeping fails the file must be
    // untouched, with no digest and no row.
    run(file);
    EXPECT_EQ(readFile(file), original);
    EXPECT_EQ(storedDigest(file), "NOHASH");
    EXPECT_EQ(m_results.resultRowCount(GridId::Dds), 0);
    const auto failed = m_results.failedFiles();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].path, file.string());
    EXPECT_TRUE(failed[0].reason.starts_with("original not kept: ")) << failed[0].reason;
}

// A preview reads what a run reads and decides what it decides, but writes nothing; the
// sizes it shows are those the real run then gives.
// Another program writes the texture after the new content is flushed but before it is
// put in place (the seam runs where a flush of many milliseconds used to be): its bytes
// stay, the file is named as changed and gets no digest. Every writer the worker uses: the
// committer, the worker itself with originals kept, and the in-place copy of a linked file.
TEST_F(TextureWorker, AWriteDuringTheFlushIsKeptAndTheFileNamedAsChanged)
{
    const std::string theirs = "DDS their new bytes, longer than before " + std::string(100, 'x');
    struct Case {
        const char* name;
        bool byRename;   // they write a new file and rename it over, else rewrite in place
        bool committer;  // the committer puts the file in place, else the worker
        bool keep;       // originals kept
        bool hardLinked; // the target has another link: it is copied into in place
    };
    const std::vector<Case> cases = {
        { "in place, committer", false, true, false, false },
        { "by rename, committer", true, true, false, false },
        { "in place, originals kept", false, false, true, false },
        { "by rename, originals kept", true, false, true, false },
        { "in place, hard link", false, true, false, true },
        { "by rename, hard link", true, true, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_results.resetForRun(GridId::Dds);
        const fs::path file = texturePath(std::string(c.name).replace(2, 1, "_") + ".dds");
        writeFile(file, makeDds({ Layout::R8G8B8, 32, 32 }));
        if (c.hardLinked)
            fs::create_hard_link(file, m_root / (file.filename().string() + ".link"));
        KeptOriginals kept((m_root / "data").string() + "/");
        m_context.keptOriginals = c.keep ? &kept : nullptr;
        int seen = 0;
        setTextureAfterFlushHook([&](const std::string& name) {
                                    ++seen;
                                    if (!c.byRename) {
                                        writeFile(name, theirs);
                                        return;
                                    }
                                    const fs::path tmp = name + ".theirs";
                                    writeFile(tmp, theirs);
                                    fs::rename(tmp, name);
                                });
        const std::string fileName = file.string(), archive;
        {
            FileCommitter committer;
            OptimizeTexture(WorkerJob { m_context, fileName, archive, GridId::Dds, m_imageLock, nullptr,
                c.committer ? &committer : nullptr });
            committer.drain();
        }
        setTextureAfterFlushHook({});
        m_context.keptOriginals = nullptr;
        EXPECT_EQ(seen, 1);
        EXPECT_EQ(readFile(file), theirs);
        const std::vector<FailedFile> failed = m_results.failedFiles();
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].path, fileName);
        EXPECT_NE(failed[0].reason.find("changed while it was being optimized"), std::string::npos)
            << failed[0].reason;
        EXPECT_EQ(storedDigest(file), "NOHASH");
        EXPECT_EQ(m_results.resultRowCount(GridId::Dds), 0);
        std::vector<std::string> ours;
        for (const auto& entry : fs::directory_iterator(file.parent_path()))
            if (entry.path().filename().string().find(".qrvl-") != std::string::npos)
                ours.push_back(entry.path().filename().string());
        EXPECT_TRUE(ours.empty()) << ours.front();
    }
}

// A preview reads what a run reads and decides what it decides, but writes nothing; the
// sizes it shows are those the real run then gives.
TEST_F(TextureWorker, PreviewWritesNothingAndPredictsTheRealRun)
{
    const std::vector<std::pair<const char*, TextureDesc>> files = {
        { "opaque.dds", { Layout::R8G8B8, 128, 64 } },
        { "alpha.dds", { Layout::A8R8G8B8, 100, 60, 7 } },
        { "dxt5.dds", { Layout::DXT5, 64, 64, 255 } },
        { "already.dds", { Layout::DXT1, 64, 64 } },
        { "sky/dome.dds", { Layout::X8R8G8B8, 32, 32 } },
        { "locked.dds", { Layout::A8R8G8B8, 16, 16 } },
    };
    std::vector<std::string> originals;
    for (const auto& [name, desc] : files) {
        originals.push_back(makeDds(desc));
        writeFile(texturePath(name), originals.back());
    }
    // Without write permission the real run gives no row for this file. The preview has to foresee
    // that, or the row counts compared below would differ.
    fs::permissions(texturePath("locked.dds"), fs::perms::owner_read);
    // Taken after the last change made by the test itself. A temporary file made and removed by
    // the preview would alter the folder's time even though the contents still compare equal.
    const auto folderTime = fs::last_write_time(texturePath(""));
    const auto fileTime = fs::last_write_time(texturePath("opaque.dds"));

    m_context.preview = true;
    for (const auto& [name, desc] : files)
        run(texturePath(name));
    // Copied now, because the reset before the real run clears the results.
    const std::vector<ResultRow> predicted = m_results.rows(GridId::Dds);
    const std::int64_t predictedBefore = m_results.total(Total::BytesBefore);
    const std::int64_t predictedAfter = m_results.total(Total::BytesAfter);
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(readFile(texturePath(files[i].first)), originals[i]) << files[i].first;
        EXPECT_EQ(storedDigest(texturePath(files[i].first)), "NOHASH") << files[i].first;
    }
    EXPECT_EQ(fs::last_write_time(texturePath("")), folderTime);
    EXPECT_EQ(fs::last_write_time(texturePath("opaque.dds")), fileTime);
    // The store's file may exist after a preview, as long as it is empty.
    EXPECT_FALSE(fs::exists(m_root / "hashes.ini") && !readFile(m_root / "hashes.ini").empty());

    m_context.preview = false;
    m_results.resetForRun(GridId::Dds);
    for (const auto& [name, desc] : files)
        run(texturePath(name));
    const std::vector<ResultRow> real = m_results.rows(GridId::Dds);
    // The loop below uses one index for both lists, so the test has to stop here if their lengths
    // differ.
    ASSERT_EQ(real.size(), predicted.size());
    EXPECT_GE(real.size(), 3u);
    for (std::size_t i = 0; i < real.size(); ++i) {
        EXPECT_EQ(real[i].name, predicted[i].name);
        EXPECT_EQ(real[i].after, predicted[i].after);
        EXPECT_EQ(real[i].detail.sizeAfter, predicted[i].detail.sizeAfter);
        // Ties the numbers to the disk: prediction and result could agree with each other and both
        // be wrong.
        EXPECT_EQ(real[i].detail.sizeAfter, std::int64_t(fs::file_size(real[i].detail.path)));
    }
    EXPECT_EQ(m_results.total(Total::BytesBefore), predictedBefore);
    EXPECT_EQ(m_results.total(Total::BytesAfter), predictedAfter);
}

} // namespace
} // namespace qrvl

namespace qrvl {
namespace {

TEST_F(TextureWorker, SecondRunReadsOnlyTheFilesTouchedSince)
{
    FingerprintStore fingerprints((m_root / kFingerprintsFileName).string());
    std::atomic<std::uint64_t> reads { 0 };
    m_context.fingerprints = &fingerprints;
    m_context.contentReads = &reads;
    std::vector<fs::path> files;
    for (const char* name : { "a.dds", "b.dds", "c.dds" }) {
        files.push_back(texturePath(name));
        writeFile(files.back(), makeDds({ Layout::DXT1 }));
    }
    // The first run may vouch only for files changed before it began to read them.
    const std::int64_t lastChange = fingerprintOf(files.back().string())->changedNs;
    while (fileClockNs() <= lastChange)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (const auto& f : files)
        run(f);
    EXPECT_EQ(reads.exchange(0), files.size());

    for (const auto& f : files)
        EXPECT_EQ(run(f), std::vector<std::string> { "Hash found, file skipped" });
    EXPECT_EQ(reads.exchange(0), 0u);

    ASSERT_EQ(::utimensat(AT_FDCWD, files[1].c_str(), nullptr, 0), 0); // touch
    for (const auto& f : files)
        run(f);
    EXPECT_EQ(reads.exchange(0), 1u);
}

} // namespace
} // namespace qrvl
