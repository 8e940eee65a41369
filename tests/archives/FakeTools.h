#pragma once

// Stand-ins for the unpacker and the packer, as small shell programs, and the helpers
// to drive a BSA run to its end the way the window's timers do.
//
// A fake archive is text: one line per file, "<inner path><TAB><content>". The fake
// unpacker writes the files; a file whose content is UNREADABLE is not written and makes
// it exit with 1. The fake packer writes the Data folder back in the same form (sorted,
// so equal content gives equal archives) over the path on the script's save line, and
// exits with 1 without writing when the archive holds a file named "packfail". Both log
// their calls to the program folder (unpacked.log) and the data folder (packed.log).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "run/RunController.h"
#include "support/TempFolder.h"

namespace qrvl::test {

inline const char* kFakeUnpacker = R"SH(#!/bin/sh
echo "$1" >> "$(dirname "$0")/../unpacked.log"
[ -f "$1" ] || exit 1
status=0
while IFS='	' read -r p c; do
  [ -n "$p" ] || continue
  if [ "$c" = UNREADABLE ]; then status=1; continue; fi
  mkdir -p "$2/$(dirname "$p")" && printf '%s' "$c" > "$2/$p"
done < "$1"
exit $status
)SH";

inline const char* kFakePacker = R"SH(#!/bin/sh
[ "$1" = script ] || exit 2
target=$(sed -n 's/^Save Archive: //p' script | tr -d '\r')
printf '%s\n' "$target" >> ../packed.log
cp script ../last-script
[ -e Data/packfail ] && exit 1
( cd Data && find . -type f | LC_ALL=C sort | while read -r p; do printf '%s\t%s\n' "${p#./}" "$(cat "$p")"; done ) > "$target.tmp" && mv "$target.tmp" "$target"
)SH";

inline void writeProgram(const std::filesystem::path& path, const char* text)
{
    writeText(path, text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A fake archive's text from its files.
inline std::string fakeArchive(const std::map<std::string, std::string>& files)
{
    std::string text;
    for (const auto& [path, content] : files)
        text += path + "\t" + content + "\n";
    return text;
}

// A host that runs posted calls when the test pumps them, as an event loop would.
struct PumpHost : RunHost {
    std::mutex lock;
    std::vector<std::function<void()>> posted;
    std::vector<std::string> events;
    std::vector<std::string> messages;
    std::vector<std::string> notices;
    std::string progress;

    void LockControls(bool enable) override { events.push_back(enable ? "unlock" : "lock"); }
    void setDrainWatcher(bool) override {}
    void stopProgressTimer() override {}
    void setProgressText(const std::string& text) override { progress = text; }
    void showMessage(const std::string& text) override { messages.push_back(text); }
    void showNotice(const std::string& text) override { notices.push_back(text); }
    void post(std::function<void()> call) override
    {
        std::lock_guard guard(lock);
        posted.push_back(std::move(call));
    }
    void pump()
    {
        std::vector<std::function<void()>> calls;
        {
            std::lock_guard guard(lock);
            calls.swap(posted);
        }
        for (auto& call : calls)
            call();
    }
};

// Pumps until the run has returned the controls (false after the time-out), then runs
// the finishing step. `during` runs on each turn while the run goes on.
inline bool runToEnd(RunController& controller, PumpHost& host, std::function<void()> during = {},
                     std::chrono::seconds timeout = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (controller.running()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        host.pump();
        if (during && controller.running())
            during();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    controller.Timer1Timer();
    return true;
}

} // namespace qrvl::test
