#!/usr/bin/env python3
"""Compiles every unit of the program's own code that reaches platform/win32.h with the MinGW-w64
cross compiler in syntax-only mode, against the real Windows headers (and Qt's headers for the Qt
includes). A unit that uses a name only our Linux stand-in has fails here, with the unit and the
name in the message.

The units and their flags come from the Linux build's compile_commands.json. The Windows headers
are parsed once into a precompiled header; a unit whose own files, flags and compiler did not
change since it last passed is not compiled again. What passed is kept beside the compiler cache
(QSTEN2_CHECK_CACHE, else ~/.cache/qsten2/windows-headers), keyed by those contents and not by
where the tree lies, so that a fresh clone of unchanged sources does not compile them again.
"""

import argparse
import glob
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

# Folders of the program's own Windows code. platform/ and sim/ are the Linux stand-in and stay out.
PROGRAM_DIRS = ("application", "ui", "universal_interface", "UFW_ST", "myQtSocket", "sdk", "crashhandler", "fwupdater",
                "installer")
GATEWAY = "platform/win32.h"
SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx", ".c")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
# Header-only libraries the program may include besides Qt, and the headers of the Debian libraries
# it links (libtomcrypt, libtommath, libzip, zlib); the check sees only these of /usr/include, so that no
# Linux system header stands in for a Windows one.
LIBRARY_HEADERS = ("nlohmann", "tomcrypt*.h", "tommath*.h", "zip.h", "zipconf.h", "zlib.h", "zconf.h")


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--source-dir", required=True)
    p.add_argument("--compile-commands", required=True)
    p.add_argument("--work-dir", required=True)
    p.add_argument("--compiler", default="x86_64-w64-mingw32-g++-posix")
    p.add_argument("--jobs", type=int, default=int(os.environ.get("QSTEN2_JOBS", "0") or 0) or 4)
    p.add_argument("--no-cache", action="store_true")
    p.add_argument("--resource-version", required=True,
                   help="the version the programs' resource scripts must carry (FileVersion, ProductVersion)")
    default_cache = os.environ.get("QSTEN2_CHECK_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "qsten2",
        "windows-headers")
    p.add_argument("--cache-dir", default=default_cache)
    p.add_argument("units", nargs="*", help="only these units (paths relative to the source folder)")
    return p.parse_args()


def in_program(rel):
    return rel.split("/", 1)[0] in PROGRAM_DIRS


class Unit:
    def __init__(self, path, rel, std, defines, includes, qt_includes):
        self.path, self.rel, self.std = path, rel, std
        self.defines, self.includes, self.qt_includes = defines, includes, qt_includes


def load_units(args, src):
    if not os.path.exists(args.compile_commands):
        sys.exit(f"FAILED: {args.compile_commands} is missing: configure the build with CMake first")
    with open(args.compile_commands) as f:
        entries = json.load(f)
    units = {}
    build = os.path.dirname(os.path.realpath(args.compile_commands))
    hidden = {os.path.join(src, "platform/include"), os.path.join(src, "sim/include")}
    for e in entries:
        path = os.path.realpath(os.path.join(e.get("directory", ""), e["file"]))
        rel = os.path.relpath(path, src)
        if rel.startswith("..") or not in_program(rel) or not path.endswith(SOURCE_SUFFIXES) or rel in units:
            continue
        argv = e["arguments"] if "arguments" in e else shlex.split(e["command"])
        std, defines, includes, qt = "-std=c++17", [], [], []
        i = 1
        while i < len(argv):
            a = argv[i]
            value = None
            if a in ("-I", "-isystem", "-D", "-iquote"):
                i += 1
                value = argv[i]
            kind = a if value is not None else a[:2]
            value = value if value is not None else a[2:]
            if a.startswith("-std="):
                std = a
            elif kind == "-D":
                defines.append(value)
            elif kind in ("-I", "-isystem", "-iquote"):
                d = os.path.realpath(os.path.join(e.get("directory", ""), value))
                if "/qt5" in d and "mkspecs" not in d:
                    qt.append(d)
                elif d not in hidden and any(not os.path.relpath(d, root).startswith("..") for root in (src, build)):
                    includes.append(d)
                # platform/include is replaced by a folder that holds only the gateway header, the
                # simulated machine's headers stay hidden, and host folders (mkspecs, /usr/include) are
                # left out; folders of the tree (stand-ins of outside libraries under sim/) and of the
                # build (generated headers) stay.
            i += 1
        units[rel] = Unit(path, rel, std, defines, includes, qt)
    return units


