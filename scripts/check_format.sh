#!/bin/sh
# Checks that every C++ file of the project (.cpp and .h under src/, tesk/,
# forum/, tests/, bench/ and fuzz/) is laid out as .clang-format says:
# `clang-format --dry-run -Werror` on each. The formatter must be the
# version scripts/deps.sh pins, since another lays the same file out
# differently; scripts/test.sh installs it.
#   scripts/check_format.sh [REPOSITORY]   (default: the script's parent)
# Exit status 0 when every file follows it, 1 otherwise (each file that
# does not is named), 1 too when the formatter is missing or another
# version.
cd "${1:-$(dirname "$0")/..}" || exit 1
. scripts/deps.sh
found="$(clang-format --version 2>/dev/null)"
case "$found" in
  *" version $CLANG_FORMAT_VERSION"*) ;;
  *)
    echo "check_format: needs clang-format $CLANG_FORMAT_VERSION (scripts/deps.sh," \
         "Debian's $CLANG_FORMAT_PACKAGE package), found: ${found:-no clang-format}"
    exit 1 ;;
esac
files="$(find src tesk forum tests bench fuzz -name node_modules -prune -o \
           -type f \( -name '*.cpp' -o -name '*.h' \) -print | sort)"
[ -n "$files" ] || { echo "check_format: no C++ file found"; exit 1; }
count=$(echo "$files" | wc -l)
# One run for all, then one per file only to name those that fail.
if clang-format --dry-run -Werror $files >/dev/null 2>&1; then
  echo "$count files follow .clang-format"
  exit 0
fi
for f in $files; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 \
    || echo "$f does not follow .clang-format (clang-format -i $f)"
done
exit 1
