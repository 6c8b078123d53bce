#!/usr/bin/python3
"""Reads the PE files of MarloDesk.exe and launcher.exe and checks what the shell and the
system see of them: 64-bit x86 programs of the windowed subsystem; icon group 1 with seven PNG
icons; the version block; U.S. English for every resource; the manifest of MarloDesk.exe alone;
MarloDesk.exe bound to jli.dll at load time. The two programs' icons and version blocks must be
byte for byte the same.
"""
import argparse
import os
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

import pefile

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
ENGLISH_US = 1033
JLI_FUNCTIONS = {"JLI_InitArgProcessing", "JLI_MemAlloc", "JLI_CmdToArgs", "JLI_GetStdArgc",
                 "JLI_GetStdArgs", "JLI_Launch"}
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Windows Vista
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
}
ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
SETTINGS_2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
SETTINGS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
COMPATIBILITY = "urn:schemas-microsoft-com:compatibility.v1"


class Checker:
    def __init__(self):
        self.errors = []

    def expect(self, what, got, want):
        if got != want:
            self.errors.append(f"{what}: got {got!r}, want {want!r}")

    def fail(self, what):
        self.errors.append(what)


def resources(pe):
    """{(type, id): (language, bytes)} of every resource; a name appearing twice is an error."""
    found, duplicates = {}, []
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for item in kind.directory.entries:
            for lang in item.directory.entries:
                key = (kind.id, item.id)
                if key in found:
                    duplicates.append(key)
                rva, size = lang.data.struct.OffsetToData, lang.data.struct.Size
                found[key] = (lang.id, pe.get_data(rva, size))
    return found, duplicates


def check_png(c, name, data, size):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return c.fail(f"{name}: not a PNG image")
    chunks, pos = [], 8
    while pos + 12 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc, = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            c.fail(f"{name}: bad CRC in chunk {kind!r}")
        chunks.append((kind, body))
        pos += 12 + length
    c.expect(f"{name} bytes after IEND", len(data) - pos, 0)
    c.expect(f"{name} chunks", [k for k, _ in chunks], [b"IHDR", b"IDAT", b"IEND"])
    if not chunks or chunks[0][0] != b"IHDR":
        return
    width, height, depth, colour, compression, filtering, interlace = struct.unpack(
        ">IIBBBBB", chunks[0][1])
    c.expect(f"{name} header (size, depth, colour type, compression, filter, interlace)",
             (width, height, depth, colour, compression, filtering, interlace),
             (size, size, 8, 6, 0, 0, 0))
    image = b"".join(body for kind, body in chunks if kind == b"IDAT")
    try:
        c.expect(f"{name} image data length", len(zlib.decompress(image)), size * (1 + 4 * size))
    except zlib.error as e:
        c.fail(f"{name}: image data does not inflate: {e}")


def check_icons(c, found):
    for i, size in enumerate(ICON_SIZES, start=1):
        if (RT_ICON, i) not in found:
            c.fail(f"icon {i} missing")
            continue
        check_png(c, f"icon {i}", found[(RT_ICON, i)][1], size)
    icon_ids = sorted(i for t, i in found if t == RT_ICON)
    c.expect("icon identifiers", icon_ids, list(range(1, 8)))
    groups = sorted(i for t, i in found if t == RT_GROUP_ICON)
    c.expect("icon groups", groups, [1])
    if (RT_GROUP_ICON, 1) not in found:
        return
    group = found[(RT_GROUP_ICON, 1)][1]
    reserved, kind, count = struct.unpack("<HHH", group[:6])
    c.expect("icon group header (reserved, type, count)", (reserved, kind, count), (0, 1, 7))
    c.expect("icon group length", len(group), 6 + 14 * 7)
    for n, size in enumerate(ICON_SIZES):
        entry = group[6 + 14 * n:6 + 14 * (n + 1)]
        if len(entry) < 14:
            break
        w, h, colours, res, planes, bits, length, ident = struct.unpack("<BBBBHHIH", entry)
        image = found.get((RT_ICON, n + 1), (0, b""))[1]
        side = 0 if size == 256 else size
        c.expect(f"icon group entry {n + 1} (width, height, colours, planes, bits, bytes, id)",
                 (w, h, colours, planes, bits, length, ident),
                 (side, side, 0, 1, 32, len(image), n + 1))


def check_version(c, pe):
    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        return c.fail("no version block")
    f = pe.VS_FIXEDFILEINFO[0]
    c.expect("fixed version part",
             (f.FileVersionMS, f.FileVersionLS, f.ProductVersionMS, f.ProductVersionLS,
              f.FileFlagsMask, f.FileFlags, f.FileOS, f.FileType, f.FileSubtype,
              f.FileDateMS, f.FileDateLS),
             (0x0003005A, 0, 0x0003005A, 0, 0, 0, 4, 1, 0, 0, 0))
    tables, variables = [], []
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            tables += info.StringTable
        elif info.Key == b"VarFileInfo":
            variables += [v.entry for v in info.Var]
    c.expect("string tables", [t.LangID for t in tables], [b"040904b0"])
    if tables:
        entries = list(tables[0].entries.items())
        c.expect("version keys in order", [k for k, _ in entries],
                 [b"CompanyName", b"FileDescription", b"FileVersion", b"ProductName",
                  b"ProductVersion"])
        values = dict(entries)
        c.expect("FileVersion", values.get(b"FileVersion"), b"3.90")
        c.expect("ProductVersion", values.get(b"ProductVersion"), b"3.90")
        c.expect("ProductName", values.get(b"ProductName"), values.get(b"FileDescription"))
        c.expect("product and maker", (values.get(b"ProductName"), values.get(b"CompanyName")),
                 (b"Marlo Desk", b"Marlo"))
    c.expect("variable part", variables, [{b"Translation": "0x0409 0x04b0"}])


