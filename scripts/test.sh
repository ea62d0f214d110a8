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
# The mail test delivers through the system's sendmail: msmtp-mta provides
# /usr/sbin/sendmail (msmtp, which needs no daemon; the package conflicts
# with any other mail transfer agent instead of pulling one in) and sends
# to an SMTP server the test starts with python3-aiosmtpd.
ensure_packages msmtp msmtp-mta python3-aiosmtpd
# The feeds' test reads them with Debian's feed parser.
ensure_packages python3-feedparser
# The layout test formats with the clang-format version deps.sh pins.
ensure_packages $CLANG_FORMAT_PACKAGE
# The browser test's Playwright comes from tests/browser's lock file; npm is
# part of some nodejs builds and a package of its own in Debian's.
command -v npm >/dev/null || ensure_packages npm
# A lock file newer than the installed tree, or an install cut short, is
# installed again.
lock=tests/browser/node_modules/.package-lock.json
if [ ! -f "$lock" ] || [ tests/browser/package-lock.json -nt "$lock" ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
JOBS="$(nproc)"

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DFORUM_SANITIZE=ON -DFORUM_WERROR=ON >/dev/null
cmake --build build/test -j"$JOBS"
# The browser and deployment tests skip themselves when a tool is missing;
# everything they need was installed above, so a skip here is a failure.
rm -f build/test/ctest.failed
(cd build/test && { ctest --output-on-failure -j"$JOBS" --timeout 600 || touch ctest.failed; } 2>&1 \
   | tee ctest.log)
[ ! -f build/test/ctest.failed ] || exit 1
if grep -q '\*\*\*Skipped' build/test/ctest.log; then
  echo "A test was skipped although its tools should have been installed:" >&2
  grep '\*\*\*Skipped' build/test/ctest.log >&2
  exit 1
fi

scripts/fuzz.sh smoke
