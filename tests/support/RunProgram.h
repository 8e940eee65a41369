/*
 * Spawns a program with an argument vector and hands back its exit code and both captured streams
 * in one Output, with no shell in between.
 */
#pragma once

// Runs one of our programs to its end, its standard output and error caught in files in a
// scratch folder and its standard input empty.

#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "support/TempFolder.h"

extern char** environ;

namespace qrvl::test {

struct Output {
    // Stays -1 when the program could not be started or was ended by a signal.
    int code = -1;
    std::string out;
    std::string err;
};

inline Output runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::filesystem::path& scratch)
{
    const std::filesystem::path out = scratch / "stdout", err = scratch / "stderr";
    std::vector<std::string> text { program.string() };
    text.insert(text.end(), args.begin(), args.end());
    // Holds pointers into the strings of text, so text must not change or go away before the
    // spawn. The closing null marks the end of the arguments.
    std::vector<char*> argv;
    for (auto& a : text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These three opens happen in the child, so the test's own streams stay as they are.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    Output result;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read after waitpid, when the program has ended and written all it will write.
    result.out = readText(out);
    result.err = readText(err);
    return result;
}

} // namespace qrvl::test
