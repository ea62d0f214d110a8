#!/bin/sh
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer,
# runs every test, then gives each fuzz target a short smoke run from its
# committed seed corpus.
set -e
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages $BUILD_PACKAGES libgtest-dev clang libclang-rt-14-dev nodejs chromium sqlite3
# The deployment test runs the shipped nginx site with a certificate made by
# openssl, and checks the shipped unit with systemd-analyze.
ensure_packages nginx-light openssl systemd python3
# The browser test's Playwright comes from tests/browser's lock file; npm is
# part of some nodejs builds and a package of its own in Debian's.
command -v npm >/dev/null || ensure_packages npm
[ -d tests/browser/node_modules ] || (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
JOBS="$(nproc)"

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DFORUM_SANITIZE=ON >/dev/null
cmake --build build/test -j"$JOBS"
(cd build/test && ctest --output-on-failure -j"$JOBS" --timeout 600)

scripts/fuzz.sh smoke
