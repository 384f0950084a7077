# Sourced by the benchmark scripts, from the repository's root: builds the
# Release tree and the bench programs, and makes the generated spools.
#   ARTICLES (200000): articles in the big spool; a tenth of them in the small
#   LOCKS (4000): lock files scattered among the groups of each spool
# The scripts set rounds before they come here.
. bench/counts.sh
need_count rounds "$rounds"
articles=${ARTICLES:-200000}
locks=${LOCKS:-4000}
small=$((articles / 10))

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSPOOL_TESTS=OFF >/dev/null
cmake --build build-bench --target bench_programs >/dev/null
bin=build-bench/bin
tools=build-bench/bench
out=bench/out
mkdir -p "$out/news"
# A run cut short leaves the history's lock behind, which would refuse
# every run after it.
"$bin/unjammer" "$out/news"

# Runs a command under measure (its output file first) and prints its
# seconds and peak RSS; stops the benchmark when the command failed, whose
# time would pass for a fast run's.
measured() {
    result=$("$tools/measure" "$@")
    case $result in
    *" 0") echo "${result% *}" ;;
    *)
        shift
        echo "bench: '$*' ended with status ${result##* }" >&2
        exit 1
        ;;
    esac
}
# The seconds and the peak RSS of one run under measured. A script that
# readies each timed run (threads.sh drops the cache) defines prepare.
prepare() { :; }
seconds() {
    prepare
    r=$(measured "$@") || exit 1
    echo "${r% *}"
}
rss() {
    r=$(measured "$@") || exit 1
    echo "${r#* }"
}

# The path of the spool of $1 articles, generated once and kept.
spool_for() {
    dir="$out/spool-$1"
    if [ ! -f "$dir.done" ]; then
        rm -rf "$dir"
        echo "generating $dir ($1 articles, $locks lock files)" >&2
        "$tools/gen_spool" "$dir" "$1" "$locks"
        touch "$dir.done"
    fi
    echo "$dir"
}

# The path of a spool of $2 articles with long history lines ($1: long for a
# 250-octet Message-ID in every article, digests for one article in ten a
# digest of 8 to 40), without lock files.
ids_spool_for() {
    dir="$out/$1-$2"
    if [ ! -f "$dir.done" ]; then
        rm -rf "$dir"
        echo "generating $dir ($2 articles, $1)" >&2
        "$tools/gen_spool" --ids "$1" "$dir" "$2"
        touch "$dir.done"
    fi
    echo "$dir"
}

# The median of the numbers on standard input (of an even count, the mean
# of the middle two).
median() { sort -n | awk '{ v[NR] = $1 } END { m = int((NR + 1) / 2); print (NR % 2 ? v[m] : (v[m] + v[m + 1]) / 2) }'; }
