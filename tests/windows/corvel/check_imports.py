#!/usr/bin/python3
"""Checks that the shipped Windows binaries depend only on DLLs that Windows itself ships.

Lists every DLL in the PE import table (and the delay-load table) of each file named on the
command line and fails on any that is not a system DLL. A program may be given extra allowed
names with NAME=dll1,dll2 (MarloDesk.exe loads the Java runtime's jli.dll).

The one C runtime is msvcrt.dll: the universal C runtime (ucrtbase.dll and its
api-ms-win-crt-*.dll sets) has a heap of its own, and the tunnel library's error texts are
released by its callers with msvcrt's free. So the tunnel library must also take malloc and
free from msvcrt.dll.

For the tunnel library it also shows that libgcrypt and lwIP are inside it: no import names
either, and libgcrypt's own identification text is in the image.
"""
import fnmatch
import os
import sys

import pefile

SYSTEM = {
    "kernel32.dll", "user32.dll", "advapi32.dll", "ws2_32.dll", "msvcrt.dll", "bcrypt.dll",
    "ntdll.dll", "iphlpapi.dll", "shell32.dll", "ole32.dll", "crypt32.dll", "secur32.dll",
}
SYSTEM_PATTERNS = ["api-ms-win-core-*.dll"]
# C runtimes other than msvcrt.dll, each with a heap of its own.
OTHER_CRT_PATTERNS = ["api-ms-win-crt-*.dll", "ucrtbase*.dll", "msvcr[0-9]*.dll", "vcruntime*.dll"]
# Named here so that a failure says what went wrong, not only that a name is unknown.
RUNTIME_PATTERNS = ["libstdc++*", "libgcc*", "libwinpthread*", "libgcrypt*", "libgpg-error*",
                    "*lwip*"]


def imports(path):
    """The imported DLLs in order, each with the names of the functions taken from it."""
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT"],
    ])
    dlls = {}
    for attr in ("DIRECTORY_ENTRY_IMPORT", "DIRECTORY_ENTRY_DELAY_IMPORT"):
        for entry in getattr(pe, attr, []):
            functions = dlls.setdefault(entry.dll.decode("ascii", "replace").lower(), set())
            functions.update(i.name.decode("ascii", "replace") for i in entry.imports if i.name)
    return dlls


def problems_of(path, extra):
    dlls = imports(path)
    names = list(dlls)
    print("%s imports: %s" % (os.path.basename(path), ", ".join(names) or "(none)"))
    problems = []
    if not names:
        problems.append("%s: empty import table (not a PE program or library?)" % path)
    for n in names:
        if any(fnmatch.fnmatch(n, p) for p in OTHER_CRT_PATTERNS):
            problems.append("%s imports %s, a C runtime other than msvcrt.dll" % (path, n))
        elif any(fnmatch.fnmatch(n, p) for p in RUNTIME_PATTERNS):
            problems.append("%s imports %s, a runtime that must be linked statically" % (path, n))
        elif not (n in SYSTEM or n in extra or any(fnmatch.fnmatch(n, p) for p in SYSTEM_PATTERNS)):
            problems.append("%s imports %s, which Windows does not ship" % (path, n))
    return problems


def heap_of_msvcrt(path):
    """The error texts' blocks come from msvcrt's malloc, which the callers' free releases."""
    taken = imports(path).get("msvcrt.dll", set())
    return ["%s does not take %s from msvcrt.dll" % (path, f)
            for f in ("malloc", "free") if f not in taken]


def gcrypt_inside(path):
    with open(path, "rb") as f:
        image = f.read()
    if b"Libgcrypt" not in image:
        return ["%s: libgcrypt's identification text is not in the image" % path]
    return []


def main(argv):
    problems = []
    for arg in argv:
        path, _, extra = arg.partition("=")
        allowed = {e.lower() for e in extra.split(",") if e}
        problems += problems_of(path, allowed)
        if os.path.basename(path).lower() == "corvel.dll":
            problems += heap_of_msvcrt(path)
            problems += gcrypt_inside(path)
    for p in problems:
        print("FAIL", p)
    if not problems:
        print("ok only system DLLs imported")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
