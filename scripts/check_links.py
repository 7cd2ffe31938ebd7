#!/usr/bin/env python3
"""Fails when a relative link of a Markdown file of the repository leads nowhere.

Checks every [text](target) whose target is not a URL: the file or folder
must exist, and a #fragment must name a heading of the target file (headings
become fragments as on the usual Markdown hosts: lower case, punctuation
dropped, blanks as hyphens). Usage: check_links.py [repository root].
"""
import pathlib
import re
import subprocess
import sys

LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*```")


def anchors(path):
    found = set()
    counts = {}
    in_fence = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if FENCE.match(line):
            in_fence = not in_fence
            continue
        match = None if in_fence else HEADING.match(line)
        if not match:
            continue
        slug = re.sub(r"[^\w\- ]", "", match.group(1).strip().lower()).replace(" ", "-")
        n = counts.get(slug, 0)
        counts[slug] = n + 1
        found.add(slug if n == 0 else f"{slug}-{n}")
    return found


def links(path):
    in_fence = False
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if FENCE.match(line):
            in_fence = not in_fence
            continue
        if in_fence:
            continue
        for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
            yield number, target


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    listed = subprocess.run(["git", "-C", str(root), "ls-files", "--cached", "--others",
                             "--exclude-standard", "*.md"],
                            check=True, capture_output=True, text=True).stdout.split()
    broken = []
    for name in listed:
        path = root / name
        if not path.is_file():
            continue
        for number, target in links(path):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue
            file_part, _, fragment = target.partition("#")
            dest = (path.parent / file_part).resolve() if file_part else path
            if not dest.exists():
                broken.append(f"{name}:{number}: {target}: no such file")
            elif fragment and dest.is_file() and fragment not in anchors(dest):
                broken.append(f"{name}:{number}: {target}: no such heading")
    for line in broken:
        print(line)
    if broken:
        print(f"check_links: {len(broken)} broken link(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