def resolve(name, from_dir, dirs):
    for d in (from_dir,) + tuple(dirs):
        p = os.path.join(d, name)
        if os.path.isfile(p):
            return os.path.realpath(p)
    return None


def closure(unit, src):
    """The project files a unit reaches, and whether the gateway header is among them."""
    gateway = os.path.realpath(os.path.join(src, "platform/include", GATEWAY))
    dirs = unit.includes + [os.path.join(src, "platform/include")]
    seen, todo, reaches = set(), [unit.path], False
    while todo:
        f = todo.pop()
        if f in seen:
            continue
        seen.add(f)
        if f == gateway:
            reaches = True
            continue
        try:
            with open(f, encoding="utf-8", errors="replace") as fh:
                text = fh.read()
        except OSError:
            continue
        for name in INCLUDE_RE.findall(text):
            p = resolve(name, os.path.dirname(f), dirs)
            if p and (p == gateway or not os.path.relpath(p, src).startswith("..")):
                todo.append(p)
    return sorted(seen), reaches


def digest(parts, files, roots=()):
    h = hashlib.sha256()
    for p in parts:
        h.update(p.encode() + b"\0")
    for f in files:
        name = f
        for root, mark in roots:
            name = name.replace(root, mark)
        h.update(name.encode() + b"\0")
        with open(f, "rb") as fh:
            h.update(fh.read())
    return h.hexdigest()


def prepare_headers(args, src, work):
    """A folder with only the gateway header of platform/include, the library headers, and the
    precompiled Windows headers (the gateway followed by the supplement for what MinGW-w64 lacks)."""
    inc = os.path.join(work, "include")
    os.makedirs(os.path.join(inc, "platform"), exist_ok=True)
    link = os.path.join(inc, GATEWAY)
    target = os.path.join(src, "platform/include", GATEWAY)
    if not os.path.islink(link) or os.readlink(link) != target:
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(target, link)
    for lib in LIBRARY_HEADERS:
        # A folder of headers, or a pattern of single headers (libtomcrypt's and libtommath's).
        for t in glob.glob(os.path.join("/usr/include", lib)):
            l = os.path.join(inc, os.path.basename(t))
            if (os.path.isdir(t) or os.path.isfile(t)) and not os.path.lexists(l):
                os.symlink(t, l)
    here = os.path.dirname(os.path.realpath(__file__))
    pch = os.path.join(work, "windows_sdk.h")
    text = '#include "platform/win32.h"\n#include "sdk_supplement.h"\n'
    if not os.path.exists(pch) or open(pch).read() != text:
        with open(pch, "w") as f:
            f.write(text)
    return inc, here, pch


def compiler_id(compiler):
    r = subprocess.run([compiler, "--version"], capture_output=True, text=True)
    return r.stdout.splitlines()[0] if r.returncode == 0 and r.stdout else None


UNDECLARED_RE = re.compile(r"error: ['‘`]([^'’`]+)['’`] (?:was not declared|does not name a type|has not been declared|"
                           r"is not a member of|is not a type|is not a class|is not a namespace)")
MISSING_RE = re.compile(r"fatal error: ([^:]+): No such file or directory")


def summarize(stderr):
    names = []
    for rx in (UNDECLARED_RE, MISSING_RE):
        for m in rx.finditer(stderr):
            if m.group(1) not in names:
                names.append(m.group(1))
    return names


# The execution level each setup program asks for in its manifest: the installer writes under
# Program Files and the machine's registry; the uninstaller runs with the rights of whoever starts it.
EXECUTION_LEVELS = {"installer.rc": "requireAdministrator", "uninstaller.rc": "asInvoker"}
RT_VERSION, RT_MANIFEST = 16, 24
# Windows reads a program's manifest from resource id 1 (CREATEPROCESS_MANIFEST_RESOURCE_ID) only,
# and only an assembly of the asm.v1 namespace; the execution level only under trustInfo, security,
# requestedPrivileges in the asm.v2 or asm.v3 namespace.
PROGRAM_MANIFEST_ID = 1
ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
TRUST_NAMESPACES = ("urn:schemas-microsoft-com:asm.v2", "urn:schemas-microsoft-com:asm.v3")


