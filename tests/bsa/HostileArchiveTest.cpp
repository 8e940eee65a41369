// Archives made to hurt: records sharing one block that would fill the disk, data outside
// the file, a stated size the data do not have, a hard link waiting in the output folder.
// Each is refused (or fails) with nothing written outside and nothing left behind, while
// an archive whose identical files share their data still unpacks.

#include "BsaReader.h"
#include "BsaTestUtil.h"
#include "BsaWriter.h"
#include "Unpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <sys/statvfs.h>

using namespace qrvl::bsa;
using namespace bsatest;

namespace {

// 64 MiB, the unpacked size of each file in the test that would fill the disk.
constexpr std::size_t kBlock = 64u << 20;

// Counts the space open to ordinary users, not the part reserved for root. A failed call gives 0.
std::uint64_t freeBytes(const fs::path& p)
{
    struct statvfs vfs {};
    return ::statvfs(p.c_str(), &vfs) == 0 ? std::uint64_t{vfs.f_bavail} * vfs.f_frsize : 0;
}

// An archive with "big\zeros.bin" (blockSize zeros, compressed) and `copies` one-byte
// files whose records are then pointed at the big file's data, as an archiver that
// stores identical files once would do.
std::vector<std::uint8_t> sharedBlockArchive(std::size_t blockSize, std::size_t copies)
{
    // Writes a valid archive first, then overwrites directory records in its bytes, since the
    // writer takes separate items and does not offer shared records here.
    std::vector<PackItem> items;
    items.push_back({"big\\zeros.bin", {}, std::vector<std::uint8_t>(blockSize, 0)});
    for (std::size_t i = 0; i < copies; ++i)
        items.push_back({"copies\\f" + std::to_string(i) + ".bin", {}, {std::uint8_t(i)}});
    WriteOptions options;
    options.archiveFlags |= kCompressedByDefault;
    options.level = 1;
    MemorySink sink;
    writeArchive(items, options, sink);
    std::vector<std::uint8_t> bytes = std::move(sink.bytes);

    const Archive parsed = Archive::fromBytes(bytes);
    const FileEntry* big = nullptr;
    // The lowest data offset ends the directory. Searching only before it keeps file content from
    // being mistaken for a record.
    std::uint32_t firstData = std::numeric_limits<std::uint32_t>::max();
    for (const FileEntry& f : parsed.files()) {
        firstData = std::min(firstData, f.offset);
        if (f.name == "zeros.bin")
            big = &f;
    }
    // A record holds the size field and then the offset, four bytes each. memcpy uses the
    // machine's byte order, so this matches the archive on little-endian machines.
    std::uint8_t shared[8];
    std::memcpy(shared, &big->sizeField, 4);
    std::memcpy(shared + 4, &big->offset, 4);
    for (const FileEntry& f : parsed.files()) {
        // Comparing addresses works because both loops walk the same entries of the same parsed
        // archive.
        if (&f == big)
            continue;
        std::uint8_t record[8];
        std::memcpy(record, &f.sizeField, 4);
        std::memcpy(record + 4, &f.offset, 4);
        // Size and offset together identify one record, as each file still has its own offset at
        // this point.
        auto at = std::search(bytes.begin(), bytes.begin() + firstData, record, record + 8);
        EXPECT_NE(at, bytes.begin() + firstData);
        std::copy(shared, shared + 8, at);
    }
    return bytes;
}

// Patches the (size, offset) pair of the record of `name` in place.
void patchRecord(std::vector<std::uint8_t>& bytes, const std::string& name, std::uint32_t sizeField, std::uint32_t offset)
{
    // Parses the current bytes to learn the old pair, then searches for that pair before the
    // file's data. Both values are replaced without moving anything else.
    const Archive parsed = Archive::fromBytes(bytes);
    for (const FileEntry& f : parsed.files()) {
        if (f.name != name)
            continue;
        std::uint8_t record[8];
        std::memcpy(record, &f.sizeField, 4);
        std::memcpy(record + 4, &f.offset, 4);
        auto at = std::search(bytes.begin(), bytes.begin() + f.offset, record, record + 8);
        // A fatal assertion leaves only this function; the caller goes on, with the failure
        // already recorded.
        ASSERT_NE(at, bytes.begin() + f.offset);
        std::memcpy(&*at, &sizeField, 4);
        std::memcpy(&*at + 4, &offset, 4);
        return;
    }
    FAIL() << name;
}

std::string asText(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Puts the archive in dir itself, so the output folder should be a different path below it for the
// checks to tell them apart.
RunResult unpackWithProgram(const TempDir& dir, const std::vector<std::uint8_t>& archive, const fs::path& out)
{
    writeBytes(dir / "hostile.bsa", asText(archive));
    return run({(kTools / "bsaunpak").string(), (dir / "hostile.bsa").string(), out.string()}, dir.path());
}

} // namespace

// The unpacker has to add up the unpacked sizes before it writes. The library and the program are
// both checked, each with its own output folder.
TEST(HostileArchive, SharedBlockThatWouldFillTheDiskIsRefusedBeforeWriting)
{
    TempDir dir;
    // Enough 64 MiB copies to exceed the free space: 1 GiB free gives 16 + 8 = 24 copies, and with
    // the big file 25 blocks. The extra 8 cover the rounding and some space being freed meanwhile.
    const std::size_t copies = freeBytes(dir.path()) / kBlock + 8;
    const auto bytes = sharedBlockArchive(kBlock, copies);
    EXPECT_LT(bytes.size(), 2u << 20) << "a small archive";
    const Archive a = Archive::fromBytes(bytes);
    const auto report = unpackArchive(a, dir / "out", 2);
    EXPECT_TRUE(report.refused);
    EXPECT_EQ(report.written, 0u);
    // Refusing the whole archive gives a single error, not one for each file. The assertion also
    // protects the access to errors[0].
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_NE(report.errors[0].find("free"), std::string::npos) << report.errors[0];
    EXPECT_FALSE(fs::exists(dir / "out"));

    const auto program = unpackWithProgram(dir, bytes, dir / "out2");
    EXPECT_NE(program.exitCode, 0);
    EXPECT_NE(program.err.find("refused"), std::string::npos) << program.err;
    EXPECT_FALSE(fs::exists(dir / "out2"));
}

// The counterpart of the test above: shared data alone must not be a reason to refuse an archive.
TEST(HostileArchive, IdenticalFilesSharingTheirDataStillUnpack)
{
    TempDir dir;
    // The big file and three copies make four outputs. Each copy was written with one byte but now
    // unpacks to the 4096 zeros its record points at.
    const auto bytes = sharedBlockArchive(4096, 3);
    const auto program = unpackWithProgram(dir, bytes, dir / "out");
    ASSERT_EQ(program.exitCode, 0) << program.err;
    const auto tree = listTree(dir / "out");
    ASSERT_EQ(tree.size(), 4u);
    for (const auto& [name, content] : tree)
        EXPECT_EQ(content, std::vector<std::uint8_t>(4096, 0)) << name;

    // The sample archive made by an archiver that stores identical files once.
    TempDir sample;
    const auto shared = run({(kTools / "bsaunpak").string(), (kData / "bsars_share.bsa").string(), (sample / "o").string()},
        sample.path());
    EXPECT_EQ(shared.exitCode, 0) << shared.err;
    EXPECT_FALSE(listTree(sample / "o").empty());
}

TEST(HostileArchive, BadRecordsLeaveNothingBehind)
{
    // Each case damages a good archive in place and names a text that the error output must
    // contain.
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        const char* says;
    };
    const Case cases[] = {
        {"data outside the file",
            [](std::vector<std::uint8_t>& b) {
                // Moves the data of f1.bin to 100 bytes behind the end of the archive, while the
                // other records stay valid.
                patchRecord(b, "f1.bin", 16, static_cast<std::uint32_t>(b.size() + 100));
            },
            "past the end"},
        {"a stated size the data do not have",
            [](std::vector<std::uint8_t>& b) {
                // The decoded size in front of the big file's compressed data.
                const Archive parsed = Archive::fromBytes(b);
                for (const FileEntry& f : parsed.files())
                    if (f.name == "zeros.bin") {
                        // States 2147483647 bytes for data that decode to 1048576.
                        const std::uint32_t huge = 0x7FFFFFFF;
                        std::memcpy(&b[f.offset], &huge, 4);
                    }
            },
            "stated size"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::vector<std::uint8_t> bytes;
        {
            // Only one of the four files gets damaged, so the good ones show whether anything is
            // left behind after a failure.
            std::vector<PackItem> items{{"big\\zeros.bin", {}, std::vector<std::uint8_t>(1 << 20, 0)},
                {"copies\\f0.bin", {}, {'a'}}, {"copies\\f1.bin", {}, {'b'}}, {"more\\f2.bin", {}, {'c'}}};
            WriteOptions options;
            options.archiveFlags |= kCompressedByDefault;
            MemorySink sink;
            writeArchive(items, options, sink);
            bytes = std::move(sink.bytes);
        }
        c.damage(bytes);
        const auto program = unpackWithProgram(dir, bytes, dir / "out");
        EXPECT_NE(program.exitCode, 0) << c.what;
        EXPECT_NE(program.err.find(c.says), std::string::npos) << c.what << ": " << program.err;
        // The folder did not exist before the run, so it must be gone or never made, even though
        // other files in the archive were good.
        EXPECT_FALSE(fs::exists(dir / "out")) << c.what;
        // Outside the output folder: only what the test itself put there.
        std::size_t outside = 0;
        // Counts stray entries beside the archive, such as temporary files. The name of the error
        // capture is left out as well.
        for (const auto& e : fs::directory_iterator(dir.path()))
            outside += e.path().filename() != "hostile.bsa" && e.path().filename() != ".stderr";
        EXPECT_EQ(outside, 0u) << c.what;
    }
}

TEST(HostileArchive, HardLinkInTheOutputFolderIsNeverWrittenThrough)
{
    TempDir dir;
    writeBytes(dir / "victim.txt", "precious");
    fs::create_directories(dir / "out" / "copies");
    // Both names now refer to the same file on disk, so writing into f0.bin in place would change
    // victim.txt too.
    fs::create_hard_link(dir / "victim.txt", dir / "out" / "copies" / "f0.bin");
    std::vector<PackItem> items{{"copies\\f0.bin", {}, {'n', 'e', 'w'}}};
    MemorySink sink;
    writeArchive(items, {}, sink);
    const auto program = unpackWithProgram(dir, sink.bytes, dir / "out");
    // The existing link is no reason to fail: the file must be unpacked as usual.
    ASSERT_EQ(program.exitCode, 0) << program.err;
    EXPECT_EQ(asText(readBytes(dir / "victim.txt")), "precious");
    EXPECT_EQ(asText(readBytes(dir / "out" / "copies" / "f0.bin")), "new");
    // The count drops from 2 to 1, which shows that the name in the output folder now belongs to a
    // new file.
    EXPECT_EQ(fs::hard_link_count(dir / "victim.txt"), 1u);
}
