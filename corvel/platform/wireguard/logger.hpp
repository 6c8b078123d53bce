// The engine's logger.
#pragma once

#include <string>
#include <string_view>

namespace corvel::wg {

enum class LogLevel { Silent, Error, Verbose };

struct Logger {
    LogLevel level = LogLevel::Error;
    std::string prefix;  // "corvel: "

    // Writes "ERROR: " prefix, local "yyyy/mm/dd hh:mm:ss ", the message and a line feed
    // (unless it ends with one) in one write to the standard output handle that the
    // process had when the library was loaded; dropped when there is none.
    void error(std::string_view message) const;
    // Dropped unless the level is Verbose.
    void verbose(std::string_view message) const;
};

}  // namespace corvel::wg