def res_entries(data):
    """The (type, name, bytes) of each resource in a .res file (the 32-bit resource file format)."""
    def ident(at):
        if int.from_bytes(data[at:at + 2], "little") == 0xFFFF:
            return int.from_bytes(data[at + 2:at + 4], "little"), at + 4
        end = at
        while data[end:end + 2] != b"\0\0":
            end += 2
        return data[at:end].decode("utf-16-le"), end + 2

    at, entries = 0, []
    while at + 8 <= len(data):
        size = int.from_bytes(data[at:at + 4], "little")
        header = int.from_bytes(data[at + 4:at + 8], "little")
        kind, after = ident(at + 8)
        name, _ = ident(after)
        if size:
            entries.append((kind, name, data[at + header:at + header + size]))
        at = (at + header + size + 3) & ~3
    return entries


def version_block(data, at=0):
    """One node of a version resource: (key, value bytes, value is text, children), and its end."""
    length = int.from_bytes(data[at:at + 2], "little")
    value_length = int.from_bytes(data[at + 2:at + 4], "little")
    text = int.from_bytes(data[at + 4:at + 6], "little") == 1
    end = at + 6
    while data[end:end + 2] != b"\0\0":
        end += 2
    key = data[at + 6:end].decode("utf-16-le")
    pos = (end + 2 + 3) & ~3
    size = value_length * 2 if text else value_length
    value = data[pos:pos + size]
    pos = (pos + size + 3) & ~3
    children = []
    while pos < at + length:
        child, pos = version_block(data, pos)
        children.append(child)
        pos = (pos + 3) & ~3
    return (key, value, text, children), at + length


def resource_problems(res, level, version):
    """What the compiled resources of one program get wrong: its manifest not well-formed XML or
    asking for another execution level or for UI access, its version resource with another
    version."""
    entries = res_entries(res)
    problems = []
    manifests = [(n, d) for k, n, d in entries if k == RT_MANIFEST]
    if len(manifests) != 1:
        problems.append(f"{len(manifests)} manifests instead of one")
    for name, m in manifests:
        if name != PROGRAM_MANIFEST_ID:
            problems.append(f"the manifest is resource {name!r}, not {PROGRAM_MANIFEST_ID}, which Windows reads")
        try:
            root = ET.fromstring(m)
        except ET.ParseError as e:
            problems.append(f"the manifest is no well-formed XML ({e})")
            continue
        if root.tag != "{%s}assembly" % ASM_V1:
            problems.append(f"the manifest's root is {root.tag}, not the assembly of {ASM_V1}")
        # Every element of that name, wherever it stands: one, and where Windows reads it.
        anywhere = [e for e in root.iter() if e.tag.split("}")[-1] == "requestedExecutionLevel"]
        read = []
        if root.tag == "{%s}assembly" % ASM_V1:
            for ns in TRUST_NAMESPACES:
                read += root.findall(f"{{{ns}}}trustInfo/{{{ns}}}security/{{{ns}}}requestedPrivileges/"
                                     f"{{{ns}}}requestedExecutionLevel")
        if len(anywhere) != 1:
            problems.append(f"the manifest has {len(anywhere)} execution levels instead of one")
        levels = [e.get("level") for e in read]
        if levels != [level] or len(anywhere) != 1:
            problems.append(f"the manifest asks for execution level {levels or 'none'}, not {level}")
        # uiAccess="true" lets a program drive the windows of higher rights and asks for a signed
        # program in a secure folder; the setup programs need neither. Windows takes it as false
        # when it is not given.
        for e in anywhere:
            access = e.get("uiAccess", "false")
            if access.strip().lower() != "false":
                problems.append(f"the manifest asks for uiAccess {access!r}, not 'false'")
    versions = [d for k, _, d in entries if k == RT_VERSION]
    if len(versions) != 1:
        problems.append(f"{len(versions)} version resources instead of one")
        return problems
    (_, fixed, _, children), _ = version_block(versions[0])
    numbers = [int(n) for n in re.split(r"[.-]", version)] + [0, 0, 0, 0]
    ms, ls = (numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3]
    words = [int.from_bytes(fixed[i:i + 4], "little") for i in range(0, len(fixed) - 3, 4)]
    if len(words) < 6 or words[0] != 0xFEEF04BD:
        problems.append("the version resource has no fixed file information")
    elif (words[2], words[3], words[4], words[5]) != (ms, ls, ms, ls):
        shown = lambda hi, lo: f"{hi >> 16}.{hi & 0xFFFF}.{lo >> 16}.{lo & 0xFFFF}"
        problems.append(f"FILEVERSION {shown(words[2], words[3])} and PRODUCTVERSION {shown(words[4], words[5])}"
                        f" are not {version}")
    strings = {}
    for key, _, _, tables in children:
        if key == "StringFileInfo":
            for _, _, _, table in tables:
                for name, value, _, _ in table:
                    strings[name] = value.decode("utf-16-le").rstrip("\0")
    for name in ("FileVersion", "ProductVersion"):
        if strings.get(name) != version:
            problems.append(f"{name} is {strings.get(name)!r}, not the project's {version!r}")
    return problems


