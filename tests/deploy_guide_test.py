#!/usr/bin/env python3
"""
The written set-up steps against what a fresh Debian machine has, checked
without building one: the build scripts' package lists (scripts/deps.sh
and the ensure_packages lines of scripts/run.sh and scripts/test.sh) are
what those scripts install and run the build with on a fresh machine, so
the texts that tell an operator what to install must name them.

  GuideTest   docs/deployment.md: its apt-get install lines before its
              first build command hold every package the build needs
              (BUILD_PACKAGES); every program its shell blocks run comes
              with every Debian system (a package of priority required or
              important), is installed by the guide (one of its packages,
              or what one of them depends on directly) or is the forum
              the guide builds. Programs are found as the shell would,
              and their packages in this machine's dpkg database; a
              program this machine lacks must be one of the guide's
              package names (certbot).
  ReadmeTest  README.md's set-up paragraph names every package that
              scripts/run.sh and scripts/test.sh install.

    deploy_guide_test.py --source DIR [unittest names]

Exit status 77 (skipped) without dpkg-query, off Debian.
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import unittest

ARGS = None

# Words of the shell that are not programs, and programs the guide makes.
SHELL_WORDS = {"cd", "printf", "echo", "export", "set", "test", "[", "true", "false", "read",
               "exit", "for", "do", "done", "if", "then", "else", "fi", "while", "{", "}", "!"}
BUILT_BY_THE_GUIDE = {"forum"}
# Priorities of the packages every Debian system has.
BASE_PRIORITIES = {"required", "important"}
SEPARATORS = {"&&", "||", ";", "|", "&", "do", "then", "else", "!", "{"}
REDIRECTS = {">", ">>", "<", "2>", "&>", ">&"}


def read(path):
    with open(os.path.join(ARGS.source, path), encoding="utf-8") as f:
        return f.read()


def deps_list(name):
    """The words of a package list scripts/deps.sh sets, such as BUILD_PACKAGES."""
    m = re.search(r'^%s="([^"]*)"' % name, read("scripts/deps.sh"), re.M)
    assert m, "scripts/deps.sh sets no " + name
    return m.group(1).split()


def build_packages():
    """scripts/deps.sh's BUILD_PACKAGES."""
    return deps_list("BUILD_PACKAGES")


def script_packages(script):
    """Every package the script's ensure_packages lines name."""
    packages = []
    for line in read(script).splitlines():
        m = re.search(r"\bensure_packages\s+(.*)$", line)
        if not m:
            continue
        for word in m.group(1).split():
            packages += deps_list(word[1:]) if word.startswith("$") else [word]
    return packages


def shell_lines(markdown):
    """The lines of the text's sh blocks, continuations joined."""
    lines, block = [], None
    for line in markdown.splitlines():
        if line.startswith("```"):
            block = [] if line.strip() == "```sh" and block is None else None
            continue
        if block is None:
            continue
        if lines and lines[-1].endswith("\\"):
            lines[-1] = lines[-1][:-1] + " " + line
        else:
            lines.append(line)
    return lines


def commands(line):
    """The commands of one shell line, as lists of words: split at the
    shell's operators, each $(...) a command of its own (its place in
    the word it stood in keeps "$()")."""
    out = []

    def substitute(m):
        out.extend(commands(m.group(1)))
        return "$()"

    line = re.sub(r"\$\(([^()]*)\)", substitute, line)
    lexer = shlex.shlex(line, posix=True, punctuation_chars=";&|<>")
    lexer.commenters = "#"
    lexer.whitespace_split = True
    current, skip_next = [], False
    for token in lexer:
        if skip_next:
            skip_next = False
        elif token in REDIRECTS:
            skip_next = True
        elif token in SEPARATORS or (not current and token == "for"):
            if current:
                out.append(current)
            current = ["for"] if token == "for" else []
        elif current[:1] != ["for"]:  # a loop's variable and list, up to its "do"
            current.append(token)
    if current:
        out.append(current)
    return [c for c in out if c[:1] != ["for"]]


def programs(markdown):
    """The first word of every command, variable assignments aside."""
    found = []
    for line in shell_lines(markdown):
        for words in commands(line):
            while words and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]):
                words = words[1:]
            if words and words[0] not in SHELL_WORDS and words[0] not in found:
                found.append(words[0])
    return found


def installed_by(markdown, before=None):
    """The packages of the text's apt-get install lines (those before the
    first line that starts with before, when given)."""
    packages = []
    for line in shell_lines(markdown):
        if before and line.startswith(before):
            break
        for words in commands(line):
            if words[:2] == ["apt-get", "install"]:
                packages += [w for w in words[2:] if not w.startswith("-")]
    return packages


