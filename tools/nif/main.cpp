// NifSkope: the mesh tool the program starts, as
//   NifSkope qrvl_thread "<path>"                (original edition)
//   NifSkope qrvl_thread --game se "<path>"      (Special Edition)
// which optimizes that one file in place, or as
//   NifSkope qrvl_thread [--game le|se] --batch
// which optimizes every path it reads from standard input, one per line, and answers each
// with one line on standard output: the exit code the one-file form would have given, a
// tab and the message; when the mesh was optimized or had nothing to gain, then also what
// the file now holds (see batchAnswer), so that the caller records it without reading the
// file again. It ends at the end of its input, or after the mesh in hand when asked to
// stop. It asks nothing and opens no window.

#include "MeshTool.h"
#include "common/MeshToolExit.h"
#include "common/ToolLife.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <exception>
#include <openssl/evp.h>
#include <string>
#include <string_view>

namespace {

std::string md5Hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1)
        return {};
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0x0F];
    }
    return hex;
}

// The answer's fields after the message, tab-separated: the MD5 digest (upper-case hex)
// of the bytes the file now holds and their size; when nothing was written, also the
// file's status as it was read (modification and change times in nanoseconds, device,
// inode) and the file system's clock just before it was taken, so that the caller can
// fingerprint it. Nothing when the content is not known.
std::string batchAnswer(const qrvl::nif::FileLeft& left)
{
    if (!left.known)
        return {};
    const std::string digest = md5Hex(left.content);
    if (digest.empty())
        return {};
    std::string fields = "\t" + digest + "\t" + std::to_string(left.content.size());
    const struct stat& st = left.read.status;
    if (!left.written && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) == left.content.size()) {
        const auto ns = [](const struct timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
        for (const std::int64_t v : { ns(st.st_mtim), ns(st.st_ctim) })
            fields += "\t" + std::to_string(v);
        for (const std::uint64_t v : { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino) })
            fields += "\t" + std::to_string(v);
        fields += "\t" + std::to_string(left.read.clockNs);
    }
    return fields;
}

} // namespace

int main(int argc, char** argv)
{
    // Started by a run: ends with it (its parent may already be gone).
    if (!qrvl::tieToParent())
        return 143;
    using namespace qrvl::nif;
    using qrvl::GameEdition;
    // "--game se" after the command word: the mesh is for the Special Edition. Without it
    // (the one-path form) it is for the original edition.
    GameEdition game = GameEdition::OriginalEdition;
    int pathArg = 2;
    const bool batch = argc >= 3 && std::string_view(argv[argc - 1]) == "--batch";
    if (batch)
        --argc;
    bool usable = argc >= (batch ? 2 : 3) && std::string_view(argv[1]) == "qrvl_thread";
    if (usable && argc >= 3 && std::string_view(argv[2]) == "--game") {
        const std::string_view value = argc >= 4 ? std::string_view(argv[3]) : std::string_view();
        usable = value == "le" || value == "se";
        game = value == "se" ? GameEdition::SpecialEdition : GameEdition::OriginalEdition;
        pathArg = 4;
    }
    if (!usable || argc != (batch ? pathArg : pathArg + 1) || (!batch && argv[pathArg][0] == '\0')) {
        std::fputs("usage: NifSkope qrvl_thread [--game le|se] \"<path of a .nif file>\"\n"
                   "       NifSkope qrvl_thread [--game le|se] --batch\n"
                   "Optimizes that Skyrim mesh in place without changing how it looks, for the\n"
                   "original edition (le, the default) or the Special Edition (se). With --batch,\n"
                   "every path read from standard input (one per line), each answered on standard\n"
                   "output by a line with its exit code, a tab and the message.\n"
                   "Exit codes: 0 optimized, 1 error, 2 usage, 3 nothing to gain, 4 damaged, 5 cannot write,\n"
                   "6 cannot read, 7 another game or version, 8 cannot optimize without a visible change,\n"
                   "143 stopped. Only 0 changes the file.\n",
            stderr);
        return int(qrvl::MeshToolExit::Usage);
    }
    // The caller may give no standard handles at all; a closed pipe must not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    installStopHandlers();

    if (batch) {
        std::ios::sync_with_stdio(false);
        for (std::string path; !stopRequested() && std::getline(std::cin, path);) {
            int code = int(qrvl::MeshToolExit::Error);
            std::string message;
            std::string fields;
            try {
                FileLeft left;
                ToolOutcome outcome;
                if (path.empty()) {
                    outcome.status = ToolStatus::Unreadable;
                    outcome.message = "no path";
                } else {
                    outcome = optimizeFile(path, {}, game, &left);
                }
                code = exitCode(outcome.status);
                message = outcome.message;
                if (outcome.status == ToolStatus::Written || outcome.status == ToolStatus::Unchanged)
                    fields = batchAnswer(left);
            } catch (const std::exception& e) {
                code = int(qrvl::MeshToolExit::Error);
                fields.clear();
                message = e.what();
            }
            for (char& c : message)
                if (c == '\n' || c == '\t')
                    c = ' ';
            std::fprintf(stdout, "%d\t%s%s\n", code, message.c_str(), fields.c_str());
            std::fflush(stdout);
        }
        return stopRequested() ? int(qrvl::MeshToolExit::Stopped) : 0;
    }

    const std::string path = argv[pathArg];
    ToolOutcome outcome;
    try {
        outcome = optimizeFile(path, {}, game);
    } catch (const std::exception& e) {
        // The file is replaced only as the very last step, so it is still as it was.
        std::fprintf(stderr, "NifSkope: %s: %s\n", path.c_str(), e.what());
        return int(qrvl::MeshToolExit::Error);
    }
    const int code = exitCode(outcome.status);
    std::FILE* stream = code == 0 && outcome.status == ToolStatus::Written ? stdout : stderr;
    std::fprintf(stream, "NifSkope: %s: %s\n", path.c_str(), outcome.message.c_str());
    for (const auto& note : outcome.notes)
        std::fprintf(stream, "  %s\n", note.c_str());
    return code;
}
