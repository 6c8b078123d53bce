#!/usr/bin/python3
"""Checks that the tunnel library exports exactly its seven functions.

ELF (libcorvel.so): the defined dynamic symbols are exactly the seven, all functions.
PE (corvel.dll): the export directory holds exactly the seven names with ordinals 1 to 7 in
the order of the names, all code, none forwarded, and nothing exported by ordinal alone.
"""
import subprocess
import sys

EXPECTED = [
    "CorvelBump",
    "CorvelHandshake",
    "CorvelSet",
    "CorvelStart",
    "CorvelStop",
    "Java_marlo_softphone_core_CorvelJni_start",
    "Java_marlo_softphone_core_CorvelJni_stop",
]


def check_elf(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True,
                         capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            symbols[parts[2]] = parts[1]
    problems = []
    if sorted(symbols) != EXPECTED:
        problems.append("defined dynamic symbols: %s" % sorted(symbols))
    problems += ["%s is not a function (%s)" % (n, t) for n, t in symbols.items() if t != "T"]
    return problems


def check_pe(path):
    import pefile

    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]])
    if not hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        return ["no export directory"]
    exports = pe.DIRECTORY_ENTRY_EXPORT
    problems = []
    got = [(s.ordinal, s.name.decode() if s.name else None) for s in exports.symbols]
    want = [(i + 1, n) for i, n in enumerate(EXPECTED)]
    if got != want:
        problems.append("exports: %s" % got)
    if exports.struct.NumberOfFunctions != 7 or exports.struct.NumberOfNames != 7:
        problems.append("counts: %d functions, %d names" % (
            exports.struct.NumberOfFunctions, exports.struct.NumberOfNames))
    if exports.struct.Base != 1:
        problems.append("ordinal base %d" % exports.struct.Base)
    for s in exports.symbols:
        if s.forwarder:
            problems.append("%s is forwarded to %s" % (s.name, s.forwarder))
        section = pe.get_section_by_rva(s.address)
        code = section is not None and section.Characteristics & 0x20000000  # MEM_EXECUTE
        if not code:
            problems.append("%s is not code" % s.name)
    return problems


def main():
    path = sys.argv[1]
    with open(path, "rb") as f:
        magic = f.read(4)
    problems = check_elf(path) if magic == b"\x7fELF" else check_pe(path)
    for p in problems:
        print("FAIL", p)
    if not problems:
        print("ok exactly the seven exports")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
