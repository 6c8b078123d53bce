// Named checks for the test programs that drive the tunnel library from outside: each check
// prints one "ok" or "FAIL" line and the run goes on, so one failure does not hide the rest.
#pragma once

#include <cstdio>
#include <string>

namespace corvel::testing {

inline int& failedChecks() {
    static int failed = 0;
    return failed;
}

inline void check(const std::string& what, bool ok) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok) ++failedChecks();
}

// The program's exit code after its last check, with a summary line.
inline int checksResult() {
    if (failedChecks()) {
        std::printf("%d check(s) failed\n", failedChecks());
        return 1;
    }
    std::printf("all checks passed\n");
    return 0;
}

}  // namespace corvel::testing
