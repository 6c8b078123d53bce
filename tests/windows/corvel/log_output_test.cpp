// Where corvel.dll's engine log lines go: to the standard output handle the process had when
// the library was loaded, and nowhere when it had none. The program runs itself as a child
// with the standard handles each case asks for; the child loads the library, makes the engine
// reject a configuration line and writes the returned error text to a file of its own.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "tests/support/c_entries.hpp"
#include "tests/support/checks.hpp"

namespace {

using namespace corvel::testing;

HANDLE createFile(const std::string& path, bool inheritable) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, inheritable ? TRUE : FALSE};
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void writeFile(const std::string& path, const std::string& text) {
    HANDLE h = createFile(path, false);
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(h);
}

std::string readFile(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// The child: optionally drops its standard output first, loads the library, optionally moves
// its standard output elsewhere, and starts a tunnel that the engine refuses.
int child(const std::string& mode, const std::string& resultPath, const std::string& movedPath) {
    if (mode == "set-null-before-load") SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
    auto lib = bindCEntries(loadLibrary("corvel.dll"));
    if (!lib) return 3;
    HANDLE moved = INVALID_HANDLE_VALUE;
    if (mode == "moved-after-load") {
        moved = createFile(movedPath, false);
        SetStdHandle(STD_OUTPUT_HANDLE, moved);
    }
    std::string config = "listen_port=notanumber\n";
    std::string address = "10.77.0.2";
    std::string allowed = "10.77.0.0/24";
    std::string target = "10.77.0.1:7000";
    char* error = lib->start(config.data(), address.data(), 1420, allowed.data(), 0, 0, target.data());
    writeFile(resultPath, error ? error : "<null>");
    std::free(error);
    lib->stop();
    if (moved != INVALID_HANDLE_VALUE) CloseHandle(moved);
    return 0;
}

struct Case {
    const char* what;
    const char* mode;  // handed to the child
    enum { File, Null, Invalid } stdoutHandle;
    bool expectLine;
};

DWORD runChild(const std::string& self, const Case& c, const std::string& dir, int index) {
    std::string base = dir + "\\case" + std::to_string(index);
    std::string cmd = "\"" + self + "\" --child " + c.mode + " \"" + base + ".result\" \"" +
                      base + ".moved\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE out = INVALID_HANDLE_VALUE;
    switch (c.stdoutHandle) {
        case Case::File: out = createFile(base + ".stdout", true); si.hStdOutput = out; break;
        case Case::Null: si.hStdOutput = nullptr; break;
        case Case::Invalid: si.hStdOutput = INVALID_HANDLE_VALUE; break;
    }
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &si, &pi);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (!ok) return 1000;
    DWORD code = 1001;
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    else TerminateProcess(pi.hProcess, 1002);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3], argv[4]);

    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    std::string dir = std::string(tmp) + "corvel-log-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir.c_str(), nullptr);

    const Case cases[] = {
        {"standard output is a file", "plain", Case::File, true},
        {"standard output moved after the load", "moved-after-load", Case::File, true},
        {"no standard output handle (null)", "plain", Case::Null, false},
        {"no standard output handle (invalid)", "plain", Case::Invalid, false},
        {"standard output dropped before the load", "set-null-before-load", Case::File, false},
    };
    const std::regex line(R"(ERROR: corvel: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (IPC error -22: [^\n]*)\n)");
    int index = 0;
    for (const Case& c : cases) {
        ++index;
        std::string base = dir + "\\case" + std::to_string(index);
        DWORD code = runChild(self, c, dir, index);
        check(std::string(c.what) + ": the child ends normally (exit " + std::to_string(code) + ")",
              code == 0);
        std::string result = readFile(base + ".result");
        check(std::string(c.what) + ": the start returns the -22 error (" + result + ")",
              result.rfind("IPC error -22: ", 0) == 0);
        std::string logged = c.stdoutHandle == Case::File ? readFile(base + ".stdout") : "";
        if (c.expectLine) {
            std::smatch m;
            bool matched = std::regex_match(logged, m, line);
            check(std::string(c.what) + ": one log line with the returned text (" + logged + ")",
                  matched && m[1].str() == result);
        } else {
            check(std::string(c.what) + ": nothing logged (" + logged + ")", logged.empty());
        }
        if (std::string(c.mode) == "moved-after-load") {
            check(std::string(c.what) + ": nothing written to the new handle",
                  readFile(base + ".moved").empty());
        }
    }

    for (int i = 1; i <= index; ++i) {
        for (const char* ext : {".result", ".moved", ".stdout"}) {
            DeleteFileA((dir + "\\case" + std::to_string(i) + ext).c_str());
        }
    }
    RemoveDirectoryA(dir.c_str());

    return checksResult();
}
