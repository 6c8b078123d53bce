/* Built as corvel.dll: a tunnel library whose blocks come from the process heap instead of
   msvcrt's malloc, so that msvcrt's free in its callers would release a foreign block. */
#include <windows.h>

BOOL WINAPI DllMainCRTStartup(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}

__declspec(dllexport) char* ProbeText(void) {
    char* block = HeapAlloc(GetProcessHeap(), 0, 3);
    if (block) CopyMemory(block, "ok", 3);
    return block;
}
