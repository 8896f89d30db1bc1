#!/usr/bin/env python3
"""Checks the naming rule (README, "Names") with clang-tidy's readability-identifier-naming.

    scripts/check-names.py BUILD_DIR FOLDER...

Runs clang-tidy, with the root .clang-tidy and the build's compile_commands.json, on every .cpp file under
each FOLDER (relative to the source tree), one file per process and as many processes as this process may
use cores, and with the headers of the same folders in view. A finding fails the check, and so does a
file that clang-tidy cannot compile.

A finding on a name in scripts/kept-names.txt (one a line; `/regex/` for a form) is let through: those
are the handed-down and ported names that keep their spelling.

Exits 0 when clean, 1 on a finding or an error, and 77 (skipped) when no clang-tidy is installed.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parent.parent
CHECK = "readability-identifier-naming"
KEPT_LIST = SOURCE_DIR / "scripts" / "kept-names.txt"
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
    """The kept list: exact names, and /forms/ as regular expressions matched against the whole name."""

    def __init__(self, list_text):
        self.names, self.forms = set(), []
        for line in list_text.splitlines():
            entry = line.split("#", 1)[0].strip()
            if len(entry) > 2 and entry.startswith("/") and entry.endswith("/"):
                self.forms.append(re.compile(entry[1:-1]))
            elif entry:
                self.names.add(entry)

    def __contains__(self, name):
        return name in self.names or any(form.fullmatch(name) for form in self.forms)


def diagnostics(output):
    return [m for m in map(DIAGNOSTIC.match, output.splitlines()) if m]


def unkept(found, kept):
    return [m for m in found if m.group("name") is None or m.group("name") not in kept]


def main():
    parser = argparse.ArgumentParser(description="Checks the naming rule with clang-tidy.")
    parser.add_argument("build_dir", type=Path)
    parser.add_argument("folders", nargs="+")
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

    # A header's finding shows in every file that includes it: each is listed once.
    failures, broken = set(), []
    for source, (code, output) in zip(sources, results):
        found = diagnostics(output)
        failures.update(m.group(0) for m in unkept(found, kept))
        if code != 0 and not found:
            broken.append(source)
            print(f"--- {source.relative_to(SOURCE_DIR)}: clang-tidy exited {code}\n{output.rstrip()}")

    for line in sorted(failures):
        print(line)
    summary = (f"check-names: {len(sources)} files with {os.path.basename(clang_tidy)}, {jobs} at a time: "
               f"{len(failures)} findings, {len(broken)} files not checked")
    print(summary)
    return 1 if failures or broken else 0


if __name__ == "__main__":
    sys.exit(main())
