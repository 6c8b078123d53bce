// Force-included into a test build of the runtime stub: its calls of WideCharToMultiByte go to
// failingConversion, which fails the call whose number STUB_FAIL_CONVERSION gives (1 or 2) and
// passes every other call on to the system.
#pragma once

#include <windows.h>

int WINAPI failingConversion(UINT codePage, DWORD flags, LPCWCH wide, int wideLength, LPSTR out,
                             int outSize, LPCCH defaultChar, LPBOOL usedDefault);

#define WideCharToMultiByte failingConversion
