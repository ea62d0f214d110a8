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

With --docs it checks instead the table of the application's modules in
docs/architecture.md (the one headed `| module | concern | uses |`): every
forum/X.cpp is a module (the program's main.cpp too) and has one row,
whose first cell names it as `X` (a row may name several, each with the
same uses), and whose "uses" cell, a comma-separated list or "-" for
none, is exactly what the module's own files (X.cpp, X.h and the
header-only headers they include) say:
  - `Y` for each module of forum/ whose header they include, `src/Y` for
    each module of the HTTP library but src/basic (its strings and
    checks are everywhere), and `tesk/` for the template language;
  - the libraries whose headers they include: SQLite (<sqlite3.h>),
    libsodium (<sodium.h>), md4c (<md4c.h>) and ICU (<unicode/...>).
A module without a row, a row for a file that is no module, or uses that
differ from the includes are reported and the check fails.

  scripts/check_links.py [--docs] [REPOSITORY]   (default: the script's parent)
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
SYSTEM_INCLUDE_RE = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.M)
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


# The module table of the application in the architecture page.
DOC = "docs/architecture.md"
DOC_TABLE_HEAD = "| module | concern | uses |"
APP_DIR = "forum"
# The libraries outside the project, by the start of their header's path.
EXTERNAL_HEADERS = [("sqlite3.h", "SQLite"), ("sodium.h", "libsodium"), ("md4c", "md4c"),
                    ("unicode/", "ICU")]
# Used by nearly every module; the table leaves it out.
UNLISTED = {"src/basic.cpp"}


def own_files(table, files):
    """files and the header-only project headers they reach through others."""
    found, todo = [], list(files)
    while todo:
        f = todo.pop()
        if f in found:
            continue
        found.append(f)
        for header in table.includes(f):
            if header not in table.owner and header not in API_HEADERS:
                todo.append(header)
    return found


def module_uses(table, source):
    """What the module of source uses, as the architecture page writes it."""
    header = os.path.splitext(source)[0] + ".h"
    files = [source] + ([header] if os.path.isfile(os.path.join(table.root, header)) else [])
    sources = {name: src for name, src, _ in table.libs}
    uses = set()
    for f in own_files(table, files):
        for included in table.includes(f):
            for lib in table.counts_for(f, included, set()):
                src = sources[lib]
                directory, stem = os.path.split(os.path.splitext(src)[0])
                if src == source or src in UNLISTED:
                    continue
                if directory == APP_DIR:
                    uses.add(f"`{stem}`")
                elif directory == "tesk":
                    uses.add("`tesk/`")
                else:
                    uses.add(f"`{directory}/{stem}`")
        for system in SYSTEM_INCLUDE_RE.findall(read(os.path.join(table.root, f))):
            uses.update(name for start, name in EXTERNAL_HEADERS if system.startswith(start))
    return uses


def doc_rows(root):
    """[(line number, [module], {uses})] of the page's module table."""
    lines = read(os.path.join(root, DOC)).splitlines()
    if DOC_TABLE_HEAD not in lines:
        sys.exit(f"check_links: {DOC} has no table headed {DOC_TABLE_HEAD}")
    rows = []
    at = lines.index(DOC_TABLE_HEAD) + 2  # past the head and its |---| line
    while at < len(lines) and lines[at].startswith("|"):
        cells = [c.strip() for c in lines[at].strip().strip("|").split("|")]
        if len(cells) != 3:
            sys.exit(f"check_links: {DOC}:{at + 1}: a row of the module table has 3 cells")
        names = [n.strip().strip("`") for n in cells[0].split(",")]
        uses = set() if cells[2] == "-" else {u.strip() for u in cells[2].split(",")}
        rows.append((at + 1, names, uses))
        at += 1
    return rows


def differences(where, listed, included, separator):
    """What listed (a table's) lacks or has beyond included (the includes')."""
    found = []
    if listed - included:
        found.append(f"{where}: listed but not included: "
                     + separator.join(sorted(listed - included)))
    if included - listed:
        found.append(f"{where}: included but not listed: "
                     + separator.join(sorted(included - listed)))
    return found


def report(problems, matched):
    """Prints the problems, or matched when there are none: the exit status."""
    for p in problems:
        print(p)
    if problems:
        return 1
    print(matched)
    return 0


def check_docs(table):
    problems = []
    app = os.path.join(table.root, APP_DIR)
    modules = {os.path.splitext(f)[0]: f"{APP_DIR}/{f}"
               for f in sorted(os.listdir(app)) if f.endswith(".cpp")}
    seen = set()
    for line, names, uses in doc_rows(table.root):
        for name in names:
            where = f"{DOC}:{line}: `{name}`"
            if name not in modules:
                problems.append(f"{where}: there is no {APP_DIR}/{name}.cpp")
                continue
            if name in seen:
                problems.append(f"{where}: a second row for the module")
            seen.add(name)
            problems += differences(where, uses, module_uses(table, modules[name]), ", ")
    for name in sorted(set(modules) - seen):
        problems.append(f"{DOC}: no row for the module `{name}` ({modules[name]})")
    return report(problems, f"{DOC}'s module table matches the includes of {len(modules)} modules")


def main():
    args = sys.argv[1:]
    docs = "--docs" in args
    args = [a for a in args if a != "--docs"]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    table = Table(root)
    if not table.libs:
        sys.exit("check_links: no forum_library(...) line in CMakeLists.txt")
    if docs:
        return check_docs(table)
    problems = check_api_headers(table)
    for name, source, deps in table.libs:
        listed = {d for d in deps if d in table.names}
        problems += differences(f"{name} ({source})", listed,
                                table.included_modules(name, source), " ")
    return report(problems, f"link table matches the includes of {len(table.libs)} libraries")


if __name__ == "__main__":
    sys.exit(main())
