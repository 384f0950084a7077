#!/bin/sh
# Builds everything without sanitizers into build-valgrind/ and runs the tests
# with every tool that a test starts running under valgrind's memcheck. Fails
# on any memory error and on any block a tool leaks.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh cmake g++ ninja-build libgtest-dev faketime valgrind
jobs=$(nproc)
build=$PWD/build-valgrind

cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$jobs"

# tool_path hands the tests these stand-ins through SPOOL_TOOL_DIR, one for
# each tool, each running the real one under valgrind. valgrind keeps 12
# descriptors for itself below the limit, which tests that lower the limit
# add to it (SPOOL_TOOL_RESERVED_FDS). Some tests run tools as the user
# nobody, who must be able to write the reports too.
stand_ins=$build/valgrind/tools
reports=$build/valgrind/reports
rm -rf "$stand_ins" "$reports"
mkdir -p "$stand_ins" "$reports"
chmod 1777 "$reports"
for tool in artindex unjammer duecheck hourgate; do
    [ -x "$build/bin/$tool" ] || continue
    cat >"$stand_ins/$tool" <<EOF
#!/bin/sh
exec valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \\
    --log-file="$reports/$tool.%p" "$build/bin/$tool" "\$@"
EOF
    chmod 755 "$stand_ins/$tool"
done

status=0
SPOOL_TOOL_DIR=$stand_ins SPOOL_TOOL_RESERVED_FDS=12 \
    ctest --test-dir "$build" -j "$jobs" --output-on-failure || status=$?

# The exit status 99 fails the tests that look at it; the reports catch the
# rest, from runs whose status a test does not check.
runs=$(find "$reports" -type f | wc -l)
found=$(find "$reports" -type f -size +0c)
for report in $found; do
    echo "valgrind: $report:"
    cat "$report"
    status=1
done
echo "valgrind: $runs tool runs under memcheck, $(echo $found | wc -w) with a report"
exit $status
