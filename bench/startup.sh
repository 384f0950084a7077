#!/bin/sh
# Start-up cost of the schedule tests, which scripts run often. Times runs of
# each tool without arguments (it prints its usage and ends) against
# /bin/true, from a shell loop as a calling script would run them, in rounds
# that take the programs in turn, forward and backward, so that a machine
# getting busier or quieter weighs on all of them alike. Prints the median
# cost of one run over the rounds and each tool's ratio to /bin/true's.
#
#   sh bench/startup.sh [BINDIR]    BINDIR: the build's bin directory (build/bin),
#                                   or /usr/bin for the Debian package's tools
#                                   (the C++ runtime linked shared there)
#   ROUNDS=31 RUNS=100              rounds, and runs of each program in a round
set -eu
if [ $# -gt 1 ]; then
    echo "usage: sh bench/startup.sh [BINDIR]" >&2
    exit 2
fi

bindir=${1:-$(dirname "$0")/../build/bin}
rounds=${ROUNDS:-31}
runs=${RUNS:-100}
target=1.15
. "$(dirname "$0")/counts.sh"
need_count rounds "$rounds"
need_count runs "$runs"

if [ ! -x "$bindir/duecheck" ]; then
    echo "startup: no $bindir/duecheck; build first, or name the bin directory" >&2
    exit 1
fi
# From inside the bin directory the programs have names without blanks.
cd "$bindir"
tools="./duecheck"
if [ -x hourgate ]; then
    tools="$tools ./hourgate"
fi
forward="/bin/true $tools"
backward=""
for program in $forward; do
    backward="$program $backward"
done

# Nanoseconds taken by $runs runs of $1.
batch() {
    i=0
    start=$(date +%s%N)
    while [ "$i" -lt "$runs" ]; do
        "$1" >/dev/null || :
        i=$((i + 1))
    done
    end=$(date +%s%N)
    echo $((end - start))
}

# One batch of each first, so that every program starts from the page cache.
for program in $forward; do
    batch "$program" >/dev/null
done

results=""
round=0
while [ "$round" -lt "$rounds" ]; do
    if [ $((round % 2)) -eq 0 ]; then order=$forward; else order=$backward; fi
    for program in $order; do
        results="$results$program $(batch "$program")
"
    done
    round=$((round + 1))
done

echo "startup: $rounds rounds of $runs runs of each program; median time of one run"
printf '%s' "$results" | awk -v runs="$runs" -v target="$target" -v order="$forward" '
    { times[$1] = times[$1] " " ($2 / runs / 1000) }
    function median(list,    v, n, i, j, t) {
        n = split(list, v, " ")
        for (i = 2; i <= n; i++)
            for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) {
                t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
            }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    END {
        n = split(order, programs, " ")
        base = median(times[programs[1]])
        printf "  %-10s %8.0f us\n", "/bin/true", base
        for (k = 2; k <= n; k++) {
            name = programs[k]
            sub(/.*\//, "", name)
            us = median(times[programs[k]])
            ratio = us / base
            printf "  %-10s %8.0f us  %5.2f x  %s\n", name, us, ratio,
                ratio <= target ? "(target " target " x: met)" : "(target " target " x: MISSED)"
        }
    }'
