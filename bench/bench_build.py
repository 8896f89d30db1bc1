"""Where the benchmarks find the programs they run: the bench build in build-bench/ at the top of the source
tree (bench/README.md, "Build"). Each script's --program or --runner points it at another build."""

import os
import sys
from pathlib import Path

BUILD_DIR = Path(__file__).resolve().parent.parent / "build-bench"


def built(relative):
    """The path of a program in the bench build, as an argument's default."""
    return str(BUILD_DIR / relative)


def runnable(path, option):
    """path made absolute (the benchmarks may run programs from other folders); exits when it is not built."""
    path = os.path.abspath(path)
    if not os.access(path, os.X_OK):
        sys.exit(f"{path}: not built (bench/README.md, \"Build\"), or give its path with {option}")
    return path
