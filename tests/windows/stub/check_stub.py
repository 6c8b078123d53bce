#!/usr/bin/python3
"""Runs MarloDesk.exe under Wine beside our jli.dll double and checks, for every case, what the
double received: the order of the calls and their flags, the exact block sizes, the converted
command line, the argument vector with every text pointer taken over from the split, the 14
launch arguments, and the process's exit code.

  --cases launch               command lines, quoting and exit codes (any code page)
  --cases codepage --codepage N conversion to the active ANSI code page N (set by the locale)
  --cases conversion           a failing conversion (a test build of the stub) gives exit code 1
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

VERSION = b"21.0.12.1+1-LTS"


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class Layout:
    """An installation folder with a space in its path: jre/bin holds the stub and the double;
    a second copy lies in a folder without blanks, for an unquoted program path."""

    def __init__(self, args):
        self.root = tempfile.mkdtemp(prefix="stub-check-")
        self.install = os.path.join(self.root, "Phone Apps")
        self.bin = os.path.join(self.install, "jre", "bin")
        self.plain = os.path.join(self.root, "plain")
        for folder in (self.bin, self.plain):
            os.makedirs(folder)
            shutil.copy(args.stub, os.path.join(folder, "MarloDesk.exe"))
            shutil.copy(args.jli, os.path.join(folder, "jli.dll"))
        shutil.copy(args.failing, os.path.join(self.bin, "failing-conversion.exe"))
        shutil.copy(args.spawn, os.path.join(self.root, "spawn.exe"))
        self.stub = windows_path(os.path.join(self.bin, "MarloDesk.exe"))
        self.plain_stub = windows_path(os.path.join(self.plain, "MarloDesk.exe"))
        self.failing = windows_path(os.path.join(self.bin, "failing-conversion.exe"))
        self.install_win = windows_path(self.install)


class Case:
    def __init__(self, name, line, program, expected_args, exit_code=0, encoding="utf-8",
                 expected_command=None, failing_call=None):
        self.name = name
        self.failing_call = failing_call    # which conversion call fails, in the test build
        self.line = line                    # the wide command line, as text
        self.program = program              # the stub's path as the split gives it
        self.expected_args = expected_args  # the arguments after the program, as bytes
        self.exit_code = exit_code
        self.encoding = encoding
        # the command line in the code page; by default the exact encoding of the wide one
        self.expected_command = expected_command or line.encode(encoding)


def parse_record(path):
    calls, argv = [], []
    if not os.path.exists(path):
        return calls, argv
    with open(path, "rb") as f:
        for raw in f.read().decode("ascii").splitlines():
            fields = dict(item.split("=", 1) for item in raw.split(" "))
            (argv if "argv" in fields and "call" not in fields else calls).append(fields)
    return calls, argv


def unhex(text):
    return None if text == "null" else bytes.fromhex(text)


def check_failed_conversion(case, calls, argv, exit_code, stdout):
    """Exit code 1, whatever the double would return, and nothing after the failing call."""
    errors = []
    want = [{"call": "JLI_InitArgProcessing", "hasJavaArgs": "0", "disableArgFile": "0"}]
    if case.failing_call == 2:
        want.append({"call": "JLI_MemAlloc", "size": str(len(case.expected_command) + 1),
                     "block": "block1"})
    if calls + argv != want:
        errors.append(f"calls: got {calls + argv!r}, want {want!r}")
    if exit_code != 1:
        errors.append(f"exit code: got {exit_code}, want 1")
    if "jli double:" in stdout:
        errors.append("the runtime was entered")
    return errors


def check_case(case, calls, argv, exit_code, acp, stdout):
    if case.failing_call:
        return check_failed_conversion(case, calls, argv, exit_code, stdout)
    errors = []

    def expect(what, got, want):
        if got != want:
            errors.append(f"{what}: got {got!r}, want {want!r}")

    order = [c.get("call") for c in calls]
    expect("calls", order, ["JLI_InitArgProcessing", "JLI_MemAlloc", "JLI_CmdToArgs",
                            "JLI_GetStdArgc", "JLI_GetStdArgs", "JLI_MemAlloc", "JLI_Launch"])
    if len(errors):
        return errors
    init, text_block, split, count_call, _, argv_block, launch = calls
    encoding = case.encoding
    command = case.expected_command
    expect("JLI_InitArgProcessing flags", (init["hasJavaArgs"], init["disableArgFile"]),
           ("0", "0"))
    expect("size of the command line's block", int(text_block["size"]), len(command) + 1)
    expect("JLI_CmdToArgs argument", split["at"], "block1+0")
    expect("command line handed to JLI_CmdToArgs", unhex(split["text"]), command)

    want_args = [case.program.encode(encoding)] + case.expected_args
    count = len(want_args)
    expect("JLI_GetStdArgc", int(count_call["count"]), count)
    expect("size of the argument vector's block", int(argv_block["size"]), (count + 1) * 8)

    want_launch = {
        "argc": str(count), "argv": "block2+0", "jargc": "0", "jargv": "null",
        "appclassc": "0", "appclassv": "null", "fullversion": VERSION.hex(),
        "dotversion": VERSION.hex(), "pname": b"javaw".hex(), "lname": b"openjdk".hex(),
        "javaargs": "0", "cpwildcard": "1", "javaw": "1", "ergo": "0"}
    for key, want in want_launch.items():
        expect(f"JLI_Launch {key}", launch.get(key), want)

    expect("argument vector", [unhex(a["text"]) for a in argv], want_args + [None])
    expect("entries taken from the split's records",
           [a["record"] for a in argv[:count]], ["1"] * count)
    expect("exit code", exit_code, case.exit_code & 0xFFFFFFFF)
    if f"jli double: JLI_Launch with {count} arguments" not in stdout:
        errors.append("the double's line did not reach standard output")
    return errors


def run_cases(args, layout, cases):
    plan_path = os.path.join(layout.root, "plan")
    records = []
    with open(plan_path, "w", encoding="utf-8", newline="\n") as plan:
        for i, case in enumerate(cases):
            record = os.path.join(layout.root, f"record-{i}")
            records.append(record)
            plan.write(f"{case.exit_code}\n{case.failing_call or 0}\n{windows_path(record)}\n"
                       f"{case.line}\n")
    spawn = os.path.join(layout.root, "spawn.exe")
    done = subprocess.run([args.wine_run, spawn, windows_path(plan_path)], capture_output=True,
                          timeout=600, cwd=layout.root)
    stdout = done.stdout.decode("utf-8", errors="replace")
    # Each case's own output comes before spawn's line about it.
    results, outputs, pending = {}, {}, []
    for line in stdout.splitlines():
        m = re.match(r"spawn: case=(\d+) (?:acp=(\d+) exit=(\d+)|error=(.*))", line)
        if m:
            results[int(m.group(1))] = m.groups()[1:]
            outputs[int(m.group(1))] = "\n".join(pending)
            pending = []
        else:
            pending.append(line)
    failed = 0
    for i, case in enumerate(cases):
        acp, exit_code, error = results.get(i, (None, None, "no result from spawn"))
        if error:
            errors = [error]
        elif args.codepage and int(acp) != args.codepage:
            errors = [f"active ANSI code page is {acp}, not {args.codepage}: is the locale "
                      f"{os.environ.get('LC_ALL')} generated (scripts/bootstrap)?"]
        else:
            calls, argv = parse_record(records[i])
            errors = check_case(case, calls, argv, int(exit_code), int(acp), outputs[i])
        status = "ok" if not errors else "FAILED"
        print(f"{status}: {case.name}")
        for e in errors:
            print(f"    {e}")
        failed += bool(errors)
    if failed:
        print(stdout)
        print(done.stderr.decode("utf-8", errors="replace"))
    return failed


def launcher_line(layout, user_args):
    """The runtime's command line as the desktop launcher writes it."""
    inst = layout.install_win
    return (f'"{layout.stub}" -Djava.io.tmpdir="D:\\Data\\Marlo Desk\\tmp" '
            f'-Dcompose.application.resources.dir="{inst}\\resources" '
            f'-Djava.library.path="{inst}\\resources" '
            f'-Dcompose.application.configure.swing.globals=true '
            f'-Djpackage.app-path="{inst}\\launcher.exe" '
            f'-cp "{inst}\\app\\*" marlo.softphone.desktop.MainKt {user_args}')


