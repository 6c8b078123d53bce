// The text of one engine log line.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace corvel::wg {

// "LEVEL: " prefix "yyyy/mm/dd hh:mm:ss " message, and a line feed unless the message ends
// with one.
std::string formatLogLine(std::string_view level, std::string_view prefix,
                          std::string_view message, const std::tm& localTime);

}  // namespace corvel::wg
