#!/usr/bin/env python3
"""The password commands wipe their blocks with stores the optimiser keeps.

A plain memset of a stack block just before the function returns is a dead store to GCC at -O2 and
disappears from the object code. The units that hold passwords and hints are compiled here as the
build compiles them (flags from compile_commands.json), at -O2 and without the sanitizers'
instrumentation: each function that held a password or hint must still call the wipe, and the
password exports (whose scratch buffers wipe themselves as they go) must call it somewhere.

Usage: password_wipe.py SOURCE_DIR COMPILE_COMMANDS WORK_DIR
"""
import json
import os
import re
import shlex
import subprocess
import sys

# Each unit with the functions that must call the wipe (an empty list: the unit must call it).
UNITS = [
    (("transport", "VendorCommands.cpp"), [
        "CSCSICommander_QK27::Login(",
        "CSCSICommander_QK27::SetPasswordBlock(",
        "CSCSICommander_QK27::LoginW35(",
        "CSCSICommander_QK27::SetPasswordW35(",
        "CSCSICommander_QK27::ReadPasswordHintW35(",
    ]),
    (("features", "ScsiFunction.cpp"), [
        "CheckPasswordCharacters(",
        "HintFromW35Command(",
        "HintFromDefaultPage(",
    ]),
    (("api", "PasswordExports.cpp"), []),
]
WIPE = "keymaterial::Wipe("


def compile_unit(source_dir, commands_file, work_dir, parts):
    unit = os.path.join(source_dir, "sdk", *parts)
    with open(commands_file) as f:
        entries = json.load(f)
    entry = next((e for e in entries if os.path.realpath(e["file"]) == os.path.realpath(unit)), None)
    if entry is None:
        sys.exit("no compile command for " + unit)
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = os.path.join(work_dir, os.path.splitext(parts[-1])[0] + ".o")
    kept = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a.startswith("-O") or a.startswith("-fsanitize") or a in ("-MD", "-MMD", "-c", "ccache") or \
                a.endswith("/ccache"):
            continue
        kept.append(a)
    os.makedirs(work_dir, exist_ok=True)
    subprocess.run(kept + ["-O2", "-c", "-o", out], cwd=entry["directory"], check=True)
    return out


def function_bodies(disassembly):
    bodies = {}
    name = None
    for line in disassembly.splitlines():
        m = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if m:
            name = m.group(1)
            bodies[name] = []
        elif name is not None:
            bodies[name].append(line)
    return bodies


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    failed = False
    for parts, functions in UNITS:
        obj = compile_unit(*sys.argv[1:], parts)
        text = subprocess.run(["objdump", "-dr", "-C", "--no-show-raw-insn", obj], check=True, capture_output=True,
                              text=True).stdout
        if not functions:
            if WIPE not in text:
                print("no wipe left in " + parts[-1])
                failed = True
            continue
        bodies = function_bodies(text)
        for wanted in functions:
            # A cold clone holds only the paths that throw (an allocation that failed) and no block.
            found = [n for n in bodies if n.startswith(wanted) and "[clone .cold]" not in n]
            if not found:
                print("missing from the object code: " + wanted)
                failed = True
                continue
            for n in found:
                if not any(WIPE in line for line in bodies[n]):
                    print("no wipe left in " + n)
                    failed = True
    if failed:
        sys.exit(1)
    print("every password and hint buffer is wiped in the -O2 object code")


if __name__ == "__main__":
    main()
