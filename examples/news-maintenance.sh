#!/bin/sh
# The nightly job of a news spool: inside a time window, at most once per
# interval, rebuild the history, first clearing the lock that a rebuild cut
# short left behind.
#
# usage: news-maintenance.sh [-s SPOOLDIR] [-n NEWSDIR] [-w HH:MM-HH:MM]
#                            [-i INTERVAL] [-u UNITS] [-f STAMPFILE]
#
# Run it often (from cron, every 10 or 15 minutes): the window and the
# interval decide whether there is anything to do, and a run that finds
# another still going over the same news directory leaves it alone. What
# each step decided is told on standard output, one line each; whatever
# needs a person is told on standard error. Exit status: 0 when all went
# well, whether or not it was time for the job; 1 when something went wrong
# (told on standard error); 2 for a wrong command line; 128 plus the signal's
# number when INT, TERM or HUP cut the run short. The tools, and flock(1),
# are taken from PATH.

# Settings. The defaults fit the example spool beside this script; edit them
# for your spool, or override them with the options.
here=$(dirname "$0")
spool=$here/spool     # -s  the spool tree that artindex reads
news=$here/news       # -n  the news directory: history, history.lck
window=02:00-05:00    # -w  the nightly window, for hourgate
interval=20           # -i  at most one rebuild per INTERVAL UNITS, for duecheck;
units=hours           # -u  shorter than a day, since hitting it exactly is not due
stamp=                # -f  duecheck's stamp file; empty means NEWSDIR/maintenance.stamp

usage() {
    echo "usage: news-maintenance.sh [-s SPOOLDIR] [-n NEWSDIR] [-w HH:MM-HH:MM] [-i INTERVAL] [-u UNITS] [-f STAMPFILE]" >&2
    exit 2
}

while getopts s:n:w:i:u:f: option; do
    case $option in
    s) spool=$OPTARG ;;
    n) news=$OPTARG ;;
    w) window=$OPTARG ;;
    i) interval=$OPTARG ;;
    u) units=$OPTARG ;;
    f) stamp=$OPTARG ;;
    *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 0 ] || usage
[ -n "$stamp" ] || stamp=$news/maintenance.stamp
lock=$news/history.lck
# This script's own lock. Its name must not end in .lck, or unjammer would
# sweep it along with the locks of rebuilds cut short.
mutex=$news/maintenance.lock

say() {
    printf 'news-maintenance: %s\n' "$*"
}

# Passes a tool's own messages (on its standard output) on to standard error.
relay() {
    [ -z "$1" ] || printf '%s\n' "$1" >&2
}

complain() {
    printf 'news-maintenance: %s\n' "$*" >&2
}

# A tool failed in a way that the job cannot go on from.
give_up() {
    complain "$*"
    exit 1
}

# Once duecheck has written the stamp, the next try waits a whole interval.
retry_hint() {
    [ "$stamped" = no ] ||
        complain "$stamp already counts this run: remove it to try again at the next run inside the window"
}

# Outside the window or when not due nothing is swept, so a lock left by a
# rebuild cut short stays until the next due run: say so, as the history
# lacks what that rebuild did not reach.
stop_quietly() {
    if [ -e "$lock" ] || [ -L "$lock" ]; then
        complain "$lock was left by a rebuild cut short: the history may be incomplete until the next rebuild (remove $stamp to have the next run inside the window rebuild)"
        exit 1
    fi
    exit 0
}

# INT, TERM or HUP once duecheck has answered "due". The rebuild runs in the
# background (its lock and a part of the history left behind when it is
# stopped) so that the signal is seen at once, not when it ends. The stamp
# goes, so the next run inside the window tries again instead of waiting a
# whole interval.
cut_short() {
    trap '' INT TERM HUP
    case $phase in
    sweep) complain "cut short by SIG$1 before the rebuild: $news/history is as it was" ;;
    rebuild)
        kill -TERM "$rebuild" 2>/dev/null
        wait "$rebuild" 2>/dev/null
        rm -f "$rebuild_out"
        complain "the rebuild was cut short by SIG$1: $news/history is incomplete"
        ;;
    *)
        # The rebuild ended: the stamp rightly counts it.
        complain "cut short by SIG$1 after the rebuild"
        exit $((128 + $2))
        ;;
    esac
    if [ "$stamped" = yes ] && rm -f "$stamp"; then
        complain "$stamp removed: the next run inside the window rebuilds"
    fi
    exit $((128 + $2))
}

