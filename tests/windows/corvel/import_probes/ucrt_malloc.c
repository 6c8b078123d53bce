/* A library that hands out blocks of the universal C runtime's heap: a caller that releases
   them with msvcrt's free corrupts one heap or the other. Linked without MinGW's start-up
   code, which belongs to msvcrt.dll, so it brings its own entry. */
#include <windows.h>

#include <stdlib.h>
#include <string.h>

BOOL WINAPI DllMainCRTStartup(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}

__declspec(dllexport) char* ProbeText(void) {
    char* block = malloc(3);
    if (block) memcpy(block, "ok", 3);
    return block;
}