def launcher_args(layout, user_args):
    inst = layout.install_win
    return [a.encode() for a in [
        "-Djava.io.tmpdir=D:\\Data\\Marlo Desk\\tmp",
        f"-Dcompose.application.resources.dir={inst}\\resources",
        f"-Djava.library.path={inst}\\resources",
        "-Dcompose.application.configure.swing.globals=true",
        f"-Djpackage.app-path={inst}\\launcher.exe",
        "-cp", f"{inst}\\app\\*", "marlo.softphone.desktop.MainKt"]] + user_args


def launch_cases(layout):
    stub, q = layout.stub, f'"{layout.stub}"'
    cases = [
        Case("the launcher's command line", launcher_line(layout, "alpha beta"), stub,
             launcher_args(layout, [b"alpha", b"beta"])),
        Case("the launcher's command line without user arguments", launcher_line(layout, ""),
             stub, launcher_args(layout, [])),
        Case("program path alone", q, stub, []),
        Case("unquoted program path", f"{layout.plain_stub} one two", layout.plain_stub,
             [b"one", b"two"]),
    ]
    # Arguments after the program's path, split by the Windows rules for quotes and backslashes.
    quoting = [
        ("blanks and tabs between arguments", 'a  \t b\t', [b"a", b"b"]),
        ("quoted blanks", '"two words" x"y z"w', [b"two words", b"xy zw"]),
        ("empty quoted argument", 'a "" b', [b"a", b"", b"b"]),
        ("backslashes not before a quote", 'a\\b\\\\c \\\\', [b"a\\b\\\\c", b"\\\\"]),
        ("one backslash before a quote", 'a\\"b', [b'a"b']),
        ("two backslashes before a quote", 'a\\\\"b c"', [b"a\\b c"]),
        ("three backslashes before a quote", 'a\\\\\\"b', [b'a\\"b']),
        ("quoted folder ending in a backslash", '"C:\\dir\\\\" next', [b"C:\\dir\\", b"next"]),
        ("wildcard and options", '-cp "app\\*" -Dx="1 2" Main', [b"-cp", b"app\\*",
                                                                  b"-Dx=1 2", b"Main"]),
    ]
    cases += [Case(name, f"{q} {tail}", stub, want) for name, tail, want in quoting]
    # Exit codes of the launch function, passed through whole (negative ones as their 32 bits).
    for code in (0, 1, 2, 255, 256, 65535, 2147483647, -1, -1073741819):
        cases.append(Case(f"exit code {code}", f"{q} run", stub, [b"run"], exit_code=code))
    return cases


