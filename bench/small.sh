#!/bin/sh
# The small server's nightly rebuild: artindex on one processor, on two and
# under a quota of one CPU, cold and warm, against the single-thread read
# floor on one processor, in interleaved rounds, with the processor time of
# each and the host's steal. See bench/README.md.
#
#   sh bench/small.sh [ROUNDS]       (3 rounds; ARTICLES=200000 by default)
#   WARM_ONLY=1 sh bench/small.sh    (no cold runs: those drop the page cache, as root)
set -eu
if [ $# -gt 1 ]; then
    echo "usage: sh bench/small.sh [ROUNDS]" >&2
    exit 2
fi
cd "$(dirname "$0")/.."
rounds=${1:-3}
phases="cold warm"
if [ "${WARM_ONLY:-0}" = 1 ]; then
    phases=warm
elif [ ! -w /proc/sys/vm/drop_caches ]; then
    echo "bench: the cold runs drop the page cache, which takes writing /proc/sys/vm/drop_caches (root);" \
        "WARM_ONLY=1 leaves them out" >&2
    exit 2
fi

. bench/common.sh

spool=$(spool_for "$articles")
"$bin/unjammer" "$spool"
if [ "$(taskset -c 0 nproc 2>/dev/null)" != 1 ]; then
    echo "bench: processor 0 cannot be chosen here (taskset -c 0)" >&2
    exit 1
fi
have_two=0
[ "$(taskset -c 0,1 nproc 2>/dev/null)" = 2 ] && have_two=1
start_quota_group

# The runs of a round, each with a name: the floor and artindex on processor
# 0, artindex on 0 and 1, artindex under the quota. Each rebuild writes its
# own history, compared at the end.
runs="floor one"
[ "$have_two" = 1 ] && runs="$runs two"
[ -n "$quota_group" ] && runs="$runs quota"
# One timed run of $2 in phase $1: "wall user system" appended to its file.
timed() {
    # Cold: the page cache dropped. Warm: read in just before, as other
    # work on the machine may have pushed articles out of it meanwhile.
    if [ "$1" = cold ]; then
        sync
        echo 3 > /proc/sys/vm/drop_caches
    else
        "$tools/floor" read "$spool"
    fi
    case $2 in
    floor) r=$(measured --cpu /dev/null taskset -c 0 "$tools/floor" read "$spool") ;;
    one) r=$(measured --cpu /dev/null taskset -c 0 "$bin/artindex" "$spool" "$out/news-one") ;;
    two) r=$(measured --cpu /dev/null taskset -c 0,1 "$bin/artindex" "$spool" "$out/news-two") ;;
    quota) r=$(measured --cpu /dev/null "$in_quota" "$bin/artindex" "$spool" "$out/news-quota") ;;
    esac || exit 1
    echo "${r% *}" >> "$out/s_$1_$2.times"
}
for name in $runs; do mkdir -p "$out/news-$name"; done
for phase in $phases; do
    for name in $runs; do : > "$out/s_${phase}_$name.times"; done
    : > "$out/s_${phase}.stat"
done

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
cpu_before=$(head -n 1 /proc/stat)
i=0
while [ "$i" -lt "$rounds" ]; do
    for phase in $phases; do
        phase_before=$(head -n 1 /proc/stat)
        # Each round starts one run further along, so that none always
        # follows the same one.
        set -- $runs
        k=0
        while [ "$k" -lt "$i" ]; do first=$1; shift; set -- "$@" "$first"; k=$((k + 1)); done
        for name in "$@"; do timed "$phase" "$name"; done
        printf '%s\n%s\n' "$phase_before" "$(head -n 1 /proc/stat)" >> "$out/s_${phase}.stat"
    done
    i=$((i + 1))
done

echo "$articles articles; $rounds interleaved rounds; medians"
echo "load averages before the rounds: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)"
steal_since "$cpu_before"
# The medians of a run's wall, user and system seconds, and of its wall
# time over the floor's in the same round.
column() { awk -v c="$2" '{ print $c }' "$1" | median; }
target() {
    case $1/$2 in
    cold/one | cold/quota) echo 0.70 ;;
    cold/two) echo 0.37 ;;
    warm/one | warm/quota) echo 1.05 ;;
    warm/two) echo 0.60 ;;
    esac
}
for phase in $phases; do
    # Steal over this phase's runs alone.
    steal=$(awk 'NR % 2 == 1 { for (i = 2; i <= 9; i++) a[i] = $i }
        NR % 2 == 0 && NF >= 9 { for (i = 2; i <= 8; i++) if (i != 5 && i != 6) busy += $i - a[i]; steal += $9 - a[9] }
        END { if (busy + steal > 0) printf "%.0f%%", 100 * steal / (busy + steal); else print "not counted" }' \
        "$out/s_${phase}.stat")
    echo "$phase (steal $steal):"
    floor_file="$out/s_${phase}_floor.times"
    for name in $runs; do
        file="$out/s_${phase}_$name.times"
        line=$(printf '  %-6s %6.2fs  user %5.2fs  system %5.2fs' "$name" "$(column "$file" 1)" "$(column "$file" 2)" \
            "$(column "$file" 3)")
        if [ "$name" != floor ]; then
            r=$(paste -d ' ' "$file" "$floor_file" | awk '{ print $1 / $4 }' | median)
            line="$line  / floor $(printf '%.3f' "$r") (target <= $(target "$phase" "$name"))"
        fi
        echo "$line"
    done
done
for name in $runs; do
    if [ "$name" != floor ] && [ "$name" != one ] && ! cmp -s "$out/news-one/history" "$out/news-$name/history"; then
        echo "MISMATCH: the histories on one processor and '$name' differ"
    fi
done