def check_resource_scripts(compiler, src, work, version):
    """The programs' resource scripts (version, icon, manifest) through MinGW-w64's windres, and
    what it made, read back: each manifest's execution level and its XML, each version."""
    windres = compiler.split("-g++")[0] + "-windres" if "-g++" in compiler else "x86_64-w64-mingw32-windres"
    scripts = sorted(glob.glob(os.path.join(src, "installer", "res", "*.rc")))
    if scripts and shutil.which(windres) is None:
        print(f"FAILED: the resource compiler '{windres}' is not installed (Debian package binutils-mingw-w64-x86-64)")
        return len(scripts), len(scripts)
    failed = 0
    for rc in scripts:
        rel = os.path.relpath(rc, src)
        out = os.path.join(work, os.path.basename(rc) + ".o")
        r = subprocess.run([windres, "-I", os.path.dirname(rc), rc, "-O", "coff", "-o", out],
                           capture_output=True, text=True)
        if r.returncode != 0:
            failed += 1
            print(f"FAILED: {rel} does not compile with {windres}:\n  " +
                  "\n  ".join(r.stderr.strip().splitlines()[:20]))
            continue
        # The object the link takes, turned back into a resource file.
        res = os.path.join(work, os.path.basename(rc) + ".res")
        r = subprocess.run([windres, "-J", "coff", "-i", out, "-O", "res", "-o", res], capture_output=True, text=True)
        if r.returncode != 0:
            failed += 1
            print(f"FAILED: what {windres} made of {rel} does not read back:\n  " + r.stderr.strip())
            continue
        level = EXECUTION_LEVELS.get(os.path.basename(rc))
        with open(res, "rb") as f:
            problems = resource_problems(f.read(), level, version) if level else [
                "no execution level is known for this program"]
        if problems:
            failed += 1
            print(f"FAILED: {rel}: " + "; ".join(problems))
    return failed, len(scripts)


