#include "corvel/platform/wireguard/logger.hpp"

#include <ctime>

#include "corvel/platform/wireguard/log_line.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace corvel::wg {
namespace {

#ifdef _WIN32
// The standard output handle of the process at the moment the library was loaded.
const HANDLE loadTimeStdout = [] {
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    return h == INVALID_HANDLE_VALUE ? HANDLE{} : h;
}();

void writeWhole(std::string_view line) {
    if (!loadTimeStdout) return;
    DWORD written = 0;
    WriteFile(loadTimeStdout, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::tm localNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}
#else
// A duplicate of descriptor 1 as it was when the library was loaded, so later redirections
// of descriptor 1 by the process do not move our lines.
const int loadTimeStdout = [] {
    if (fcntl(1, F_GETFD) < 0) return -1;
    return fcntl(1, F_DUPFD_CLOEXEC, 3);
}();

void writeWhole(std::string_view line) {
    if (loadTimeStdout < 0) return;
    // One write per line; a short write is not retried, so lines never interleave.
    ssize_t ignored = ::write(loadTimeStdout, line.data(), line.size());
    (void)ignored;
}

std::tm localNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}
#endif

}  // namespace

std::string formatLogLine(std::string_view level, std::string_view prefix,
                          std::string_view message, const std::tm& tm) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string line;
    line.reserve(level.size() + 2 + prefix.size() + 20 + message.size() + 1);
    line.append(level).append(": ").append(prefix).append(stamp).append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    return line;
}

void Logger::error(std::string_view message) const {
    if (level == LogLevel::Silent) return;
    writeWhole(formatLogLine("ERROR", prefix, message, localNow()));
}

void Logger::verbose(std::string_view message) const {
    if (level != LogLevel::Verbose) return;
    writeWhole(formatLogLine("DEBUG", prefix, message, localNow()));
}

}  // namespace corvel::wg