# 0. One run at a time over a news directory. Every tool started from here
# inherits the lock's descriptor, so a rebuild that outlives a killed script
# still holds it. The file stays: deleting it would let two runs lock two
# different files.
if ! command -v flock >/dev/null 2>&1; then
    give_up "flock not found in PATH (it comes with util-linux): cannot run without it"
fi
if ! { command exec 7>>"$mutex"; } 2>/dev/null; then
    give_up "cannot open $mutex (is $news a writable directory?)"
fi
flock -n 7
status=$?
case $status in
0) ;;
1)
    say "$mutex is held: another run is at work on $news, nothing to do"
    exit 0
    ;;
*) give_up "flock -n on $mutex failed with status $status" ;;
esac

# 1. The window. hourgate answers 1 inside it, 0 outside.
out=$(hourgate "$window")
status=$?
case $status in
1) say "hourgate $window: inside the window" ;;
0)
    say "hourgate $window: outside the window, nothing to do"
    stop_quietly
    ;;
*)
    relay "$out"
    give_up "hourgate $window failed with status $status"
    ;;
esac

# 2. The interval. duecheck answers 1 when due, having written the present
# time into the stamp file already, and 0 when not due.
problems=0
stamped=yes
out=$(duecheck "$stamp" "$interval" "$units")
status=$?
case $status in
1)
    say "duecheck $stamp $interval $units: due"
    if [ -n "$out" ]; then
        # Due all the same, but without a stamp every run will rebuild.
        relay "$out"
        complain "the stamp file cannot be written: every run inside the window rebuilds until it can"
        problems=1
        stamped=no
    fi
    ;;
0)
    last=$(sed -n 2p "$stamp" 2>/dev/null | tr -d '\r')
    say "duecheck $stamp $interval $units: not due${last:+ (last due $last)}, nothing to do"
    stop_quietly
    ;;
*)
    relay "$out"
    give_up "duecheck $stamp $interval $units failed with status $status"
    ;;
esac
# From here on the stamp counts this run, which a signal undoes.
phase=sweep
trap 'cut_short INT 2' INT
trap 'cut_short TERM 15' TERM
trap 'cut_short HUP 1' HUP

# 3. A history.lck in the news directory makes artindex refuse. No other run
# of this script is at work, so a lock found now was left by a rebuild that
# was cut short. unjammer deletes held locks as well, which is why it runs
# only here, before artindex starts.
if [ -e "$lock" ]; then
    say "$lock left by a rebuild cut short: sweeping $news"
    out=$(unjammer -v "$news")
    status=$?
    case $status in
    0) [ -z "$out" ] || printf '%s\n' "$out" ;;
    *)
        relay "$out"
        retry_hint
        give_up "unjammer -v $news failed with status $status"
        ;;
    esac
else
    say "no $lock: nothing to sweep"
fi

# 4. The rebuild, its messages kept in a file until it ends.
if ! rebuild_out=$(mktemp 2>/dev/null); then
    retry_hint
    give_up "cannot make a temporary file for the messages of artindex (is TMPDIR writable?)"
fi
artindex "$spool" "$news" >"$rebuild_out" &
rebuild=$!
phase=rebuild
wait "$rebuild"
status=$?
phase=done
out=$(cat "$rebuild_out")
rm -f "$rebuild_out"
case $status in
0)
    lines=$(tr -cd '\n' <"$news/history" | wc -c | tr -d ' ')
    say "artindex $spool $news: history rebuilt, $lines lines"
    if [ -n "$out" ]; then
        # Articles and directories that could not be opened or read are
        # missing from it.
        relay "$out"
        complain "artindex passed over the articles and directories above"
        problems=1
    fi
    ;;
1)
    relay "$out"
    retry_hint
    if [ -e "$lock" ] || [ -L "$lock" ]; then
        give_up "artindex $spool $news: $lock is held, by a rebuild still running or one that unjammer could not clear"
    fi
    give_up "artindex $spool $news: the lock cannot be made in $news (is it a writable directory?)"
    ;;
3)
    relay "$out"
    retry_hint
    give_up "artindex $spool $news: the history was not rebuilt, for the reason above"
    ;;
*)
    relay "$out"
    retry_hint
    give_up "artindex $spool $news failed with status $status"
    ;;
esac
exit $problems