def main():
    args = parse_args()
    src = os.path.realpath(args.source_dir)
    work = os.path.realpath(args.work_dir)
    passed = os.path.join(os.path.realpath(args.cache_dir), "passed")
    os.makedirs(passed, exist_ok=True)
    if shutil.which(args.compiler) is None:
        print(f"FAILED: the MinGW-w64 cross compiler '{args.compiler}' is not installed "
              "(Debian package g++-mingw-w64-x86-64-posix; scripts/bootstrap installs it)")
        return 1
    version = compiler_id(args.compiler)
    inc, here, pch = prepare_headers(args, src, work)
    units = load_units(args, src)
    if args.units:
        units = {k: v for k, v in units.items() if k in args.units}
    checked = []
    for rel in sorted(units):
        files, reaches = closure(units[rel], src)
        if reaches:
            checked.append((units[rel], files))
    if not checked:
        print("FAILED: no unit of the program reaches " + GATEWAY + "; is compile_commands.json from this tree?")
        return 1

    base = [args.compiler, "-fsyntax-only", "-w", "-fmax-errors=20", "-I", inc, "-I", here]
    supplement = os.path.join(here, "sdk_supplement.h")
    gateway_files = [os.path.realpath(os.path.join(src, "platform/include", GATEWAY)), supplement]
    # One precompiled header per language standard; a unit whose macros make it unusable is parsed
    # from the headers instead (same result, only slower).
    pchs = {}
    for std in sorted({u.std for u, _ in checked}):
        gch_dir = os.path.join(work, "pch" + std.replace("=", "-"))
        os.makedirs(gch_dir, exist_ok=True)
        gch = os.path.join(gch_dir, "windows_sdk.h.gch")
        stamp = gch + ".key"
        key = digest([version or "", std], gateway_files)
        if not (os.path.exists(gch) and os.path.exists(stamp) and open(stamp).read() == key):
            # Written aside and renamed, so that a run beside this one never reads half a file.
            tmp = f"{gch}.{os.getpid()}"
            r = subprocess.run([args.compiler, std, "-w", "-I", inc, "-I", here, "-x", "c++-header", pch, "-o", tmp],
                               capture_output=True, text=True)
            if r.returncode != 0:
                print("FAILED: the Windows headers themselves do not compile through " + GATEWAY +
                      " and the supplement:\n" + r.stderr[-4000:])
                return 1
            os.replace(tmp, gch)
            with open(stamp + ".tmp", "w") as f:
                f.write(key)
            os.replace(stamp + ".tmp", stamp)
        pchs[std] = gch_dir

    def check(item):
        unit, files = item
        cmd = base + [unit.std, "-I", pchs[unit.std], "-include", "windows_sdk.h"]
        cmd += ["-D" + d for d in unit.defines]
        for d in unit.includes:
            cmd += ["-I", d]
        for d in unit.qt_includes:
            cmd += ["-isystem", d]
        cmd.append(unit.path)
        # The tree's and the build's folders stand as placeholders: the files' contents are hashed.
        roots = ((work, "@WORK@"), (src, "@SRC@"))
        portable = [a.replace(work, "@WORK@").replace(src, "@SRC@") for a in cmd]
        key = digest([version or "", unit.rel] + portable, files + gateway_files, roots)
        ok = os.path.join(passed, key)
        if not args.no_cache and os.path.exists(ok):
            os.utime(ok)
            return unit, True, "", True
        r = subprocess.run(cmd, capture_output=True, text=True, cwd=src)
        if r.returncode == 0 and not args.no_cache:
            # Written aside and renamed: a run beside this one never sees half a stamp.
            with open(f"{ok}.{os.getpid()}", "w") as f:
                f.write(unit.rel + "\n")
            os.replace(f"{ok}.{os.getpid()}", ok)
        return unit, r.returncode == 0, r.stderr, False

    # Passes no run has met for a month belong to sources long gone.
    month_ago = time.time() - 30 * 24 * 3600
    for name in os.listdir(passed):
        path = os.path.join(passed, name)
        try:
            if os.path.getmtime(path) < month_ago:
                os.remove(path)
        except OSError:
            pass

    failed = 0
    cached = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for unit, ok, stderr, from_cache in pool.map(check, checked):
            cached += from_cache
            if ok:
                continue
            failed += 1
            names = summarize(stderr)
            print(f"FAILED: {unit.rel} does not compile against the Windows SDK headers (MinGW-w64)")
            if names:
                print("  names or headers the real headers do not have: " + ", ".join(names))
            print("  " + "\n  ".join(stderr.strip().splitlines()[:30]))
    rc_failed, rc_count = check_resource_scripts(args.compiler, src, work, args.resource_version)
    failed += rc_failed
    print(f"{rc_count - rc_failed} of {rc_count} resource scripts compile with the resource compiler")
    print(f"{len(checked) - failed} of {len(checked)} units compile against the Windows headers"
          f" ({cached} unchanged since they last passed)")
    if failed:
        print("A program unit may use only names the Windows SDK has: stand-in-only names belong in platform/ or"
              " sim/; a declaration the SDK has but MinGW-w64 lacks goes into tests/windows_headers/sdk_supplement.h")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
