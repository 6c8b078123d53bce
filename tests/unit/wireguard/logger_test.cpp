// The engine's log lines: their form, and where they go.
#include <gtest/gtest.h>

#include <regex>
#include <cstdlib>
#include <string>

#include "corvel/platform/wireguard/device.hpp"
#include "corvel/platform/wireguard/log_line.hpp"
#include "tests/unit/wireguard/memory_tun.hpp"
#include "corvel/platform/wireguard/logger.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace corvel::wg {
namespace {

TEST(LogLine, Form) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 5;
    tm.tm_hour = 8;
    tm.tm_min = 4;
    tm.tm_sec = 9;
    struct Case {
        const char* message;
        const char* line;
    };
    const Case cases[] = {
        {"message", "ERROR: corvel: 2026/12/05 08:04:09 message\n"},
        {"ends with a line feed\n", "ERROR: corvel: 2026/12/05 08:04:09 ends with a line feed\n"},
        {"", "ERROR: corvel: 2026/12/05 08:04:09 \n"},
        {"two\nlines", "ERROR: corvel: 2026/12/05 08:04:09 two\nlines\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatLogLine("ERROR", "corvel: ", c.message, tm), c.line);
}

// Keeps only our lines; the child's test runner writes its own as well.
std::string ourLines(const std::string& out) {
    std::string ours;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t end = out.find('\n', pos);
        end = end == std::string::npos ? out.size() : end + 1;
        if (out.compare(pos, 7, "ERROR: ") == 0) ours += out.substr(pos, end - pos);
        pos = end;
    }
    return ours;
}

#ifdef _WIN32
// Runs this test program again with one mode and returns what its standard output got.
std::string runChild(const char* mode, bool noStdout) {
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    char path[MAX_PATH];
    GetTempFileNameA(dir, "cwl", 0, path);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = noStdout ? nullptr : file;
    si.hStdError = nullptr;
    si.hStdInput = nullptr;
    SetEnvironmentVariableA("CORVEL_LOG_CHILD", mode);
    std::string cmd = std::string("\"") + exe + "\" --gtest_filter=LoggerChild.*";
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessA(exe, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &si, &pi);
    SetEnvironmentVariableA("CORVEL_LOG_CHILD", nullptr);
    EXPECT_TRUE(started);
    std::string out;
    if (started) {
        WaitForSingleObject(pi.hProcess, 60000);
        DWORD code = 1;
        GetExitCodeProcess(pi.hProcess, &code);
        EXPECT_EQ(code, 0u) << mode;
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(file, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    }
    CloseHandle(file);
    DeleteFileA(path);
    return ourLines(out);
}

void moveStdoutAway() {
    HANDLE nul = CreateFileA("NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    SetStdHandle(STD_OUTPUT_HANDLE, nul);
}
#else
// Runs this test program again with one flag and returns what its original standard output got.
std::string runChild(const char* mode, bool closeStdout) {
    char path[] = "/tmp/corvel-log-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (closeStdout) {
            ::close(1);
        } else {
            dup2(fd, 1);
        }
        setenv("CORVEL_LOG_CHILD", mode, 1);
        execl("/proc/self/exe", "logger-child", "--gtest_filter=LoggerChild.*", nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode;
    std::string out;
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
    ::close(fd);
    unlink(path);
    return ourLines(out);
}

void moveStdoutAway() {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
}
#endif

// The child side: runs only when started by runChild.
TEST(LoggerChild, Writes) {
    const char* mode = std::getenv("CORVEL_LOG_CHILD");
    if (!mode) GTEST_SKIP() << "runs as a child of the logger tests";
    Logger logger{LogLevel::Error, "corvel: "};
    if (std::string(mode) == "ipc") {
        auto dev = Device::create(std::make_shared<testing::MemoryTun>(), makeDefaultBind(), logger);
        EXPECT_TRUE(dev->ipcSet("no equals sign\n"));
        dev->close();
        return;
    }
    logger.error("first");
    logger.verbose("not shown");
    moveStdoutAway();
    logger.error("after redirection");
}

TEST(Logger, WritesErrorsToTheStdoutItWasLoadedWith) {
    const std::string out = runChild("write", false);
    // The verbose line is dropped, and the line written after stdout moved still arrives.
    const std::regex form(
        "ERROR: corvel: \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} first\n"
        "ERROR: corvel: \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} after redirection\n");
    EXPECT_TRUE(std::regex_match(out, form)) << out;
}

TEST(Logger, RejectedConfigurationIsLoggedWithItsText) {
    const std::string out = runChild("ipc", false);
    const std::regex form(
        "ERROR: corvel: \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} "
        "IPC error -71: failed to parse line \"no equals sign\"\n");
    EXPECT_TRUE(std::regex_match(out, form)) << out;
}

TEST(Logger, NoStdoutDropsLinesQuietly) {
    EXPECT_EQ(runChild("closed", true), "");
}

}  // namespace
}  // namespace corvel::wg

