#!/usr/bin/env python3
"""Checks that CMake's link table says what the sources include.

Every `forum_library(NAME SOURCE DEP...)` line of CMakeLists.txt makes one
module's static library. Its project dependencies (the DEPs that are
themselves forum_library names) must be exactly the modules whose headers
the module's SOURCE and its own header (SOURCE with .h for .cpp, when that
file exists) include with `#include "..."`. A library listed but not
included, or included but not listed, is reported and the check fails.
Other DEPs (imported targets such as SQLite::SQLite3, or aggregates) are
not modules and are left alone.

How an include is resolved: the path is looked up next to the including
file first, then from the repository root (the include directory every
library has). A path found nowhere is a system or generated header and
counts for nothing. A project header then counts as follows:
  - D/X.h, when D/X.cpp is the SOURCE of a forum_library, belongs to that
    library;
  - a header in API_HEADERS stands for the libraries listed there when it
    is included from outside its own directory; inside it, the library's
    own modules include it for its shared records only and reach one
    another's functions through the module headers;
  - any other header has no source of its own (header-only): it belongs
    to no library, and what it includes counts for whoever includes it,
    followed through further header-only headers.
The including module's own library never counts as its dependency.

API_HEADERS is checked too: every function such a header declares must be
defined in the source of one of its libraries, and each of those
libraries must define at least one of them.

  scripts/check_links.py [REPOSITORY]     (default: the script's parent)
Exit status 0 when the table matches, 1 when it does not.
"""
import os
import re
import sys

# Public headers without a source of their own that declare functions of
# several libraries: the template language's one public header.
API_HEADERS = {
    "tesk/TESK.h": ["tesk_assemble", "tesk_compiler", "tesk_eval"],
}

INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
CALL_RE = re.compile(r'(?<![\w(])forum_library\s*\(([^)]*)\)')
# A declaration at the start of a line: return type, name, parameters, ';'.
DECL_RE = re.compile(r'^[A-Za-z_][\w \t\*]*?\b([A-Za-z_]\w*)\s*\([^;{]*\)\s*;', re.M)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def strip_cmake_comments(text):
    lines = []
    for line in text.splitlines():
        out, quoted = [], False
        for c in line:
            if c == '"':
                quoted = not quoted
            if c == "#" and not quoted:
                break
            out.append(c)
        lines.append("".join(out))
    return "\n".join(lines)


def libraries(root):
    """[(name, source, listed deps)] in the order of CMakeLists.txt."""
    text = strip_cmake_comments(read(os.path.join(root, "CMakeLists.txt")))
    found = []
    for m in CALL_RE.finditer(text):
        args = m.group(1).split()
        if len(args) < 2 or any("${" in a or "$<" in a for a in args[:2]):
            sys.exit(f"check_links: cannot read forum_library({m.group(1).strip()})")
        found.append((args[0], args[1], args[2:]))
    return found


class Table:
    def __init__(self, root):
        self.root = root
        self.libs = libraries(root)
        self.names = {name for name, _, _ in self.libs}
        self.owner = {}  # header path -> library
        for name, source, _ in self.libs:
            header = os.path.splitext(source)[0] + ".h"
            if os.path.isfile(os.path.join(root, header)):
                self.owner[header] = name

    def resolve(self, including, path):
        """The repository-relative path of an included file, or None."""
        for base in (os.path.dirname(including), ""):
            candidate = os.path.normpath(os.path.join(base, path))
            if os.path.isfile(os.path.join(self.root, candidate)):
                return candidate
        return None

    def includes(self, path):
        text = read(os.path.join(self.root, path))
        for name in INCLUDE_RE.findall(text):
            resolved = self.resolve(path, name)
            if resolved:
                yield resolved

    def counts_for(self, including, header, seen):
        """The libraries that an include of header from including counts for."""
        if header in self.owner:
            return {self.owner[header]}
        if header in API_HEADERS and os.path.dirname(header) != os.path.dirname(including):
            return set(API_HEADERS[header])
        if header in seen:
            return set()
        seen.add(header)
        found = set()
        for inner in self.includes(header):
            found |= self.counts_for(including, inner, seen)
        return found

    def included_modules(self, name, source):
        files = [source]
        header = os.path.splitext(source)[0] + ".h"
        if self.owner.get(header) == name:
            files.append(header)
        found = set()
        for f in files:
            for header in self.includes(f):
                found |= self.counts_for(f, header, set())
        found.discard(name)
        return found


def check_api_headers(table):
    problems = []
    sources = {name: read(os.path.join(table.root, source)) for name, source, _ in table.libs}
    for header, libs in API_HEADERS.items():
        unknown = [lib for lib in libs if lib not in table.names]
        if unknown:
            problems.append(f"{header}: API_HEADERS names {', '.join(unknown)}, not libraries")
            continue
        declared = DECL_RE.findall(read(os.path.join(table.root, header)))
        used = set()
        for function in declared:
            definition = re.compile(r'^[A-Za-z_][^;\n]*\b' + function + r'\s*\([^;]*$', re.M)
            where = [lib for lib in libs if definition.search(sources[lib])]
            if not where:
                problems.append(f"{header}: {function} is defined in none of {', '.join(libs)}")
            used.update(where)
        for lib in libs:
            if lib not in used:
                problems.append(f"{header}: {lib} defines nothing that it declares")
    return problems


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    table = Table(root)
    if not table.libs:
        sys.exit("check_links: no forum_library(...) line in CMakeLists.txt")
    problems = check_api_headers(table)
    for name, source, deps in table.libs:
        listed = {d for d in deps if d in table.names}
        included = table.included_modules(name, source)
        if listed - included:
            problems.append(f"{name} ({source}): listed but not included: "
                            + " ".join(sorted(listed - included)))
        if included - listed:
            problems.append(f"{name} ({source}): included but not listed: "
                            + " ".join(sorted(included - listed)))
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"link table matches the includes of {len(table.libs)} libraries")
    return 0


if __name__ == "__main__":
    sys.exit(main())
