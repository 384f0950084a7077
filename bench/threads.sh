#!/bin/sh
# artindex with its reading threads against the single-thread read floor and
# against ripgrep with all its threads, on a generated spool, in interleaved
# rounds; the same on two processors and under a quota of one CPU; and on
# spools of long history lines against a plain one. See bench/README.md.
#
#   sh bench/threads.sh [ROUNDS]     (ARTICLES=200000 by default)
#   COLD=1 sh bench/threads.sh       (drops the page cache before every run: root)
#   IDS_ARTICLES=20000               the size of the spools of long lines
set -eu
if [ $# -gt 1 ]; then
    echo "usage: sh bench/threads.sh [ROUNDS]" >&2
    exit 2
fi
cd "$(dirname "$0")/.."
rounds=${1:-7}
cold=${COLD:-0}
ids_articles=${IDS_ARTICLES:-20000}
if [ "$cold" = 1 ] && [ ! -w /proc/sys/vm/drop_caches ]; then
    echo "bench: COLD=1 drops the page cache before every run, which takes writing /proc/sys/vm/drop_caches (root)" >&2
    exit 2
fi

. bench/common.sh

prepare() {
    if [ "$cold" = 1 ]; then
        sync
        echo 3 > /proc/sys/vm/drop_caches
    fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
# The median over the rounds of each round's ratio of the times in two files.
ratios() { paste -d ' ' "$1" "$2" | awk '{ print $1 / $2 }' | median | awk '{ printf "%.3f", $1 }'; }

spool=$(spool_for "$articles")
small_spool=$(spool_for "$small")
plain_spool=$(spool_for "$ids_articles")
long_spool=$(ids_spool_for long "$ids_articles")
digest_spool=$(ids_spool_for digests "$ids_articles")
"$bin/unjammer" "$spool"
"$bin/unjammer" "$plain_spool"
have_rg=0
command -v rg >/dev/null 2>&1 && have_rg=1
# Processors 0 and 1 may lie outside this machine's cpuset (a container),
# or one of them: the kernel keeps what it can of the set it is given.
have_two=0
[ "$(taskset -c 0,1 nproc 2>/dev/null)" = 2 ] && have_two=1
# The fastest unordered read of the same files: a bound for the cold run.
unordered_run() {
    seconds /dev/null sh -c 'find "$1" -name "*.txt" -print0 | xargs -0 -P 64 -n 64 cat' sh "$spool"
}
rg_run() {
    LC_ALL=C seconds "$out/rg.out" rg --no-filename --no-line-number -a -i --iglob '*.txt' '^message-id:' "$spool"
}

start_quota_group

# Warm the page cache.
for s in "$spool" "$plain_spool" "$long_spool" "$digest_spool"; do "$tools/floor" read "$s"; done

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# On a virtual machine the host may run other guests on the same cores: the
# time it kept the processors from this one ("steal" in /proc/stat) weighs
# on the threaded runs far more than on the single-thread floor.
cpu_before=$(head -n 1 /proc/stat)
for name in artindex floor unordered rg artindex2 floor2 artindexq floorq plain long digests; do : > "$out/t_$name.times"; done
: > "$out/t_rss_small"; : > "$out/t_rss_big"
i=0
while [ "$i" -lt "$rounds" ]; do
    seconds /dev/null "$bin/artindex" "$spool" "$out/news" >> "$out/t_artindex.times"
    seconds /dev/null "$tools/floor" read "$spool" >> "$out/t_floor.times"
    unordered_run >> "$out/t_unordered.times"
    if [ "$have_rg" = 1 ]; then rg_run >> "$out/t_rg.times"; fi
    if [ "$have_two" = 1 ]; then
        seconds /dev/null taskset -c 0,1 "$bin/artindex" "$spool" "$out/news" >> "$out/t_artindex2.times"
        seconds /dev/null taskset -c 0,1 "$tools/floor" read "$spool" >> "$out/t_floor2.times"
    fi
    if [ -n "$quota_group" ]; then
        seconds /dev/null "$in_quota" "$bin/artindex" "$spool" "$out/news" >> "$out/t_artindexq.times"
        seconds /dev/null "$in_quota" "$tools/floor" read "$spool" >> "$out/t_floorq.times"
    fi
    seconds /dev/null "$bin/artindex" "$plain_spool" "$out/news" >> "$out/t_plain.times"
    seconds /dev/null "$bin/artindex" "$long_spool" "$out/news" >> "$out/t_long.times"
    seconds /dev/null "$bin/artindex" "$digest_spool" "$out/news" >> "$out/t_digests.times"
    rss /dev/null "$bin/artindex" "$small_spool" "$out/news" >> "$out/t_rss_small"
    rss /dev/null "$bin/artindex" "$spool" "$out/news" >> "$out/t_rss_big"
    i=$((i + 1))
done
"$bin/artindex" "$spool" "$out/news"
[ "$cold" = 1 ] && echo "cold page cache before every run"
echo "load averages before the rounds: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)"
steal_since "$cpu_before"
a=$(median < "$out/t_artindex.times"); f=$(median < "$out/t_floor.times")
echo "artindex over $articles articles, $(nproc) processors: median ${a}s; floor ${f}s"
echo "  artindex / floor = $(ratios "$out/t_artindex.times" "$out/t_floor.times") (target <= 0.22 warm)"
echo "  unordered read on 64 processes (find | xargs -0 -P 64 cat) $(median < "$out/t_unordered.times")s;" \
    "artindex / that = $(ratios "$out/t_artindex.times" "$out/t_unordered.times") (target <= 1.1 cold)"
if [ "$have_rg" = 1 ]; then
    r=$(median < "$out/t_rg.times")
    echo "  rg ${r}s; artindex / rg = $(ratios "$out/t_artindex.times" "$out/t_rg.times") (target <= 0.9)"
    [ "$(wc -l < "$out/news/history")" -eq "$(wc -l < "$out/rg.out")" ] || echo "  MISMATCH: history and rg differ in lines"
fi
if [ "$have_two" = 1 ]; then
    a2=$(median < "$out/t_artindex2.times"); f2=$(median < "$out/t_floor2.times")
    echo "on processors 0 and 1: artindex ${a2}s; floor ${f2}s"
    echo "  artindex / floor = $(ratios "$out/t_artindex2.times" "$out/t_floor2.times") (target <= 0.6)"
else
    echo "two processors, 0 and 1, cannot be chosen here (taskset -c 0,1)"
fi
if [ -n "$quota_group" ]; then
    aq=$(median < "$out/t_artindexq.times"); fq=$(median < "$out/t_floorq.times")
    echo "in a control group with a quota of one CPU ($quota_group): artindex ${aq}s; floor ${fq}s"
    echo "  artindex / floor = $(ratios "$out/t_artindexq.times" "$out/t_floorq.times") (hint threads, no reader: about 1 warm)"
else
    echo "no control group with a CPU quota could be made here, or it refused this process"
fi
p=$(median < "$out/t_plain.times")
echo "over $ids_articles articles: plain ${p}s; 250-octet ids $(median < "$out/t_long.times")s;" \
    "digests $(median < "$out/t_digests.times")s"
echo "  250-octet ids / plain = $(ratios "$out/t_long.times" "$out/t_plain.times") (target <= 1.2)"
echo "  digests / plain = $(ratios "$out/t_digests.times" "$out/t_plain.times") (target <= 1.2)"

rss_small=$(median < "$out/t_rss_small"); rss_big=$(median < "$out/t_rss_big")
echo "artindex peak RSS (medians): ${rss_small} KiB at $small articles, ${rss_big} KiB at $articles"
echo "  ratio = $(ratio "$rss_big" "$rss_small") (target <= 1.02); at most 16384 KiB"
