#!/bin/sh
# Builds the libFuzzer targets of fuzz/ with clang and the address and
# undefined-behaviour sanitizers into build-fuzz/, then runs each one for
# FUZZ_SECONDS seconds (30 unless set) on a copy of its seed corpus, so that
# the corpus in the repository stays as it is. Prints how many inputs each
# target ran and fails if any of them found a fault; the input that shows it
# is kept in build-fuzz/findings/<target>/.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh cmake ninja-build clang libclang-rt-14-dev
seconds=${FUZZ_SECONDS:-30}
jobs=${SPOOL_JOBS:-$(nproc)}

cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DSPOOL_FUZZ=ON -DSPOOL_TESTS=OFF >/dev/null
cmake --build build-fuzz --target fuzz_targets -j "$jobs"

status=0
for source in fuzz/*_fuzz.cpp; do
    target=$(basename "$source" .cpp)
    corpus=build-fuzz/corpus/$target
    findings=build-fuzz/findings/$target
    log=build-fuzz/$target.log
    rm -rf "$corpus" "$findings"
    mkdir -p "$corpus" "$findings"
    if [ -d "fuzz/corpus/$target" ]; then
        cp "fuzz/corpus/$target"/* "$corpus"/
    fi
    if "build-fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1; then
        result="no finding"
    else
        result="FINDING (see $findings/ and $log)"
        status=1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $target: ${runs:-?} executions in $seconds s, $result"
    if [ $status -ne 0 ] && [ "$result" != "no finding" ]; then
        tail -n 40 "$log"
    fi
done
exit $status
