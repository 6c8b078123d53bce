#!/usr/bin/python3
"""The whole start: launcher.exe starts MarloDesk.exe in its jre\\bin folder, which enters our
jli.dll double. Checks that the launcher's runtime command line reaches JLI_Launch as its
split, that the double's output lands in launch.log, and that the double's exit code decides
the launcher's failure box: a non-zero code within ten seconds shows the log's tail, 0 shows
nothing. Runs on a virtual display, in a Wine prefix of its own.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

from check_stub import parse_record, unhex, windows_path

SKIPPED = 77  # CTest's skip code for this test


def layout(args):
    root = tempfile.mkdtemp(prefix="stub-chain-")
    install = os.path.join(root, "Phone Apps")
    bin_dir = os.path.join(install, "jre", "bin")
    for folder in (bin_dir, os.path.join(install, "resources"), os.path.join(install, "app"),
                   os.path.join(root, "local")):
        os.makedirs(folder)
    shutil.copy(args.launcher, os.path.join(install, "launcher.exe"))
    shutil.copy(args.stub, os.path.join(bin_dir, "MarloDesk.exe"))
    shutil.copy(args.jli, os.path.join(bin_dir, "jli.dll"))
    shutil.copy(args.chain, os.path.join(root, "chain.exe"))
    return root, install


def run_chain(args, root, install, exit_code, user_args):
    record = os.path.join(root, f"record-{exit_code}")
    command = [args.wine_run, os.path.join(root, "chain.exe"),
               windows_path(os.path.join(install, "launcher.exe")),
               windows_path(os.path.join(root, "local")), windows_path(record), str(exit_code),
               user_args]
    # The desktop must end before its display does.
    script = '"$@"; rc=$?; wineserver -w || true; exit $rc'
    done = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "bash", "-c",
                           script, "chain"] + command, capture_output=True, timeout=240)
    out = done.stdout.decode("utf-8", errors="replace").replace("\r\n", "\n")
    boxes = [bytes.fromhex(h) for h in re.findall(r"^box=([0-9a-f]*)$", out, re.M)]
    exit_match = re.search(r"^launcher-exit=(\d+)$", out, re.M)
    return out + done.stderr.decode("utf-8", errors="replace"), boxes, \
        exit_match and int(exit_match.group(1)), record


def expected_argv(install, local, user):
    inst, tmp = windows_path(install), windows_path(local) + "\\Marlo Desk\\tmp"
    return [a.encode() for a in [
        f"{inst}\\jre\\bin\\MarloDesk.exe", f"-Djava.io.tmpdir={tmp}",
        f"-Dcompose.application.resources.dir={inst}\\resources",
        f"-Djava.library.path={inst}\\resources",
        "-Dcompose.application.configure.swing.globals=true",
        f"-Djpackage.app-path={inst}\\launcher.exe", "-cp", f"{inst}\\app\\*",
        "marlo.softphone.desktop.MainKt"] + user]


def main():
    parser = argparse.ArgumentParser()
    for name in ("wine-run", "launcher", "stub", "jli", "chain"):
        parser.add_argument(f"--{name}", required=True)
    args = parser.parse_args()
    if not os.path.exists(args.launcher):
        print("launcher.exe not built: skipped")
        return SKIPPED
    root, install = layout(args)
    local = os.path.join(root, "local")
    log_path = os.path.join(local, "Marlo Desk", "launch.log")
    failed = 0
    try:
        # (double's exit code, user argument text, whether a box must show)
        for exit_code, user_args, box_expected in ((3, 'alpha "b c"', True), (0, "", False)):
            if os.path.exists(log_path):
                os.remove(log_path)
            output, boxes, launcher_exit, record = run_chain(args, root, install, exit_code,
                                                             user_args)
            errors = []
            calls, argv = parse_record(record)
            user = [b"alpha", b"b c"] if user_args else []
            got = [unhex(a["text"]) for a in argv]
            if got != expected_argv(install, local, [u.decode() for u in user]) + [None]:
                errors.append(f"argument vector at JLI_Launch: {got!r}")
            log = open(log_path, "rb").read() if os.path.exists(log_path) else b""
            line = f"jli double: JLI_Launch with {len(got) - 1} arguments".encode()
            if line not in log:
                errors.append(f"launch.log lacks the double's line: {log!r}")
            want_boxes = [b"Marlo Desk could not start.\n\n" + log + b"\nFull details: " +
                          windows_path(log_path).encode()] if box_expected else []
            if boxes != want_boxes:
                errors.append(f"boxes: got {boxes!r}, want {want_boxes!r}")
            if launcher_exit != 0:
                errors.append(f"launcher exit code {launcher_exit!r}, want 0")
            name = f"runtime exit code {exit_code}"
            print(f"{'ok' if not errors else 'FAILED'}: {name}")
            for e in errors:
                print(f"    {e}")
            if errors:
                print(output)
            failed += bool(errors)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
