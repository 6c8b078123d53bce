// MarloDesk.exe: enters the Java runtime's launcher library with the process's own command line,
// converted to the active ANSI code page, and the fixed settings of the windowed Java 21 runtime.
#include <windows.h>

#include "stub/jli.hpp"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  JLI_InitArgProcessing(false, false);
  LPWSTR wide = GetCommandLineW();
  // UTF-8 accepts no conversion flags; every other code page gets the default character for
  // whatever it cannot hold exactly, never a look-alike.
  DWORD flags = GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS | WC_COMPOSITECHECK | WC_DEFAULTCHAR;
  int size = WideCharToMultiByte(CP_ACP, flags, wide, -1, nullptr, 0, nullptr, nullptr);
  // A size of 0 would turn the second call into another size query over an unwritten block.
  if (size == 0) return 1;
  char* ansi = static_cast<char*>(JLI_MemAlloc(static_cast<size_t>(static_cast<long long>(size))));
  if (WideCharToMultiByte(CP_ACP, flags, wide, -1, ansi, size, nullptr, nullptr) == 0) return 1;

  JLI_CmdToArgs(ansi);
  int count = JLI_GetStdArgc();
  StdArg* records = JLI_GetStdArgs();
  char** argv = static_cast<char**>(
      JLI_MemAlloc(static_cast<size_t>(static_cast<long long>(count) + 1) * sizeof(char*)));
  for (int i = 0; i < count; ++i) argv[i] = records[i].arg;
  argv[count] = nullptr;

  const char* version = "21.0.12.1+1-LTS";
  return JLI_Launch(count, argv, 0, nullptr, 0, nullptr, version, version, "javaw", "openjdk",
                    false, true, true, 0);
}
