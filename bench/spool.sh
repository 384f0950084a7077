#!/bin/sh
# Times artindex and unjammer on a generated spool against floors of our own
# and against general tools, in interleaved rounds on a warm page cache, and
# prints medians and ratios. See bench/README.md.
#
#   sh bench/spool.sh [ROUNDS]        (ARTICLES=200000 LOCKS=4000 by default;
#                                      SHAPE_ARTICLES=200 of SHAPE_BYTES=1000000)
set -eu
if [ $# -gt 1 ]; then
    echo "usage: sh bench/spool.sh [ROUNDS]" >&2
    exit 2
fi
cd "$(dirname "$0")/.."
rounds=${1:-7}
shape_articles=${SHAPE_ARTICLES:-200}
shape_bytes=${SHAPE_BYTES:-1000000}

. bench/common.sh

# The median over the rounds of each round's ratio of the times in two files:
# a machine that grows busier or quieter between rounds weighs on both.
ratio() { paste -d ' ' "$1" "$2" | awk '{ print $1 / $2 }' | median; }

spool=$(spool_for "$articles")
small_spool=$(spool_for "$small")
# The rebuild needs no lock files; sweep them once so both runs see articles only.
"$bin/unjammer" "$spool"
"$bin/unjammer" "$small_spool"
"$tools/floor" read "$spool"    # warm the page cache

: > "$out/artindex.times"; : > "$out/floor_read.times"; : > "$out/grep.times"
i=0
while [ "$i" -lt "$rounds" ]; do
    seconds /dev/null "$bin/artindex" "$spool" "$out/news" >> "$out/artindex.times"
    seconds /dev/null "$tools/floor" read "$spool" >> "$out/floor_read.times"
    LC_ALL=C seconds "$out/grep.out" grep -rhai '^message-id:' "$spool" >> "$out/grep.times"
    i=$((i + 1))
done
history_lines=$(wc -l < "$out/news/history")
grep_lines=$(wc -l < "$out/grep.out")
a=$(median < "$out/artindex.times"); f=$(median < "$out/floor_read.times"); g=$(median < "$out/grep.times")
echo "artindex over $articles articles: median ${a}s; floor ${f}s; grep ${g}s"
echo "  artindex / floor = $(ratio "$out/artindex.times" "$out/floor_read.times") (target <= 1.05)"
echo "  artindex / grep  = $(ratio "$out/artindex.times" "$out/grep.times") (target <= 0.80)"
[ "$history_lines" -eq "$grep_lines" ] || echo "  MISMATCH: history has $history_lines lines, grep found $grep_lines"

# The peak moves by a few pages from run to run (where the stack and the
# mappings fall): medians of interleaved runs.
: > "$out/rss_small"; : > "$out/rss_big"
i=0
while [ "$i" -lt "$rounds" ]; do
    rss /dev/null "$bin/artindex" "$small_spool" "$out/news" >> "$out/rss_small"
    rss /dev/null "$bin/artindex" "$spool" "$out/news" >> "$out/rss_big"
    i=$((i + 1))
done
rss_small=$(median < "$out/rss_small"); rss_big=$(median < "$out/rss_big")
echo "artindex peak RSS, median: ${rss_small} KiB at $small articles, ${rss_big} KiB at $articles"
awk -v s="$rss_small" -v b="$rss_big" 'BEGIN { printf "  ratio = %.3f (target <= 1.02)\n", b / s }'

# Articles that a scanner may find hard, against plain ones of the same size:
# one line dense with colons, and lines of 256 KB.
shape_spool() {
    dir="$out/shape-$1-$shape_articles-$shape_bytes"
    if [ ! -f "$dir.done" ]; then
        rm -rf "$dir"
        echo "generating $dir ($shape_articles $1 articles of $shape_bytes bytes)" >&2
        "$tools/gen_spool" --shape "$1" "$dir" "$shape_articles" "$shape_bytes"
        touch "$dir.done"
    fi
    echo "$dir"
}
shapes="plain colons long-lines"
for shape in $shapes; do
    "$tools/floor" read "$(shape_spool "$shape")"
    : > "$out/shape-$shape.times"
done
i=0
while [ "$i" -lt "$rounds" ]; do
    for shape in $shapes; do
        seconds /dev/null "$bin/artindex" "$(shape_spool "$shape")" "$out/news" >> "$out/shape-$shape.times"
    done
    i=$((i + 1))
done
for shape in $shapes; do
    "$bin/artindex" "$(shape_spool "$shape")" "$out/news"
    lines=$(wc -l < "$out/news/history")
    [ "$lines" -eq "$shape_articles" ] || echo "  MISMATCH: $lines history lines from $shape_articles $shape articles"
done
p=$(median < "$out/shape-plain.times")
for shape in colons long-lines; do
    t=$(median < "$out/shape-$shape.times")
    echo "artindex over $shape_articles $shape articles of $shape_bytes bytes: median ${t}s; plain ones ${p}s"
    echo "  ratio = $(ratio "$out/shape-$shape.times" "$out/shape-plain.times") (target <= 2)"
done

# Sweeps: the lock files are put back before every run.
files_without_locks=$(find "$spool" -type f | wc -l)
sweep() {
    "$tools/gen_spool" "$spool" "$articles" "$locks" locks
    seconds /dev/null "$@"
    left=$(find "$spool" -type f -iname '*.lck' | wc -l)
    files=$(find "$spool" -type f | wc -l)
    if [ "$left" -ne 0 ] || [ "$files" -ne "$files_without_locks" ]; then
        echo "  WRONG SWEEP by $1: $left lock files left, $files files" >&2
    fi
}
: > "$out/unjammer.times"; : > "$out/floor_unlink.times"; : > "$out/find.times"
i=0
while [ "$i" -lt "$rounds" ]; do
    sweep "$bin/unjammer" "$spool" >> "$out/unjammer.times"
    sweep "$tools/floor" unlink "$spool" >> "$out/floor_unlink.times"
    sweep find "$spool" -type f -iname '*.lck' -delete >> "$out/find.times"
    i=$((i + 1))
done
u=$(median < "$out/unjammer.times"); f=$(median < "$out/floor_unlink.times"); d=$(median < "$out/find.times")
echo "unjammer over $((files_without_locks + locks)) files, $locks locks: median ${u}s; floor ${f}s; find ${d}s"
echo "  unjammer / floor = $(ratio "$out/unjammer.times" "$out/floor_unlink.times") (target <= 1.10)"
echo "  unjammer / find  = $(ratio "$out/unjammer.times" "$out/find.times") (target <= 0.65)"
