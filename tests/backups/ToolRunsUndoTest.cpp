// NIF and BSA runs of the real qrvl-cli with the real tools: a preview changes nothing and
// predicts the run that follows; that run keeps its originals, undo puts back every file
// not changed since, and the next run optimizes them again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "../archives/RealArchives.h"
#include "support/RunProgram.h"
#include "support/TempFolder.h"

namespace qrvl::test {
namespace {

const fs::path kCli = fs::path(QRVL_PROGRAM_DIR) / "qrvl-cli";

// Every file and folder below `folder`: content ("" for a folder) and modification time.
std::map<std::string, std::pair<std::string, std::int64_t>> snapshot(const fs::path& folder)
{
    std::map<std::string, std::pair<std::string, std::int64_t>> all;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        all[e.path().string()] = { e.is_regular_file() ? readText(e.path()) : std::string(),
            std::int64_t(e.last_write_time().time_since_epoch().count()) };
    return all;
}

bool holdsNoFile(const fs::path& folder)
{
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec))
        if (!e.is_directory())
            return false;
    return true;
}

struct JsonRows {
    std::map<std::string, std::int64_t> sizes; // path -> size after; in a BSA run the archives only
    std::set<std::string> texts;               // every row as qrvl-cli prints it without --json
};

// The rows of a --json output, read by Python's parser; nothing when it is not JSON.
std::optional<JsonRows> jsonRows(const std::string& json, const std::string& kind, const fs::path& scratch)
{
    writeText(scratch / "out.json", json);
    writeText(scratch / "read.py",
        "import json, sys\n"
        "for line in open(sys.argv[1], encoding='utf-8'):\n"
        "    o = json.loads(line)\n"
        "    if o['kind'] != sys.argv[2] or 'name' not in o:\n"
        "        continue\n"
        "    print('row', o['name'], o['before'], o['after'], sep='\\t')\n"
        "    if o['kind'] != 'bsa' or o['name'].startswith('--> '):\n"
        "        print('size', o['path'], -1 if o['sizeAfter'] is None else o['sizeAfter'], sep='\\t')\n");
    fs::create_directories(scratch / "python");
    const Output r = runProgram("/usr/bin/python3", { (scratch / "read.py").string(), (scratch / "out.json").string(), kind },
        scratch / "python");
    if (r.code != 0) {
        ADD_FAILURE() << "not read as JSON: " << r.err;
        return std::nullopt;
    }
    JsonRows rows;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t tab = line.find('\t'), last = line.rfind('\t');
        if (line.starts_with("row\t"))
            rows.texts.insert(line.substr(tab + 1));
        else
            rows.sizes[line.substr(tab + 1, last - tab - 1)] = std::stoll(line.substr(last + 1));
    }
    return rows;
}

// The rows of qrvl-cli's plain output: the lines with three cells.
std::set<std::string> plainRows(const std::string& out)
{
    std::set<std::string> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (std::count(line.begin(), line.end(), '\t') == 2)
            rows.insert(line);
    return rows;
}

class KeepAndPreview : public testing::TestWithParam<std::string> { };

