#!/bin/sh
# Cross-compiles the Win32 console tools with mingw-w64 into build-win32/ and
# runs their tests there under wine: the unit tests, the process tests and
# the batch files that call the tools as the spool scripts do.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh cmake ninja-build googletest g++-mingw-w64-x86-64 wine wine64
jobs=${SPOOL_JOBS:-$(nproc)}
build=build-win32

export WINEDEBUG=-all
# wine turns Windows file names into Unix ones through the Unix locale: in the
# C or POSIX locale (no LANG, as on a fresh machine) a name outside ASCII
# cannot be made. C.UTF-8 is on every Debian.
export LC_ALL=C.UTF-8
unset LANG LANGUAGE
export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
# wine's server outlives the programs it runs and would hold the pipes of
# whoever started it open (ninja's, ctest's): start it once, detached from
# them, before the build runs test programs to list their tests, and stop it
# at the end.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# Making a new prefix now and then ends with a failure status although the
# prefix works; try once more, and show what wine said if that fails too.
boot_log="$build/wineboot.log"
booted=no
for attempt in 1 2; do
    if wineserver -p </dev/null >"$boot_log" 2>&1 && wine wineboot -i </dev/null >>"$boot_log" 2>&1; then
        booted=yes
        break
    fi
    wineserver -k >/dev/null 2>&1 || true
done
if [ "$booted" = no ]; then
    echo "windows-test: wine could not make its prefix:" >&2
    cat "$boot_log" >&2
    exit 1
fi

cmake -S . -B "$build" -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake -DSPOOL_WERROR=ON -DSPOOL_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"
# wine's own loader now and then aborts as a program ends, after the test
# passed ("Inconsistency detected by ld.so: dl-fini.c ... _dl_fini"): the
# tests that failed only so run once more. Any other failure stands.
test_log="$build/ctest.log"
if ctest --test-dir "$build" -j "$jobs" --output-on-failure >"$test_log" 2>&1; then
    cat "$test_log"
else
    cat "$test_log"
    if ! grep -q "Inconsistency detected by ld.so" "$test_log"; then
        exit 1
    fi
    echo "windows-test: wine's loader aborted at a program's end: the failed tests once more" >&2
    ctest --test-dir "$build" --rerun-failed --output-on-failure
fi
