#!/bin/sh
# Everything CI checks, in turn; the first failure ends the run:
#   1. the build with warnings as errors, and all the tests (GoogleTest
#      required: a configure without it fails here), then the maintenance
#      script's tests again inside the limits of its systemd service;
#   2. the same with the address and undefined-behaviour sanitizers, and
#      artindex's process tests with the thread sanitizer;
#   3. the fuzz targets, FUZZ_SECONDS (30) each;
#   4. the process tests with every tool under valgrind memcheck;
#   5. the build with Debian's flags and warnings as errors, and the Debian
#      package, installed, used from /usr/bin and removed;
#   6. the Win32 build, cross-compiled with mingw-w64 and tested under wine.
# Each later step installs what it needs itself.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh cmake g++ ninja-build libgtest-dev faketime mandoc groff-base dash bash busybox util-linux
jobs=${SPOOL_JOBS:-$(nproc)}

cmake -S . -B build -G Ninja -DSPOOL_WERROR=ON -DSPOOL_TESTS=ON >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure
sh scripts/sandbox-test.sh build

cmake -S . -B build-sanitize -G Ninja -DSPOOL_WERROR=ON -DSPOOL_SANITIZE=ON -DSPOOL_TESTS=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-sanitize -j "$jobs" --output-on-failure

# artindex reads its articles on several threads: its process tests with
# the thread sanitizer, whose reports land in a directory that the runs as
# nobody can write too, and fail the step.
cmake -S . -B build-tsan -G Ninja -DSPOOL_WERROR=ON -DSPOOL_TSAN=ON -DSPOOL_TESTS=ON >/dev/null
cmake --build build-tsan -j "$jobs"
tsan_reports=$PWD/build-tsan/tsan-reports
rm -rf "$tsan_reports"
mkdir -p "$tsan_reports"
chmod 1777 "$tsan_reports"
TSAN_OPTIONS="halt_on_error=1 exitcode=66 log_path=$tsan_reports/report" \
    ctest --test-dir build-tsan -j "$jobs" --output-on-failure -R '^Artindex[A-Za-z]*\.'
if [ -n "$(find "$tsan_reports" -type f)" ]; then
    cat "$tsan_reports"/*
    exit 1
fi

sh scripts/fuzz.sh
sh scripts/valgrind.sh
sh scripts/package-test.sh
sh scripts/windows-test.sh
