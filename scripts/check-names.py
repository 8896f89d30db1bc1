#!/usr/bin/env python3
"""Checks the naming rule (README, "Names") with clang-tidy's readability-identifier-naming.

    scripts/check-names.py BUILD_DIR [FOLDER...]

Runs clang-tidy, with the root .clang-tidy and the build's compile_commands.json, on every .cpp file under
each FOLDER (relative to the source tree; by default every folder of the programs' code), one file per
process and as many processes as this process may use cores, and with the headers of the same folders in
view. A finding fails the check, and so does a file that clang-tidy cannot compile.

clang-tidy does not report a name that a macro declares. The tables that make fields and accessors from
lines of labelled columns (`X(kind Live, ..., field mute, ..., property Mute)`, the engine's settings;
`X(key "Mute", ..., field Mute, ...)`, the player's preferences) are therefore read here, and each line's
field, getter and setter (`mute`, `Mute`, `SetMute`; a line without a property has a field only) are
checked by the same clang-tidy in a file that declares them plainly; a finding is reported at the table's
line.

A finding on a name in scripts/kept-names.txt (one a line; `/regex/` for a form) is let through: those
are the handed-down and ported names that keep their spelling. A check of every folder also fails on an
entry of the list that lets no finding through: it names nothing any more.

Exits 0 when clean, 1 on a finding or an error, and 77 (skipped) when no clang-tidy is installed.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent
CHECK = "readability-identifier-naming"
KEPT_LIST = SOURCE_DIR / "scripts" / "kept-names.txt"
CONFIG = SOURCE_DIR / ".clang-tidy"
ALL_FOLDERS = ("engine", "player", "winutils", "platform", "setup", "zeb", "pollwick", "tests/support")
SKIPPED = 77


def find_clang_tidy():
    names = (os.environ.get("CLANG_TIDY"), "clang-tidy", "clang-tidy-14", "clang-tidy-15", "clang-tidy-16")
    found = [shutil.which(name) for name in names if name]
    return next((path for path in found if path), None)


def header_filter(folders):
    inside = "|".join(re.escape(f.strip("/")) for f in folders)
    return "^" + re.escape(str(SOURCE_DIR)) + "/(" + inside + ")/"


def sources_of(folder):
    root = SOURCE_DIR / folder
    if not root.is_dir():
        raise SystemExit(f"check-names: no folder {folder} in {SOURCE_DIR}")
    return sorted(root.rglob("*.cpp"))


def run_one(clang_tidy, build_dir, header_filter_regex, source):
    command = [clang_tidy, "-p", str(build_dir), "--quiet", "--warnings-as-errors=" + CHECK,
               "--header-filter=" + header_filter_regex, str(source)]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.returncode, done.stdout


# "path:line:column: error: invalid case style for kind 'name' [check,-warnings-as-errors]"
DIAGNOSTIC = re.compile(r"^(?P<path>/[^:]+):\d+:\d+: (warning|error): .*?('(?P<name>[^']+)' )?"
                        r"\[(?P<check>[^,\]]+)[^\]]*\]$")


class KeptNames:
    """The kept list: exact names, and /forms/ as regular expressions matched against the whole name.
    Remembers which entries let a name through."""

    def __init__(self, list_text):
        self.names, self.forms, self.used = set(), [], set()
        for line in list_text.splitlines():
            entry = line.split("#", 1)[0].strip()
            if len(entry) > 2 and entry.startswith("/") and entry.endswith("/"):
                self.forms.append(entry)
            elif entry:
                self.names.add(entry)

    def __contains__(self, name):
        if name in self.names:
            self.used.add(name)
            return True
        form = next((form for form in self.forms if re.fullmatch(form[1:-1], name)), None)
        if form:
            self.used.add(form)
        return form is not None

    def unused(self):
        return sorted((self.names | set(self.forms)) - self.used)


# A line of a table of labelled columns (the engine's settings, the player's preferences); its field and,
# where the line has one, its property (the getter, and the setter Set...).
TABLE_LINE = re.compile(r"\bX\(\s*(?:kind|key)\s+[^,()]+,[^()]*?\bfield\s+(?P<field>\w+)\s*,"
                        r"(?:[^()]*?\bproperty\s+(?P<property>\w+))?[^()]*\)")


def table_lines(folders):
    """(header, line number, field, property) of every table line in the folders' headers."""
    found = []
    for folder in folders:
        for header in sorted((SOURCE_DIR / folder).rglob("*.h")):
            text = header.read_text()
            for m in TABLE_LINE.finditer(text):
                line = text.count("\n", 0, m.start()) + 1
                found.append((header, line, m.group("field"), m.group("property")))
    return found


