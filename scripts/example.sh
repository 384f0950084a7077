#!/bin/sh
# Builds the tools and runs the nightly maintenance script on the bundled
# example spool, with a window that is open at any time. The first run finds
# the lock of a rebuild that was cut short, sweeps it and rebuilds the
# history; the second, straight after, is not due. Shows what each step
# decided, the history and the stamp file.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh cmake g++ ninja-build
cmake -S . -B build-example -G Ninja -DSPOOL_TESTS=OFF >/dev/null
cmake --build build-example -j "${SPOOL_JOBS:-$(nproc)}" >/dev/null
PATH=$PWD/build-example/bin:$PATH
export PATH
news=$(mktemp -d)
trap 'rm -rf "$news"' EXIT

# job STATUS: one run, which must end with STATUS. Its standard error is
# shown in the same stream, as cron would mail it.
failures=0
job() {
    echo "\$ sh examples/news-maintenance.sh -c /dev/null -s examples/spool -n $news -w 00:00-00:00"
    status=0
    sh examples/news-maintenance.sh -c /dev/null -s examples/spool -n "$news" -w 00:00-00:00 2>&1 || status=$?
    echo "exit status $status"
    [ "$status" -eq "$1" ] || failures=$((failures + 1))
}
indent() {
    tr -d '\r' <"$1" | sed 's/^/  /'
}

: >"$news/history.lck"
echo "A rebuild was cut short and left $news/history.lck behind."
job 1
echo
echo "$news/history ($(wc -l <"$news/history") lines, CR LF line ends):"
indent "$news/history"
echo "$news/maintenance.stamp (CR LF line ends):"
indent "$news/maintenance.stamp"
echo
echo "Run again at once, the job is not due:"
job 0
[ "$failures" -eq 0 ]
