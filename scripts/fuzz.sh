#!/bin/sh
# Builds the libFuzzer targets in fuzz/ with clang and runs each of them.
#   scripts/fuzz.sh smoke        a bounded run per target (the test command)
#   scripts/fuzz.sh SECONDS      a campaign of SECONDS per target
set -e
cd "$(dirname "$0")/.."
mode="${1:-smoke}"
targets=""
for f in fuzz/*_fuzz.cpp; do
  [ -e "$f" ] || continue
  targets="$targets $(basename "$f" .cpp)"
done
[ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }

CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug \
  -DFORUM_FUZZ=ON -DFORUM_TESTS=OFF -DFORUM_WERROR=ON >/dev/null
cmake --build build/fuzz -j"$(nproc)" --target $targets

for t in $targets; do
  corpus="fuzz/corpus/$t"
  work="build/fuzz/corpus-$t"
  mkdir -p "$work" "build/fuzz/artifacts-$t"
  if [ "$mode" = smoke ]; then
    limit="-runs=20000"
  else
    limit="-max_total_time=$mode"
  fi
  echo "fuzz $t ($limit)"
  if [ -d "$corpus" ]; then
    build/fuzz/$t $limit -max_len=70000 -timeout=10 -artifact_prefix="build/fuzz/artifacts-$t/" "$work" "$corpus" 2>build/fuzz/$t.log \
      || { tail -50 build/fuzz/$t.log; exit 1; }
  else
    build/fuzz/$t $limit -max_len=70000 -timeout=10 -artifact_prefix="build/fuzz/artifacts-$t/" "$work" 2>build/fuzz/$t.log \
      || { tail -50 build/fuzz/$t.log; exit 1; }
  fi
  grep -E "^(Done|#[0-9]+ +DONE)" build/fuzz/$t.log | tail -1 || true
done