def check_table_names(clang_tidy, lines, work_dir):
    """clang-tidy's exit code and findings on the names the table lines make, each placed at its table
    line."""
    if not lines:
        return 0, ""
    mirror = Path(work_dir) / "table-names.cpp"
    # One line of the file for each table line: the field, then the getter and the setter.
    mirror.write_text("".join(
        f"struct TTableField{n} {{ int {field}; }}; " +
        (f"struct TTableProperty{n} {{ void {prop}(); void Set{prop}(); }};" if prop else "") + "\n"
        for n, (_, _, field, prop) in enumerate(lines)))
    command = [clang_tidy, "--config-file=" + str(CONFIG), "--quiet", "--warnings-as-errors=" + CHECK,
               str(mirror), "--", "-std=c++20"]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    placed = []
    for found in done.stdout.splitlines():
        m = re.match(re.escape(str(mirror)) + r":(\d+):\d+:(.*)$", found)
        if m:
            header, line, _, _ = lines[int(m.group(1)) - 1]
            placed.append(f"{header}:{line}:1:{m.group(2)}")
    return done.returncode, "\n".join(placed)


def diagnostics(output):
    return [m for m in map(DIAGNOSTIC.match, output.splitlines()) if m]


def unkept(found, kept):
    return [m for m in found if m.group("name") is None or m.group("name") not in kept]


def main():
    parser = argparse.ArgumentParser(description="Checks the naming rule with clang-tidy.")
    parser.add_argument("build_dir", type=Path)
    parser.add_argument("folders", nargs="*", default=list(ALL_FOLDERS))
    args = parser.parse_args()

    clang_tidy = find_clang_tidy()
    if clang_tidy is None:
        print("check-names: SKIPPED, clang-tidy is not installed "
              "(scripts/install-deps.sh --with-tests installs it)")
        return SKIPPED
    build_dir = args.build_dir.resolve()
    if not (build_dir / "compile_commands.json").is_file():
        print(f"check-names: no compile_commands.json in {build_dir}: configure the build first")
        return 1

    folders = args.folders
    kept = KeptNames(KEPT_LIST.read_text())
    header_filter_regex = header_filter(folders)
    sources = [source for folder in folders for source in sources_of(folder)]
    jobs = len(os.sched_getaffinity(0))
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(
            lambda source: run_one(clang_tidy, build_dir, header_filter_regex, source), sources))

    with tempfile.TemporaryDirectory() as work_dir:
        table_code, table_output = check_table_names(clang_tidy, table_lines(folders), work_dir)
    failures = {m.group(0) for m in unkept(diagnostics(table_output), kept)}

    # A header's finding shows in every file that includes it: each is listed once.
    broken = []
    if table_code != 0 and not table_output:
        broken.append("the tables' names")
        print(f"--- the tables' names: clang-tidy exited {table_code}")
    for source, (code, output) in zip(sources, results):
        found = diagnostics(output)
        failures.update(m.group(0) for m in unkept(found, kept))
        if code != 0 and not found:
            broken.append(source)
            print(f"--- {source.relative_to(SOURCE_DIR)}: clang-tidy exited {code}\n{output.rstrip()}")

    for line in sorted(failures):
        print(line)
    # Only a check of every folder sees every name that an entry may let through.
    stale = kept.unused() if set(ALL_FOLDERS) <= set(folders) else []
    for entry in stale:
        print(f"{KEPT_LIST.relative_to(SOURCE_DIR)}: '{entry}' lets no finding through: remove it")
    summary = (f"check-names: {len(sources)} files with {os.path.basename(clang_tidy)}, {jobs} at a time: "
               f"{len(failures)} findings, {len(broken)} files not checked, {len(stale)} stale kept names")
    print(summary)
    return 1 if failures or broken or stale else 0


if __name__ == "__main__":
    sys.exit(main())
