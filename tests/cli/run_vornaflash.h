// Running the real vornaflash against the emulated module, as a user's shell would.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/test_files.h"

struct Result {
    int status = -1;  // the exit status, -1 when a signal ended it
    std::string out;
    std::string err;
};

inline std::string text(const std::filesystem::path& path) {
    const std::vector<std::uint8_t> bytes = readBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// vornaflash started with exactly these argument bytes, in `dir`, its flash folder
// dir/flash, its output in dir/out.txt and dir/err.txt. Each environment entry
// "NAME=value" sets a variable, "NAME=" unsets it; `beforeExec` runs in the child
// last (a resource limit, a signal ignored). Returns its process.
inline pid_t startVornaflash(const std::filesystem::path& dir, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment = {},
                             const std::function<void()>& beforeExec = {}) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(dir.c_str()) != 0) _exit(127);
        const int out = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        setenv("VORNA_SIM_FLASH_DIR", (dir / "flash").c_str(), 1);
        for (const std::string& variable : environment) {
            if (variable.back() == '=') {
                unsetenv(variable.substr(0, variable.size() - 1).c_str());
            } else {
                putenv(const_cast<char*>(variable.c_str()));
            }
        }
        std::vector<char*> argv = {const_cast<char*>(VORNAFLASH)};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (beforeExec) beforeExec();
        ::execv(VORNAFLASH, argv.data());
        _exit(127);
    }
    return child;
}

// Waits for a started vornaflash to end and takes what it wrote.
inline Result finishVornaflash(const std::filesystem::path& dir, pid_t child) {
    int raw = 0;
    ::waitpid(child, &raw, 0);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text(dir / "out.txt"), text(dir / "err.txt")};
}

// vornaflash run to its end, as startVornaflash starts it.
inline Result runVornaflash(const std::filesystem::path& dir, const std::vector<std::string>& arguments,
                            const std::vector<std::string>& environment = {}) {
    return finishVornaflash(dir, startVornaflash(dir, arguments, environment));
}

// A file's SHA-256 as sha256sum gives it: the digest a record must name.
inline std::string sha256Of(const std::filesystem::path& path) {
    std::FILE* pipe = ::popen(("sha256sum '" + path.string() + "'").c_str(), "r");
    char digest[65] = {};
    const bool read = pipe != nullptr && std::fread(digest, 1, 64, pipe) == 64;
    if (pipe != nullptr) ::pclose(pipe);
    return read ? digest : "";
}

// A command-line test's fixture: `dir`, made fresh under the system's temporary folder
// and named by the test, with the emulated module's flash folder in it; removed after a
// test that passed, kept after one that failed, to look at.
template <class Base = ::testing::Test>
class InWorkFolder : public Base {
protected:
    void SetUp() override {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "-" + test->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir = std::filesystem::temp_directory_path() / ("vorna-" + std::to_string(::getpid()) + "-" + name);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "flash");
    }
    void TearDown() override {
        if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
    }

    std::filesystem::path dir;
};
