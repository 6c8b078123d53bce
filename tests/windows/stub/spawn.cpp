// Runs a plan of program starts, each with an exact wide command line, so that every case of a
// test shares one Wine start. The plan file (UTF-8) holds four lines per start: the exit code
// that jli.dll's double is to return, the conversion call that a test build of the stub is to
// fail (0 for none), the path of the double's record file, the command line. Each child gets
// this program's standard handles; for each one a line gives the active ANSI code page and the
// child's whole 32-bit exit code, which a Linux exit status could not carry.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::wstring wide(const std::string& utf8) {
  int size = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring text(size, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, text.data(), size);
  text.resize(size - 1);
  return text;
}

// Returns false when the child cannot be started or does not end in time.
bool runOne(int index, std::wstring line) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  std::fflush(stdout);
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    std::printf("spawn: case=%d error=CreateProcessW failed with %lu\n", index, GetLastError());
    return false;
  }
  bool ended = WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0;
  if (ended) {
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    std::printf("spawn: case=%d acp=%u exit=%lu\n", index, GetACP(), code);
  } else {
    std::printf("spawn: case=%d error=the child did not end within 60 s\n", index);
    TerminateProcess(pi.hProcess, 3);
  }
  std::fflush(stdout);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return ended;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: spawn <plan file>\n");
    return 2;
  }
  std::ifstream plan(argv[1], std::ios::binary);
  if (!plan) {
    std::fprintf(stderr, "spawn: cannot open %s\n", argv[1]);
    return 2;
  }
  std::string exitCode, failingCall, recordPath, line;
  int index = 0;
  bool ok = true;
  while (std::getline(plan, exitCode) && std::getline(plan, failingCall) &&
         std::getline(plan, recordPath) && std::getline(plan, line)) {
    SetEnvironmentVariableW(L"JLI_DOUBLE_EXIT", wide(exitCode).c_str());
    SetEnvironmentVariableW(L"STUB_FAIL_CONVERSION", wide(failingCall).c_str());
    SetEnvironmentVariableW(L"JLI_DOUBLE_RECORD", wide(recordPath).c_str());
    ok = runOne(index++, wide(line)) && ok;
  }
  return ok ? 0 : 1;
}