# Per code page: text after the program's path, and the argument bytes that must arrive.
CODEPAGE_CASES = {
    1252: [
        ("text of the code page arrives unchanged", "café €–", ["café", "€–"]),
        ("character outside the code page", "Жx", [b"?x"]),
        ("look-alike only (A with macron, fi ligature)", "Ā ﬁ", [b"?", b"?"]),
        ("base character and combining mark composed", "e\u0301", [b"\xe9"]),
    ],
    1251: [
        ("text of the code page arrives unchanged", "Жжё €", ["Жжё", "€"]),
        ("look-alike only (e with acute)", "é", [b"?"]),
        ("character outside the code page", "漢", [b"?"]),
    ],
    65001: [
        ("every character intact", "Жé€ 漢字 😀 e\u0301 Ā",
         ["Жé€", "漢字", "😀", "e\u0301", "Ā"]),
    ],
}


def codepage_cases(layout, codepage):
    encoding = "utf-8" if codepage == 65001 else f"cp{codepage}"
    q = f'"{layout.stub}"'
    cases = []
    for name, tail, want in CODEPAGE_CASES[codepage]:
        want = [w if isinstance(w, bytes) else w.encode(encoding) for w in want]
        # Single blanks between unquoted arguments: the converted line is the program's quoted
        # path and the expected bytes, blank-separated.
        command = f"{q} ".encode(encoding) + b" ".join(want)
        cases.append(Case(name, f"{q} {tail}", layout.stub, want, encoding=encoding,
                          expected_command=command))
    return cases


def conversion_cases(layout):
    q = f'"{layout.failing}"'
    return [Case(f"conversion call {n} fails", f"{q} run", layout.failing, [b"run"],
                 exit_code=7, failing_call=n) for n in (1, 2)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--stub", required=True)
    parser.add_argument("--jli", required=True)
    parser.add_argument("--spawn", required=True)
    parser.add_argument("--failing", required=True)
    parser.add_argument("--cases", choices=("launch", "codepage", "conversion"), required=True)
    parser.add_argument("--codepage", type=int, choices=sorted(CODEPAGE_CASES))
    args = parser.parse_args()
    for name in ("wine_run", "stub", "jli", "spawn", "failing"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    layout = Layout(args)
    try:
        if args.cases == "launch":
            cases = launch_cases(layout)
        elif args.cases == "conversion":
            cases = conversion_cases(layout)
        else:
            cases = codepage_cases(layout, args.codepage)
        failed = run_cases(args, layout, cases)
    finally:
        shutil.rmtree(layout.root, ignore_errors=True)
    print(f"{failed} case(s) failed" if failed else "all cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
