// Starts launcher.exe with a user argument text and the environment that it and the runtime
// stub behind it will see, answers the launcher's message box, and prints what happened:
// "box=<hex of the box's text>" for every box of the launcher, then "launcher-exit=<code>".
// Runs on a display (xvfb-run), since the box is read from its window.
//
// Usage: chain <launcher.exe> <LOCALAPPDATA> <record file> <exit code of the double> [args]
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

void printHex(const char* label, const char* text) {
  std::printf("%s=", label);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    std::printf("%02x", *p);
  std::printf("\n");
  std::fflush(stdout);
}

// The launcher's box, if it shows one now: a dialog titled "Marlo Desk" of that process.
HWND launcherBox(DWORD process) {
  for (HWND w = FindWindowA("#32770", "Marlo Desk"); w;
       w = FindWindowExA(nullptr, w, "#32770", "Marlo Desk")) {
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner == process) return w;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: chain <launcher.exe> <LOCALAPPDATA> <record> <exit> [args]\n");
    return 2;
  }
  SetEnvironmentVariableA("LOCALAPPDATA", argv[2]);
  SetEnvironmentVariableA("JLI_DOUBLE_RECORD", argv[3]);
  SetEnvironmentVariableA("JLI_DOUBLE_EXIT", argv[4]);
  SetEnvironmentVariableA("SOFTPHONE_SOFTWARE_RENDER", nullptr);
  std::string line = std::string("\"") + argv[1] + "\" " + (argc == 6 ? argv[5] : "");

  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    std::printf("error=CreateProcessA failed with %lu\n", GetLastError());
    return 1;
  }
  // At most 60 s: the launcher waits 10 s for the runtime, then shows at most one box.
  bool ended = false;
  HWND answered = nullptr;
  for (int tick = 0; tick < 600 && !ended; ++tick) {
    ended = WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0;
    HWND box = ended ? nullptr : launcherBox(pi.dwProcessId);
    if (box && box != answered) {
      char text[4096] = {};
      GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
      printHex("box", text);
      answered = box;
    }
    if (box) PostMessageA(box, WM_COMMAND, IDOK, 0);
  }
  int rc = 0;
  if (ended) {
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    std::printf("launcher-exit=%lu\n", code);
  } else {
    std::printf("error=the launcher did not end within 60 s\n");
    TerminateProcess(pi.hProcess, 3);
    rc = 1;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return rc;
}
