#!/bin/sh
# Builds everything with warnings as errors and runs every test, then builds
# again with the address and undefined-behaviour sanitizers and runs the tests
# once more.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh cmake g++ ninja-build libgtest-dev faketime mandoc groff-base dash bash busybox
jobs=$(nproc)

cmake -S . -B build -G Ninja -DSPOOL_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure

cmake -S . -B build-sanitize -G Ninja -DSPOOL_WERROR=ON -DSPOOL_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-sanitize -j "$jobs" --output-on-failure

# The Debian package: built, installed, used from /usr/bin and removed.
sh scripts/package-test.sh

# The Win32 console build, cross-compiled with mingw-w64, tested under wine.
sh scripts/windows-test.sh
