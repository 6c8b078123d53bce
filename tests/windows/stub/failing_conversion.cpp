#include <windows.h>

#include <cstdlib>

int WINAPI failingConversion(UINT codePage, DWORD flags, LPCWCH wide, int wideLength, LPSTR out,
                             int outSize, LPCCH defaultChar, LPBOOL usedDefault) {
  static int calls = 0;
  const char* failing = std::getenv("STUB_FAIL_CONVERSION");
  if (failing && std::atoi(failing) == ++calls) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return WideCharToMultiByte(codePage, flags, wide, wideLength, out, outSize, defaultChar,
                             usedDefault);
}
