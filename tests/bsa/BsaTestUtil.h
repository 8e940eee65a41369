/*
 * Holds the file and process plumbing that the BSA tests share. The sample and tool folders come
 * from macros that the build must define. A test usually makes a TempDir, lets the library or a
 * program write below it, and compares the resulting listTree snapshot with an expected one. run()
 * keeps its error capture in the working folder and removes it before returning, so it does not
 * show up in a later snapshot.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace bsatest {

namespace fs = std::filesystem;

inline const fs::path kData = fs::path(QRVL_TESTDATA_DIR) / "bsa";
inline const fs::path kTools = fs::path(QRVL_PROGRAM_DIR) / "tools";

inline std::vector<std::uint8_t> readBytes(const fs::path& p)
{
    // A file that cannot be opened gives an empty vector, not an error.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void writeBytes(const fs::path& p, std::string_view data)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A fresh folder removed at the end of the test.
class TempDir {
public:
    TempDir()
    {
        std::random_device rd;
        m_path = fs::temp_directory_path() / ("qrvl-bsa-" + std::to_string(rd()) + std::to_string(::getpid()));
        fs::create_directories(m_path);
    }
    ~TempDir()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }
    fs::path operator/(const std::string& s) const { return m_path / s; }

private:
    fs::path m_path;
};

// Every regular file below root, by its path relative to root.
inline std::map<std::string, std::vector<std::uint8_t>> listTree(const fs::path& root)
{
    std::map<std::string, std::vector<std::uint8_t>> out;
    if (!fs::exists(root))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[e.path().lexically_relative(root).string()] = readBytes(e.path());
    return out;
}

struct RunResult {
    int exitCode = -1;
    std::string err;
};

// Runs a program without a shell, in folder cwd, capturing its standard error.
inline RunResult run(const std::vector<std::string>& argv, const fs::path& cwd)
{
    const fs::path errFile = cwd / ".stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // _exit ends the child without running the exit handlers it inherited from the test
        // process.
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(127);
        FILE* e = std::freopen(errFile.c_str(), "w", stderr);
        (void)e;
        FILE* o = std::freopen("/dev/null", "w", stdout);
        (void)o;
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    RunResult r;
    // A program ended by a signal gives -1, so it also counts as a failure.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const auto bytes = readBytes(errFile);
    r.err.assign(bytes.begin(), bytes.end());
    fs::remove(errFile);
    return r;
}

} // namespace bsatest
