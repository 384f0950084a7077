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

# Runs a command under measure (its output file first, after --cpu for the
# processor time too) and prints its seconds and peak RSS; stops the
# benchmark when the command failed, whose time would pass for a fast run's.
measured() {
    result=$("$tools/measure" "$@")
    case $result in
    *" 0") echo "${result% *}" ;;
    *)
        [ "$1" = --cpu ] && shift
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

# A control group with a quota of one CPU (cgroup v2 cpu.max, or the older
# cpu controller), when this machine lets one be made; empty otherwise.
quota_group=""
make_quota_group() {
    for root in /sys/fs/cgroup /sys/fs/cgroup/unified; do
        group="$root/spool-bench-quota-$$"
        if [ -f "$root/cgroup.subtree_control" ] && grep -qw cpu "$root/cgroup.subtree_control" 2>/dev/null &&
            mkdir "$group" 2>/dev/null; then
            if echo "100000 100000" > "$group/cpu.max" 2>/dev/null; then
                quota_group=$group
                return
            fi
            rmdir "$group" 2>/dev/null || :
        fi
    done
    group=/sys/fs/cgroup/cpu/spool-bench-quota-$$
    if [ -d /sys/fs/cgroup/cpu ] && mkdir "$group" 2>/dev/null; then
        if echo 100000 > "$group/cpu.cfs_period_us" 2>/dev/null &&
            echo 100000 > "$group/cpu.cfs_quota_us" 2>/dev/null; then
            quota_group=$group
            return
        fi
        rmdir "$group" 2>/dev/null || :
    fi
}
# Makes the group (see make_quota_group) and $in_quota, which runs its
# arguments in it; quota_group stays empty where none can be had.
start_quota_group() {
    make_quota_group
    # The group is this run's own and goes with it (it is empty by then), also
    # when a signal ends the run: dash runs no EXIT trap for one by itself.
    if [ -n "$quota_group" ]; then
        trap 'rmdir "$quota_group" 2>/dev/null || :' EXIT
        trap 'exit 129' HUP
        trap 'exit 130' INT
        trap 'exit 143' TERM
    fi
    # Runs its arguments in that group.
    in_quota="$out/in_quota"
    if [ -n "$quota_group" ]; then
        printf '#!/bin/sh\necho $$ > "%s/cgroup.procs" || exit 125\nexec "$@"\n' "$quota_group" > "$in_quota"
        chmod +x "$in_quota"
        # A group that can be made may still refuse a process (a real-time one,
        # or one that another manager placed): then no quota figures at all.
        if ! "$in_quota" true 2>/dev/null; then
            rmdir "$quota_group" 2>/dev/null || :
            quota_group=""
        fi
    fi
}

# How much of the time since /proc/stat's first line was $1 the machine had
# work and the host kept its processors from it ("steal"), as a sentence;
# nothing where the kernel does not count it.
steal_since() {
    printf '%s\n%s\n' "$1" "$(head -n 1 /proc/stat)" | awk '
        NR == 1 { for (i = 2; i <= 9; i++) a[i] = $i }
        NR == 2 && NF >= 9 {
            busy = 0; for (i = 2; i <= 8; i++) if (i != 5 && i != 6) busy += $i - a[i]; steal = $9 - a[9]
            if (busy + steal > 0)
                printf "the host kept the processors from this machine (steal) for %.0f%% of the time it had work\n", 100 * steal / (busy + steal) }'
}