def dpkg(*args):
    r = subprocess.run(["dpkg-query", *args], capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else ""


def package_of(program):
    """The package that installs the program here, or None when it is not
    installed (merged /usr: dpkg may know /bin/X for /usr/bin/X)."""
    path = shutil.which(program, path=os.environ["PATH"] + ":/usr/sbin:/sbin")
    if not path:
        return None
    candidates = {path, os.path.realpath(path)}
    candidates |= {re.sub(r"^/usr/", "/", p) for p in list(candidates)}
    for candidate in sorted(candidates):
        for line in dpkg("-S", candidate).splitlines():
            if not line.startswith("diversion") and ": " in line:
                return line.split(": ")[0].split(",")[0].split(":")[0]
    return None


def direct_dependencies(package):
    """Every package named in the installed package's Depends and
    Pre-Depends, alternatives included."""
    text = dpkg("-W", "-f=${Depends}, ${Pre-Depends}", package)
    return {re.split(r"[ (:]", alt.strip())[0] for alt in re.split(r"[,|]", text) if alt.strip()}


class GuideTest(unittest.TestCase):
    def setUp(self):
        self.guide = read("docs/deployment.md")

    def test_the_first_install_has_every_package_the_build_needs(self):
        first = installed_by(self.guide, before="cmake ")
        self.assertTrue(first, "no apt-get install before the guide's first cmake")
        missing = [p for p in build_packages() if p not in first]
        self.assertEqual(missing, [], "docs/deployment.md's apt-get install lacks what "
                                      "scripts/deps.sh's BUILD_PACKAGES holds")

    def test_every_program_it_runs_is_there_on_a_fresh_server(self):
        guide_packages = installed_by(self.guide)
        depended_on = set()
        for p in guide_packages:
            depended_on |= direct_dependencies(p)
        run = programs(self.guide)
        for expected in ("apt-get", "git", "cmake", "systemctl", "curl", "certbot", "sqlite3"):
            self.assertIn(expected, run, "the guide's commands were not all read")
        unmet = []
        for program in run:
            if program in BUILT_BY_THE_GUIDE:
                continue
            package = package_of(program)
            if package is None:
                if program not in guide_packages:
                    unmet.append("%s (not installed here, and no package of that name in the "
                                 "guide)" % program)
                continue
            priority = dpkg("-W", "-f=${Priority}", package).strip()
            if (priority not in BASE_PRIORITIES and package not in guide_packages
                    and package not in depended_on):
                unmet.append("%s (package %s, priority %s)" % (program, package, priority))
        self.assertEqual(unmet, [], "programs the guide runs that a fresh Debian server lacks "
                                    "and its apt-get install does not bring")


class ReadmeTest(unittest.TestCase):
    def test_set_up_names_every_package_the_scripts_install(self):
        readme = read("README.md")
        m = re.search(r"^Each script installs the Debian packages.*?(?=\n\n)", readme, re.M | re.S)
        self.assertIsNotNone(m, "README.md has no paragraph on the scripts' packages")
        text = m.group(0)
        packages = script_packages("scripts/run.sh") + script_packages("scripts/test.sh")
        unnamed = [p for p in dict.fromkeys(packages)
                   if not re.search(r"(?<![\w.+-])%s(?![\w.+-])" % re.escape(p), text)]
        self.assertEqual(unnamed, [], "packages the scripts install that README.md's set-up "
                                      "does not name")


class ParsingTest(unittest.TestCase):
    """The reading of shell lines the checks above rely on."""

    def test_commands_of_a_line(self):
        cases = [
            ("apt-get install -y git cmake \\", [["apt-get", "install", "-y", "git", "cmake"]]),
            ("git clone <repository> /src && cd /src", [["git", "clone"], ["cd", "/src"]]),
            ('cmake --build b -j"$(nproc)"', [["nproc"], ["cmake", "--build", "b", "-j$()"]]),
            ("release=$(git rev-parse --short HEAD)",
             [["git", "rev-parse", "--short", "HEAD"], ["release=$()"]]),
            ("sqlite3 /b/f-$(date +%F).db \"PRAGMA x\"   # ok",
             [["date", "+%F"], ["sqlite3", "/b/f-$().db", "PRAGMA x"]]),
            ("for port in 1 2; do", []),
            ("  curl -s http://x/   # 200", [["curl", "-s", "http://x/"]]),
            ("printf 'a\\n' | sendmail -i -- you@example.org",
             [["printf", "a\\n"], ["sendmail", "-i", "--", "you@example.org"]]),
            ("sed 's/a/b/' in > out", [["sed", "s/a/b/", "in"]]),
            ("[ -d upgrades ] && cp -r upgrades /x", [["[", "-d", "upgrades", "]"],
                                                     ["cp", "-r", "upgrades", "/x"]]),
        ]
        for line, expected in cases:
            self.assertEqual(commands(line.rstrip("\\").rstrip()), expected, line)

    def test_install_lines_and_programs_of_a_text(self):
        text = ("```sh\napt-get install -y a \\\n    b\ncmake -S .\napt-get install c\n```\n"
                "```\nnot-shell x\n```\n```sh\nX=1 nginx -t\n```\n")
        self.assertEqual(installed_by(text, before="cmake "), ["a", "b"])
        self.assertEqual(installed_by(text), ["a", "b", "c"])
        self.assertEqual(programs(text), ["apt-get", "cmake", "nginx"])


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True, help="the repository root")
    ARGS, rest = ap.parse_known_args()
    if shutil.which("dpkg-query") is None:
        print("skipped: no dpkg-query (not Debian)")
        return 77
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
