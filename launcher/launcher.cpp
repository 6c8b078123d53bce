// launcher.exe: the program the user starts. It puts the installation's own folders first on the
// search path, prepares the per-user folder and its tmp folder, composes the Java runtime's
// command line, starts jre\bin\MarloDesk.exe with its output appended to launch.log, and shows
// the log's tail when the runtime fails within its first ten seconds.
//
// One pass over fixed buffers on the stack; every text is formatted with its buffer's size as
// the bound, so a text that does not fit is cut and still ends with a zero byte.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// snprintf must be the C99 one, which always terminates a cut text; msvcrt's _snprintf does not.
#if !defined(__USE_MINGW_ANSI_STDIO) || !__USE_MINGW_ANSI_STDIO
#error "launcher needs MinGW's C99 snprintf (__USE_MINGW_ANSI_STDIO)"
#endif

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  static const char title[] = "Marlo Desk";
  static const char couldNotStart[] = "Could not start Marlo Desk.";

  // The argument text is worked out here from the process's command line, bytes compared
  // unsigned: the start-up code's own text compares them as signed chars and so takes every
  // byte of 0x80 or more, a letter in the ANSI code page, for a blank. The program name ends at
  // the first blank or control character outside double quotes; the blanks after it are not
  // part of the arguments.
  const char* args = GetCommandLineA();
  if (!args) args = "";
  bool quoted = false;
  for (; *args != '\0'; ++args) {
    const unsigned char byte = static_cast<unsigned char>(*args);
    if (byte == '"') quoted = !quoted;
    else if (byte <= ' ' && !quoted) break;
  }
  while (*args == ' ' || *args == '\t') ++args;

  // 1. Installation folder. A path the system had to cut would lead to wrong folders
  //    everywhere below, so a cut (or no path at all) ends the run here.
  char modulePath[260];
  char launcherPath[260];
  DWORD moduleLength = GetModuleFileNameA(nullptr, modulePath, sizeof modulePath);
  if (moduleLength == 0 || moduleLength >= sizeof modulePath) {
    MessageBoxA(nullptr, couldNotStart, title, MB_ICONERROR | MB_OK);
    return 1;
  }
  snprintf(launcherPath, sizeof launcherPath, "%s", modulePath);
  if (char* lastBackslash = strrchr(modulePath, '\\')) *lastBackslash = '\0';
  const char* installDir = modulePath;

  // 2. Search path: the installation's resources and jre\bin first, then the old value.
  char searchPath[8192];
  const char* oldPath = getenv("PATH");
  snprintf(searchPath, sizeof searchPath, "%s\\resources;%s\\jre\\bin;%s", installDir, installDir,
           oldPath ? oldPath : "");
  SetEnvironmentVariableA("PATH", searchPath);

  // 3. Software rendering on request: only the first character counts.
  const char* softwareRender = getenv("SOFTPHONE_SOFTWARE_RENDER");
  const char* renderOption =
      softwareRender && softwareRender[0] == '1' ? "-Dskiko.renderApi=SOFTWARE " : "";

  // 4. Per-user folder and tmp folder; an entry that already holds the name counts as made.
  char tmpDir[260];
  memset(tmpDir, 0, sizeof tmpDir);
  if (const char* localAppData = getenv("LOCALAPPDATA")) {
    snprintf(tmpDir, sizeof tmpDir, "%s\\Marlo Desk", localAppData);
    CreateDirectoryA(tmpDir, nullptr);
    snprintf(tmpDir, sizeof tmpDir, "%s\\Marlo Desk\\tmp", localAppData);
    if (!CreateDirectoryA(tmpDir, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      tmpDir[0] = '\0';
    }
  }

  // 5. Libraries that earlier runtimes unpacked into tmp; one still held open stays.
  if (tmpDir[0] != '\0') {
    char pattern[268];
    snprintf(pattern, sizeof pattern, "%s\\*.dll", tmpDir);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        char doomed[520];
        snprintf(doomed, sizeof doomed, "%s\\%s", tmpDir, found.cFileName);
        DeleteFileA(doomed);
      } while (FindNextFileA(search, &found));
      FindClose(search);
    }
  }

  // 6. Temporary-folder option.
  char tmpOption[292];
  memset(tmpOption, 0, sizeof tmpOption);
  if (tmpDir[0] != '\0') snprintf(tmpOption, sizeof tmpOption, "-Djava.io.tmpdir=\"%s\" ", tmpDir);

  // 7. The runtime's command line; both optional options carry their own trailing blank.
  char commandLine[4096];
  snprintf(commandLine, sizeof commandLine,
           "\"%s\\jre\\bin\\%s\" %s-Dcompose.application.resources.dir=\"%s\\resources\" "
           "-Djava.library.path=\"%s\\resources\" "
           "-Dcompose.application.configure.swing.globals=true -Djpackage.app-path=\"%s\" "
           "%s-cp \"%s\\app\\*\" marlo.softphone.desktop.MainKt %s",
           installDir, "MarloDesk.exe", tmpOption, installDir, installDir, launcherPath,
           renderOption, installDir, args);

  // 8. Log folder and log path: LOCALAPPDATA, else TEMP, else the current folder.
  const char* logBase = getenv("LOCALAPPDATA");
  if (!logBase) logBase = getenv("TEMP");
  if (!logBase) logBase = ".";
  char logDir[260];
  char logPath[260];
  snprintf(logDir, sizeof logDir, "%s\\Marlo Desk", logBase);
  CreateDirectoryA(logDir, nullptr);
  snprintf(logPath, sizeof logPath, "%s\\launch.log", logDir);

  // 9. Tells the application that its output is captured, whether or not it can be.
  SetEnvironmentVariableA("MARLO_SOFTPHONE_LOG_CAPTURED", "1");

  // 10. Inheritable handles: the log opened for appending only, never truncated, and NUL.
  SECURITY_ATTRIBUTES inheritable;
  memset(&inheritable, 0, sizeof inheritable);
  inheritable.nLength = sizeof inheritable;
  inheritable.lpSecurityDescriptor = nullptr;
  inheritable.bInheritHandle = TRUE;
  HANDLE logFile = CreateFileA(logPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inheritable, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE nullDevice = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, OPEN_EXISTING, 0, nullptr);

  // 11. Redirect the child's standard handles only when both opened.
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  BOOL inheritHandles = FALSE;
  if (logFile != INVALID_HANDLE_VALUE && nullDevice != INVALID_HANDLE_VALUE) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullDevice;
    startup.hStdOutput = logFile;
    startup.hStdError = logFile;
    inheritHandles = TRUE;
  }

  // 12. The runtime stub, in the installation folder, with the environment set above.
  PROCESS_INFORMATION child;
  memset(&child, 0, sizeof child);
  if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, inheritHandles, 0, nullptr,
                      installDir, &startup, &child)) {
    MessageBoxA(nullptr, couldNotStart, title, MB_ICONERROR | MB_OK);
    return 1;
  }

  // 13. A runtime that is still running after ten seconds has started; it is left alone.
  DWORD exitCode = 0;
  if (WaitForSingleObject(child.hProcess, 10000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(child.hProcess, &exitCode);

    // 14. A failed start: show the end of the log.
    if (exitCode != 0) {
      char tail[1400];
      memset(tail, 0, sizeof tail);
      HANDLE reader = CreateFileA(logPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (reader != INVALID_HANDLE_VALUE) {
        LARGE_INTEGER size;
        if (GetFileSizeEx(reader, &size)) {
          LARGE_INTEGER start;
          start.QuadPart = size.QuadPart > 1399 ? size.QuadPart - 1399 : 0;
          SetFilePointerEx(reader, start, nullptr, FILE_BEGIN);
          DWORD bytesRead = 0;
          if (ReadFile(reader, tail, 1399, &bytesRead, nullptr)) tail[bytesRead] = '\0';
        }
        CloseHandle(reader);
      }
      char message[1960];
      snprintf(message, sizeof message, "Marlo Desk could not start.\n\n%s\nFull details: %s", tail,
               logPath);
      MessageBoxA(nullptr, message, title, MB_ICONERROR | MB_OK);
    }
  }

  // 15. Closing; a child still running keeps going.
  if (nullDevice != INVALID_HANDLE_VALUE) CloseHandle(nullDevice);
  if (logFile != INVALID_HANDLE_VALUE) CloseHandle(logFile);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  return 0;
}
