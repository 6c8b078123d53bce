// Test double of jre\bin\MarloDesk.exe for the launcher's tests. It reads control.txt beside
// itself ("<exit code> <delay ms>"), records what it was started with in record.txt beside
// itself, writes one line to standard output and one to standard error, waits, writes
// finished.txt and exits with the given code.
//
// record.txt holds one "key=value" line each for: cmdline, cwd, the variables PATH and
// MARLO_SOFTPHONE_LOG_CAPTURED (the bare key when unset), and stdin, stdout, stderr (the kind
// of each standard handle: none, disk, char, pipe or other), then stdin-read (eof when a read
// of standard input ends at once without error, as on NUL).
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

std::string besideMe(const char* name) {
  char path[MAX_PATH * 4] = {};
  GetModuleFileNameA(nullptr, path, sizeof path);
  if (char* slash = strrchr(path, '\\')) slash[1] = '\0';
  return std::string(path) + name;
}

std::string handleKind(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (GetFileType(h)) {
    case FILE_TYPE_DISK: return "disk";
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_PIPE: return "pipe";
    default: return "other";
  }
}

std::string variable(const char* name) {
  static char value[32768];
  SetLastError(0);
  DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return name;
  return std::string(name) + "=" + std::string(value, n < sizeof value ? n : 0);
}

void writeFile(const std::string& path, const std::string& text) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(f);
}

void say(DWORD which, const char* text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  int exitCode = 0;
  int delayMs = 0;
  if (FILE* control = fopen(besideMe("control.txt").c_str(), "r")) {
    if (fscanf(control, "%d %d", &exitCode, &delayMs) != 2) exitCode = 99;
    fclose(control);
  }

  char cwd[MAX_PATH * 4] = {};
  GetCurrentDirectoryA(sizeof cwd, cwd);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::string stdinRead = "none";
  if (in != nullptr && in != INVALID_HANDLE_VALUE) {
    char byte[16];
    DWORD got = 0;
    stdinRead = ReadFile(in, byte, sizeof byte, &got, nullptr) ? (got == 0 ? "eof" : "data")
                                                               : "error";
  }
  std::string record = std::string("cmdline=") + GetCommandLineA() + "\n" + "cwd=" + cwd + "\n" +
                       variable("PATH") + "\n" + variable("MARLO_SOFTPHONE_LOG_CAPTURED") + "\n" +
                       "stdin=" + handleKind(in) + "\n" +
                       "stdout=" + handleKind(GetStdHandle(STD_OUTPUT_HANDLE)) + "\n" +
                       "stderr=" + handleKind(GetStdHandle(STD_ERROR_HANDLE)) + "\n" +
                       "stdin-read=" + stdinRead + "\n";
  writeFile(besideMe("record.txt"), record);

  say(STD_OUTPUT_HANDLE, "fake runtime: to stdout\r\n");
  say(STD_ERROR_HANDLE, "fake runtime: to stderr\r\n");
  if (delayMs > 0) Sleep(static_cast<DWORD>(delayMs));
  writeFile(besideMe("finished.txt"), "finished\n");
  return exitCode;
}
