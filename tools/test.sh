#!/usr/bin/env bash
# Builds everything and runs every test: unit tables, end-to-end tests of the
# real programs (inside private network namespaces), the library tests again
# in a sanitizer build, short soaks of the sanitizer and optimised servers, and
# every fuzz target over its committed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/setup.sh
jobs=$(nproc)

# Warnings in the project's own code fail these builds (a plain build only shows them).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# The same library tests under the address and undefined-behaviour sanitizers.
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DBUILD_BENCH=OFF -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
# The panic test compares the log byte for byte, and the sanitizer adds its
# own warning about exceptions thrown on task stacks to that log.
ctest --test-dir build-sanitize --output-on-failure -j "$jobs" -R '^(support|template|https|http2)\.' \
  -E '^https\.Http1Panic\.AbortSentinelIsQuiet$'

# A short soak of the sanitizer build under real and hostile clients, then one
# of the optimised build, whose memory must not grow from round to round.
./tools/soak.sh 15 2
SOAK_BUILD=release ./tools/soak.sh 15 3

# Every fuzz target once over its committed corpus (seeds and the inputs of
# faults found before), in the clang build with both sanitizers.
./tools/fuzz.sh --regression
