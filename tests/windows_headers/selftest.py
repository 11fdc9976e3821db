#!/usr/bin/env python3
"""Shows that the Windows-header check tells a failure: in a small program tree of its own, a unit
that uses a name only the stand-in has, and one that includes a stand-in-only header, must fail
with their names in the message; a unit that keeps to the SDK must pass; a unit that never reaches
platform/win32.h is not checked. What passed is kept in a cache that a copy of the tree elsewhere
reuses, and a unit that changed after it passed is compiled and reported again. The setup
programs' resources, copied and spoiled one way at a time (another execution level, two levels or
one where Windows does not read it, UI access asked for, a manifest that is no XML, in another namespace or under
another resource id, another version number or version text), fail with what is wrong."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.realpath(__file__))
src_root = os.path.realpath(sys.argv[1])
work = os.path.realpath(sys.argv[2])
compiler = sys.argv[3] if len(sys.argv) > 3 else "x86_64-w64-mingw32-g++-posix"

UNITS = {
    "application/Good.cpp": '#include "platform/win32.h"\n'
                            'HANDLE open(const wchar_t* p) { return CreateFileW(p, GENERIC_READ, 0, nullptr,'
                            ' OPEN_EXISTING, 0, nullptr); }\n',
    "application/StandInName.cpp": '#include "Helper.h"\n'
                                   'PFN_SetupDiGetDevicePropertyW lookup = nullptr;\n',
    "application/Helper.h": '#pragma once\n#include "platform/win32.h"\n',
    "application/StandInHeader.cpp": '#include "platform/win32.h"\n#include "platform/Platform.h"\n',
    "application/NoWindows.cpp": 'int f() { return not_checked_here; }\n',
}
EXPECT = {
    "application/Good.cpp": None,
    "application/StandInName.cpp": "PFN_SetupDiGetDevicePropertyW",
    "application/StandInHeader.cpp": "platform/Platform.h",
}

VERSION = "2.0.0-1"
# (file, text replaced, replacement, what the check must say); the first changes nothing.
SPOILED = [
    (None, None, None, "2 of 2 resource scripts compile"),
    ("installer.manifest", 'level="requireAdministrator"', 'level="asInvoker"',
     "FAILED: installer/res/installer.rc: the manifest asks for execution level ['asInvoker']"),
    ("uninstaller.manifest", "</trustInfo>", "</trustInf>",
     "FAILED: installer/res/uninstaller.rc: the manifest is no well-formed XML"),
    ("installer.rc", 'VALUE "FileVersion", "2.0.0-1"', 'VALUE "FileVersion", "9.9"',
     "FAILED: installer/res/installer.rc: FileVersion is '9.9'"),
    ("uninstaller.rc", "PRODUCTVERSION 2,0,0,1", "PRODUCTVERSION 2,0,0,2",
     "FAILED: installer/res/uninstaller.rc: FILEVERSION 2.0.0.1 and PRODUCTVERSION 2.0.0.2"),
    ("installer.rc", 'VALUE "ProductVersion", "2.0.0-1"', 'VALUE "ProductVersion", "2.0.0-2"',
     "FAILED: installer/res/installer.rc: ProductVersion is '2.0.0-2'"),
    ("installer.rc", "CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST", "2 RT_MANIFEST",
     "FAILED: installer/res/installer.rc: the manifest is resource 2, not 1"),
    ("installer.manifest", 'xmlns="urn:schemas-microsoft-com:asm.v1"', 'xmlns="urn:example:assembly"',
     "FAILED: installer/res/installer.rc: the manifest's root is {urn:example:assembly}assembly"),
    ("uninstaller.manifest", '<trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">',
     '<trustInfo xmlns="urn:example:trust">',
     "FAILED: installer/res/uninstaller.rc: the manifest asks for execution level none, not asInvoker"),
    ("installer.manifest", '<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>',
     '<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>'
     '<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>',
     "FAILED: installer/res/installer.rc: the manifest has 2 execution levels instead of one"),
    ("installer.manifest", 'uiAccess="false"', 'uiAccess="true"',
     "FAILED: installer/res/installer.rc: the manifest asks for uiAccess 'true', not 'false'"),
    ("uninstaller.manifest", 'uiAccess="false"', 'uiAccess="TRUE"',
     "FAILED: installer/res/uninstaller.rc: the manifest asks for uiAccess 'TRUE', not 'false'"),
]


def make_tree(tmp):
    os.makedirs(os.path.join(tmp, "platform"))
    os.symlink(os.path.join(src_root, "platform/include"), os.path.join(tmp, "platform/include"))
    entries = []
    for rel, text in UNITS.items():
        path = os.path.join(tmp, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        if rel.endswith(".cpp"):
            entries.append({"directory": tmp, "file": path,
                            "command": f"c++ -I{tmp}/platform/include -std=c++17 -c {path}"})
    with open(os.path.join(tmp, "compile_commands.json"), "w") as f:
        json.dump(entries, f)


def run_check(tmp, cache=None):
    args = [sys.executable, os.path.join(here, "check_units.py"), "--source-dir", tmp, "--compile-commands",
            os.path.join(tmp, "compile_commands.json"), "--work-dir", os.path.join(work, os.path.basename(tmp)),
            "--compiler", compiler, "--resource-version", VERSION]
    args += ["--cache-dir", cache] if cache else ["--no-cache"]
    r = subprocess.run(args, capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


with tempfile.TemporaryDirectory() as top:
    tmp = os.path.join(top, "tree")
    make_tree(tmp)
    returncode, out = run_check(tmp)
    problems = []
    if returncode == 0:
        problems.append("the check reported success although two units use stand-in-only names")
    for rel, name in EXPECT.items():
        line = f"FAILED: {rel} "
        if name is None and line in out:
            problems.append(f"{rel} keeps to the SDK but was reported")
        if name is not None and (line not in out or name not in out):
            problems.append(f"{rel} was not reported with {name}")
    if "NoWindows.cpp" in out or "1 of 3 units" not in out:
        problems.append("the units checked are not exactly the three that reach platform/win32.h")
    # The cache: a pass is found again from a copy of the tree elsewhere; failures are never kept.
    cache = os.path.join(top, "cache")
    run_check(tmp, cache)
    copy = os.path.join(top, "copy")
    make_tree(copy)
    returncode, cached = run_check(copy, cache)
    if "1 of 3 units compile" not in cached or "(1 unchanged since they last passed)" not in cached:
        problems.append("a copy of the tree elsewhere did not reuse the one pass:\n" + cached)
    with open(os.path.join(copy, "application/Good.cpp"), "a") as f:
        f.write("PFN_SetupDiGetDevicePropertyW later = nullptr;\n")
    returncode, changed = run_check(copy, cache)
    if "FAILED: application/Good.cpp " not in changed or "0 of 3 units" not in changed:
        problems.append("a unit that changed after it passed was not compiled again:\n" + changed)
    out += cached + changed
    for index, (name, old, new, said) in enumerate(SPOILED):
        tree = os.path.join(top, f"res-{index}-" + (name or "unchanged"))
        make_tree(tree)
        shutil.copytree(os.path.join(src_root, "installer/res"), os.path.join(tree, "installer/res"))
        if name:
            path = os.path.join(tree, "installer/res", name)
            text = open(path).read()
            if old not in text:
                problems.append(f"{name} no longer holds {old!r}: the self-test needs a new spoiling")
            with open(path, "w") as f:
                f.write(text.replace(old, new))
        returncode, res_out = run_check(tree)
        if said not in res_out:
            problems.append(f"spoiling {name} with {new!r} was not reported as {said!r}:\n" + res_out)
        out += res_out
    if problems:
        print("\n".join(problems) + "\n--- check output ---\n" + out)
        sys.exit(1)
    print("the check reports both stand-in-only uses, passes the rest, reuses only what passed, and reads back"
          " what the resource compiler made")