TEST_P(KeepAndPreview, PreviewPredictsTheRunAndUndoTakesItBack)
{
    const std::string kind = GetParam();
    TempFolder root;
    const fs::path game = root / "game", data = root / "data";
    if (kind == "nif") {
        fs::create_directories(game / "Data/meshes");
        for (const auto& e : fs::directory_iterator(kSamples / "nif"))
            fs::copy_file(e.path(), game / "Data/meshes" / e.path().filename());
    } else {
        layOut(game, false);
    }
    for (const auto& e : fs::recursive_directory_iterator(game))
        fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    const auto before = snapshot(game);
    auto cli = [&](std::vector<std::string> more) {
        std::vector<std::string> args = { "--kind", kind, "--threads", "2", "--data-folder", data.string(),
            "--confirm-backup" };
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(game.string());
        return runProgram(kCli, args, root.path());
    };

    const Output preview = cli({ "--dry-run", "--json" });
    ASSERT_TRUE(preview.code == 0 || preview.code == 3) << preview.err;
    EXPECT_EQ(snapshot(game), before);
    EXPECT_FALSE(fs::exists(data / "processinglog.htm"));
    EXPECT_FALSE(fs::exists(data / "backups"));
    EXPECT_EQ(readText(data / "hashes.ini").find('='), std::string::npos);
    EXPECT_TRUE(holdsNoFile(data / "preview"));
    EXPECT_TRUE(holdsNoFile(data / "BSA"));
    if (!fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "python3 not available";
    const auto previewRows = jsonRows(preview.out, kind, root.path());
    ASSERT_TRUE(previewRows);
    const auto* predicted = &previewRows->sizes;
    EXPECT_GE(predicted->size(), 2u) << preview.out;
    // The same preview without --json prints the same rows.
    EXPECT_EQ(plainRows(cli({ "--dry-run" }).out), previewRows->texts);

    // Meshes exactly, archives within 1 %.
    const Output real = cli({ "--keep-originals", "--json" });
    EXPECT_EQ(real.code, preview.code) << real.err;
    const auto realRows = jsonRows(real.out, kind, root.path());
    ASSERT_TRUE(realRows);
    const auto* actual = &realRows->sizes;
    EXPECT_EQ(realRows->texts, previewRows->texts);
    ASSERT_EQ(actual->size(), predicted->size()) << real.out;
    double worst = 0;
    for (const auto& [path, size] : *actual) {
        SCOPED_TRACE(path);
        EXPECT_EQ(std::int64_t(fs::file_size(path)), size);
        ASSERT_TRUE(predicted->count(path));
        const double error = std::abs(double(predicted->at(path) - size)) / double(size);
        worst = std::max(worst, error);
        if (kind == "nif")
            EXPECT_EQ(predicted->at(path), size);
        else
            EXPECT_LE(error, 0.01);
    }
    std::cout << kind << ": largest estimate error " << worst * 100 << " %\n";

    // A file changed by hand after the run stays as it is and is named; the rest is back.
    std::string edited;
    for (const auto& [path, size] : *actual)
        if (readText(path) != before.at(path).first)
            edited = path;
    ASSERT_FALSE(edited.empty());
    writeText(edited, "edited by hand");
    const Output undo = runProgram(kCli, { "--undo", "--data-folder", data.string() }, root.path());
    EXPECT_EQ(undo.code, 3) << undo.err;
    EXPECT_EQ(undo.err, "qrvl-cli: " + edited + ": changed since the run\n"); // and no other file
    for (const auto& e : fs::recursive_directory_iterator(game)) {
        const std::string path = e.path().string();
        if (!e.is_regular_file() || path == edited)
            continue;
        if (!before.count(path)) {
            EXPECT_TRUE(path.ends_with(".bak")) << path << " is new"; // the packer's first backup stays
            continue;
        }
        EXPECT_TRUE(readText(path) == before.at(path).first) << path << " not restored";
    }
    EXPECT_EQ(readText(edited), "edited by hand");

    // The next run finds the restored files new and optimizes them as the first did.
    const Output again = cli({ "--json" });
    const auto againRows = jsonRows(again.out, kind, root.path());
    ASSERT_TRUE(againRows);
    const auto* sizes = &againRows->sizes;
    for (const auto& [path, size] : *actual)
        if (path != edited) {
            ASSERT_TRUE(sizes->count(path)) << path << " not optimized again";
            EXPECT_EQ(sizes->at(path), size) << path;
        }
}

INSTANTIATE_TEST_SUITE_P(Kinds, KeepAndPreview, testing::Values("nif", "bsa"),
    [](const testing::TestParamInfo<std::string>& p) { return p.param; });

} // namespace
} // namespace qrvl::test
