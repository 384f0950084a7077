#!/bin/sh
# artindex with its reading threads against the single-thread read floor and
# against ripgrep with all its threads, on a generated spool, in interleaved
# rounds, and the same on two processors. See bench/README.md.
#
#   sh bench/threads.sh [ROUNDS]     (ARTICLES=200000 by default)
#   COLD=1 sh bench/threads.sh       (drops the page cache before every run: root)
set -eu
cd "$(dirname "$0")/.."
rounds=${1:-7}
cold=${COLD:-0}

. bench/common.sh

prepare() {
    if [ "$cold" = 1 ]; then
        sync
        echo 3 > /proc/sys/vm/drop_caches
    fi
}
seconds() { prepare; "$tools/measure" "$@" | cut -d' ' -f1; }
rss() { "$tools/measure" "$@" | cut -d' ' -f2; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

spool=$(spool_for "$articles")
small_spool=$(spool_for "$small")
"$bin/unjammer" "$spool"
"$tools/floor" read "$spool"    # warm the page cache
have_rg=0
command -v rg >/dev/null 2>&1 && have_rg=1

: > "$out/t_artindex.times"; : > "$out/t_floor.times"; : > "$out/t_rg.times"
: > "$out/t2_artindex.times"; : > "$out/t2_floor.times"
: > "$out/t_rss_small"; : > "$out/t_rss_big"
i=0
while [ "$i" -lt "$rounds" ]; do
    seconds /dev/null "$bin/artindex" "$spool" "$out/news" >> "$out/t_artindex.times"
    seconds /dev/null "$tools/floor" read "$spool" >> "$out/t_floor.times"
    if [ "$have_rg" = 1 ]; then
        LC_ALL=C seconds "$out/rg.out" rg --no-filename --no-line-number -a -i --iglob '*.txt' \
            '^message-id:' "$spool" >> "$out/t_rg.times"
    fi
    seconds /dev/null taskset -c 0,1 "$bin/artindex" "$spool" "$out/news" >> "$out/t2_artindex.times"
    seconds /dev/null taskset -c 0,1 "$tools/floor" read "$spool" >> "$out/t2_floor.times"
    rss /dev/null "$bin/artindex" "$small_spool" "$out/news" >> "$out/t_rss_small"
    rss /dev/null "$bin/artindex" "$spool" "$out/news" >> "$out/t_rss_big"
    i=$((i + 1))
done
a=$(median < "$out/t_artindex.times"); f=$(median < "$out/t_floor.times")
a2=$(median < "$out/t2_artindex.times"); f2=$(median < "$out/t2_floor.times")
[ "$cold" = 1 ] && echo "cold page cache before every run"
echo "artindex over $articles articles, $(nproc) processors: median ${a}s; floor ${f}s"
echo "  artindex / floor = $(ratio "$a" "$f") (target <= 0.35)"
if [ "$have_rg" = 1 ]; then
    r=$(median < "$out/t_rg.times")
    echo "  rg ${r}s; artindex / rg = $(ratio "$a" "$r") (target < 1)"
    [ "$(wc -l < "$out/news/history")" -eq "$(wc -l < "$out/rg.out")" ] || echo "  MISMATCH: history and rg differ in lines"
fi
echo "on processors 0 and 1: artindex ${a2}s; floor ${f2}s"
echo "  artindex / floor = $(ratio "$a2" "$f2") (target <= 0.6)"

rss_small=$(median < "$out/t_rss_small"); rss_big=$(median < "$out/t_rss_big")
echo "artindex peak RSS (medians): ${rss_small} KiB at $small articles, ${rss_big} KiB at $articles"
echo "  ratio = $(ratio "$rss_big" "$rss_small") (target <= 1.02); at most 16384 KiB"
