#!/bin/sh
# Builds everything without sanitizers into build-valgrind/ and runs the tests
# with every tool that a test starts running under valgrind's memcheck. Fails
# on any memory error and on any block a tool leaks.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh cmake g++ ninja-build libgtest-dev faketime valgrind
jobs=${SPOOL_JOBS:-$(nproc)}
build=$PWD/build-valgrind

cmake -S . -B "$build" -G Ninja -DSPOOL_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"

# tool_path hands the tests these stand-ins through SPOOL_TOOL_DIR, one for
# each tool, each running the real one under valgrind. valgrind writes its
# report to descriptor 9, opened before it starts: a file it opened itself
# would take the lowest free descriptor, which may be a standard output that
# the test closed, and a closed standard error valgrind would keep the tool
# from reopening. So the tool has 13 descriptors fewer below its limit (the
# report and the 12 valgrind keeps), which tests that lower the limit add to
# it (SPOOL_TOOL_RESERVED_FDS). Some tests run tools as the user nobody, who
# must be able to run the stand-ins and the tools and write the reports: they
# all lie outside the checkout, which may sit under a directory closed to
# others, in a directory of their own.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
stand_ins=$work/tools
reports=$work/reports
mkdir -p "$stand_ins" "$work/bin" "$reports"
chmod 1777 "$reports"
for tool in artindex artindex_workers unjammer duecheck hourgate; do
    [ -x "$build/bin/$tool" ] || continue
    cp "$build/bin/$tool" "$work/bin/$tool"
    cat >"$stand_ins/$tool" <<EOF
#!/bin/sh
exec 9>"\$(mktemp "$reports/$tool.XXXXXX")"
exec valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect --log-fd=9 \\
    "$work/bin/$tool" "\$@"
EOF
    chmod 755 "$stand_ins/$tool"
done

# The robustness tests stay out: their failure shim is preloaded into the
# program the test starts, here the stand-in's shell and valgrind instead of
# the tool; their descriptor limits leave valgrind no room; and they give a
# run 10 seconds.
robust=""
if [ -x "$build/bin/robust_test" ]; then
    robust=$("$build/bin/robust_test" --gtest_list_tests | sed -n 's/^\([^ ].*\)\.$/\1/p' | paste -sd '|' -)
fi
# So does the maintenance script's test that stops it at points spread over
# whole runs: an artindex stopped midway leaves its threads' stacks to
# valgrind's leak report, which is no leak of the tool's.
left_out="Shells/NewsMaintenance\.SignalAtAnyPointTellsWhatHappened/"
[ -z "$robust" ] || left_out="^($robust)\.|$left_out"

status=0
SPOOL_TOOL_DIR=$stand_ins SPOOL_TOOL_RESERVED_FDS=13 \
    ctest --test-dir "$build" -j "$jobs" --output-on-failure -E "$left_out" || status=$?

# The exit status 99 fails the tests that look at it; the reports catch the
# rest, from runs whose status a test does not check.
runs=$(find "$reports" -type f | wc -l)
found=$(find "$reports" -type f -size +0c)
for report in $found; do
    echo "valgrind: $report:"
    cat "$report"
    status=1
done
echo "valgrind: $runs tool runs under memcheck, $(echo $found | wc -w) with errors"
exit $status
