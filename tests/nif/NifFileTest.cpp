#include "NifFile.h"
#include "common/AtomicFile.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace qrvl::nif;

namespace {

const fs::path kMeshes = fs::path(QRVL_TESTDATA_DIR) / "nif";

Bytes load(const std::string& name)
{
    Bytes data;
    EXPECT_TRUE(qrvl::readWholeFile(kMeshes / name, data)) << name;
    return data;
}

std::vector<std::string> skyrimMeshes()
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(kMeshes)) {
        const auto name = e.path().filename().string();
        if ((name.starts_with("le_") || name.starts_with("se_")) && name != "se_nifly_Corrupted.nif")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(NifFile, EveryTestMeshRoundTripsByteForByte)
{
    const auto names = skyrimMeshes();
    ASSERT_GE(names.size(), 10u);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const Bytes data = load(name);
        const NifFile nif = NifFile::parse(data);
        EXPECT_EQ(nif.write(), data);
    }
}
