#!/bin/sh
# Builds the optimised forum and runs it on 127.0.0.1:8080 from the
# repository root, where it reads schema.sql and pages/. Arguments are the
# forum's options: scripts/run.sh --database forum.db --quiet
set -e
cd "$(dirname "$0")/.."
. scripts/deps.sh
ensure_packages $BUILD_PACKAGES
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DFORUM_TESTS=OFF >/dev/null
cmake --build build/release --target forum -j"$(nproc)"
exec build/release/forum "$@"
