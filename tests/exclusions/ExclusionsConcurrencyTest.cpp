#include "exclusions/Exclusions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qrvl {
namespace {

// Workers test while the editor keeps publishing two lists. A test must see one list
// whole: with list A the path is excluded, with list B it is not; a torn view of the
// lines ("*\b\*" with A's other line, or a missing compiled mask) would show up as an
// error or a wrong answer, and as a race under the thread sanitizer.
TEST(ExclusionsConcurrency, WorkersSeeWholeListsWhileEditorPublishes)
{
    ExclusionRules rules;
    const std::vector<std::string> listA {"*\\a\\*", "*\\a\\x.dds", "", "*\\a\\?.dds"};
    const std::vector<std::string> listB {"*\\b\\*", "[!a]"};
    rules.userTextures().replace(listA);

    std::atomic<bool> stop {false};
    std::atomic<int> wrong {0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
            while (!stop.load()) {
                const auto snap = rules.userTextures().snapshot();
                const bool isA = snap->lines == listA;
                if (!isA && snap->lines != listB)
                    ++wrong;
                if (snap->masks.size() != (isA ? 3u : 2u))
                    ++wrong;
                try {
                    rules.isTextureExcluded("/g/Data/textures/a/x.dds");
                } catch (...) {
                    ++wrong;
                }
            }
        });
    }
    for (int k = 0; k < 2000; ++k) {
        rules.userTextures().replace(k % 2 ? listA : listB);
        rules.setBaseList(
            [](std::string_view, std::string_view, std::string_view def) { return std::string(def); });
        rules.setTrace(k % 2 ? ExclusionTrace {} : ExclusionTrace {[](std::string_view) {}});
    }
    stop = true;
    for (auto& t : workers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace qrvl
