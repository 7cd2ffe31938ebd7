#!/usr/bin/env python3
"""Compiles every source of the project on its own, syntax only, with clang.

The CI builds compile the sources in batches, where a source may lean on a
name or an include of another source of its batch without anyone noticing,
and only with GCC, while the fuzz targets are built with clang. This check
runs every library, test, fuzz, benchmark and example source through clang
-fsyntax-only as its own translation unit, with the flags of a build that
keeps one object per source (its compile_commands.json), so that such a
source fails here.

Two precompiled headers keep it cheap: the standard headers, and for the
test sources also GoogleTest and every header of src/ (which they read most
of anyway), with their templates instantiated in the header. The library,
fuzz and example sources are compiled with every warning of the build as an
error, as the fuzz build compiles them; the test and benchmark sources with
their errors only.

    scripts/check_sources.py <build folder> [jobs [path prefix ...]]

With path prefixes (relative to the repository, such as tests/storage/),
only the sources under them are checked.

The build folder must be configured with clang, without batches.
"""
import json
import os
import shlex
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

STANDARD_HEADERS = """
algorithm array atomic bitset cassert cctype cerrno chrono cmath condition_variable cstddef
cstdint cstdio cstdlib cstring ctime deque exception filesystem fstream functional iomanip
iostream limits list map memory mutex numeric optional random set shared_mutex span sstream
stdexcept string string_view system_error thread tuple type_traits unordered_map
unordered_set utility variant vector
""".split()


def headers_of(folder, skip):
    found = []
    for dirpath, _, files in os.walk(folder):
        for name in files:
            if name.endswith(".h"):
                rel = os.path.relpath(os.path.join(dirpath, name), folder)
                if not any(rel.startswith(s) for s in skip):
                    found.append(rel)
    return sorted(found)


def strip_build_arguments(arguments):
    """The compile command without its outputs and the build's own
    precompiled header (this check brings its own)."""
    result = []
    skip = 0
    for i, arg in enumerate(arguments):
        if skip:
            skip -= 1
            continue
        if arg in ("-o", "-MT", "-MF"):
            skip = 1
            continue
        if arg in ("-c", "-MD", "-Winvalid-pch"):
            continue
        if arg == "-include" and i + 1 < len(arguments) and "cmake_pch" in arguments[i + 1]:
            skip = 1
            continue
        if arg == "-Xclang" and i + 1 < len(arguments) and arguments[i + 1] in ("-include-pch",
                                                                                "-include"):
            skip = 3  # -include(-pch) -Xclang <file>
            continue
        result.append(arg)
    return result


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count() or 1
    prefixes = tuple(sys.argv[3:])
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)

    compiler = "clang++"
    work = os.path.join(build, "check_sources")
    os.makedirs(work, exist_ok=True)

    standard = os.path.join(work, "standard.h")
    with open(standard, "w") as f:
        f.write("".join(f"#include <{h}>\n" for h in STANDARD_HEADERS))
    everything = os.path.join(work, "everything.h")
    with open(everything, "w") as f:
        f.write(f'#include "{standard}"\n#include <gtest/gtest.h>\n#include <gmock/gmock.h>\n')
        # The window's headers need Qt's flags; the sources that read them
        # go without a precompiled header.
        for header in headers_of(os.path.join(ROOT, "src"), ("host/ui/",)):
            f.write(f'#include "{header}"\n')

    common = ["-std=c++20", "-DGTEST_HAS_PTHREAD=1", "-I" + os.path.join(ROOT, "src")]
    started = time.time()
    for header in (standard, everything):
        # The templates the headers use are instantiated once, in the
        # precompiled header, not again at the end of every source.
        result = subprocess.run([compiler] + common + ["-fpch-instantiate-templates", "-x",
                                                       "c++-header", header, "-o",
                                                       header + ".pch"],
                                capture_output=True, text=True)
        if result.returncode != 0:
            print(result.stdout + result.stderr)
            print(f"check_sources: cannot precompile {header}")
            return 1

    tasks = []
    for entry in entries:
        source = os.path.realpath(entry["file"])
        if not source.startswith(ROOT + os.sep) or source.startswith(build + os.sep):
            continue  # the build's own generated anchors
        rel = os.path.relpath(source, ROOT)
        if prefixes and not rel.startswith(prefixes):
            continue
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        arguments = strip_build_arguments(arguments[1:])
        qt = any("Qt" in a for a in arguments) or "-fPIC" in arguments
        if qt:
            pch = []
        elif rel.startswith("tests/"):
            pch = ["-include-pch", everything + ".pch"]
        else:
            pch = ["-include-pch", standard + ".pch"]
        # The libraries and the fuzz targets are built with clang by the fuzz
        # build, so its warnings are errors for them.
        strict = rel.startswith("src/") or rel.startswith("fuzz/") or rel.startswith("examples/")
        warnings = [] if strict else ["-Wno-everything"]
        tasks.append((rel, [compiler, "-fsyntax-only"] + pch + arguments + warnings,
                      entry["directory"]))

    def check(task):
        rel, command, directory = task
        result = subprocess.run(command, cwd=directory, capture_output=True, text=True)
        return rel, result.returncode, result.stdout + result.stderr

    failed = []
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for rel, code, output in pool.map(check, tasks):
            if code != 0:
                failed.append(rel)
                print(f"== {rel}\n{output}", flush=True)
    print(f"check_sources: {len(tasks)} sources in {time.time() - started:.0f}s, "
          f"{len(failed)} failed")
    for rel in failed:
        print(f"  {rel}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