def check_manifest(c, text):
    c.expect("manifest declaration", text.split(b"?>")[0] + b"?>",
             b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>')
    root = ET.fromstring(text)
    c.expect("manifest root", (root.tag, root.get("manifestVersion")),
             (f"{{{ASM_V1}}}assembly", "1.0"))
    identity = root.find(f"{{{ASM_V1}}}assemblyIdentity")
    c.expect("assemblyIdentity", identity is not None and dict(identity.attrib),
             {"name": "MarloDesk.exe", "version": "1.0.0.0", "processorArchitecture": "amd64",
              "type": "win32"})
    c.expect("description", root.findtext(f"{{{ASM_V1}}}description"), "Marlo Desk")
    controls = root.find(f"{{{ASM_V1}}}dependency/{{{ASM_V1}}}dependentAssembly/"
                         f"{{{ASM_V1}}}assemblyIdentity")
    c.expect("common controls", controls is not None and dict(controls.attrib),
             {"type": "win32", "name": "Microsoft.Windows.Common-Controls",
              "version": "6.0.0.0", "processorArchitecture": "*",
              "publicKeyToken": "6595b64144ccf1df", "language": "*"})
    level = root.find(f".//{{{ASM_V3}}}requestedExecutionLevel")
    c.expect("requestedExecutionLevel", level is not None and dict(level.attrib),
             {"level": "asInvoker", "uiAccess": "false"})
    c.expect("dpiAware", root.findtext(f".//{{{SETTINGS_2005}}}dpiAware"), "true/PM")
    c.expect("dpiAwareness", root.findtext(f".//{{{SETTINGS_2016}}}dpiAwareness"),
             "PerMonitorV2, PerMonitor, system")
    ids = [e.get("Id") for e in root.iter(f"{{{COMPATIBILITY}}}supportedOS")]
    c.expect("supportedOS", (len(ids), set(ids)), (len(SUPPORTED_OS), SUPPORTED_OS))
    if any(e.tag.endswith("}activeCodePage") for e in root.iter()):
        c.fail("the manifest sets an active code page")


def check_program(c, path, is_stub):
    pe = pefile.PE(path)
    c.expect("machine, optional header, subsystem",
             (pe.FILE_HEADER.Machine, pe.OPTIONAL_HEADER.Magic, pe.OPTIONAL_HEADER.Subsystem),
             (0x8664, 0x20B, 2))
    found, duplicates = resources(pe)
    c.expect("resources named twice", duplicates, [])
    c.expect("languages", sorted({lang for lang, _ in found.values()}), [ENGLISH_US])
    check_icons(c, found)
    check_version(c, pe)
    kinds = sorted({t for t, _ in found})
    if is_stub:
        c.expect("resource types", kinds, [RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST])
        c.expect("manifests", sorted(i for t, i in found if t == RT_MANIFEST), [1])
        if (RT_MANIFEST, 1) in found:
            check_manifest(c, found[(RT_MANIFEST, 1)][1])
        imports = {e.dll.decode().lower(): {i.name.decode() for i in e.imports if i.name}
                   for e in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
        c.expect("functions imported from jli.dll", imports.get("jli.dll"), JLI_FUNCTIONS)
        c.expect("system functions of the conversion",
                 {"GetCommandLineW", "GetACP", "WideCharToMultiByte"} - imports.get("kernel32.dll",
                                                                               set()), set())
    else:
        c.expect("resource types", kinds, [RT_ICON, RT_GROUP_ICON, RT_VERSION])
    return {key: data for key, (_, data) in found.items() if key[0] != RT_MANIFEST}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stub", required=True)
    parser.add_argument("--launcher")
    args = parser.parse_args()
    if args.launcher and not os.path.exists(args.launcher):
        args.launcher = None
    failed = 0
    shared = {}
    programs = [(args.stub, True)] + ([(args.launcher, False)] if args.launcher else [])
    for path, is_stub in programs:
        c = Checker()
        shared[path] = check_program(c, path, is_stub)
        print(f"{'ok' if not c.errors else 'FAILED'}: {path}")
        for e in c.errors:
            print(f"    {e}")
        failed += bool(c.errors)
    if args.launcher:
        same = shared[args.stub] == shared[args.launcher]
        print(f"{'ok' if same else 'FAILED'}: icons and version block identical in both programs")
        failed += not same
    else:
        print("launcher.exe not built: its half is skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
