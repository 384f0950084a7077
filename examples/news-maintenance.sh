#!/bin/sh
# The nightly job of a news spool: inside a time window, at most once per
# interval, rebuild the history, keeping the previous one as history.old,
# and first clearing the lock that a rebuild cut short left behind.
#
# usage: news-maintenance.sh [-c CONFIG] [-s SPOOLDIR] [-n NEWSDIR]
#            [-w HH:MM-HH:MM] [-i INTERVAL] [-u UNITS] [-f STAMPFILE]
#        news-maintenance.sh -h
#
# Run it often (from cron, every 10 or 15 minutes): the window and the
# interval decide whether there is anything to do, and a run that finds
# another still going over the same news directory leaves it alone. What
# each step decided is told on standard output, one line each; whatever
# needs a person is told on standard error. Exit status: 0 when all went
# well, whether or not it was time for the job; 1 when something went wrong
# (told on standard error); 2 for a wrong command line or a missing or
# wrong setting (a news directory that is not a writable directory too);
# 128 plus the signal's number when INT, TERM or HUP cut the run short.
# The tools, and flock(1), are taken from PATH.
#
# The settings come from the options, else from the configuration file
# (-c, by default /etc/default/spool-tools when it exists), a shell
# fragment that sets SPOOL_DIR, NEWS_DIR, WINDOW, INTERVAL, UNITS and
# STAMP_FILE. The spool and news directories have no default.

usage() {
    echo "usage: news-maintenance.sh [-c CONFIG] [-s SPOOLDIR] [-n NEWSDIR] [-w HH:MM-HH:MM] [-i INTERVAL] [-u UNITS] [-f STAMPFILE]"
}

help() {
    usage
    cat <<'EOT'
  -c CONFIG     settings file (default /etc/default/spool-tools, when it exists)
  -s SPOOLDIR   the spool tree that artindex reads (SPOOL_DIR; required)
  -n NEWSDIR    where history, history.old and the locks live (NEWS_DIR; required)
  -w HH:MM-HH:MM  the window the job may run in (WINDOW; default 02:00-05:00)
  -i INTERVAL, -u UNITS  at most one rebuild per INTERVAL UNITS: digits, and
                days, hours, minutes or seconds (default 20 hours)
  -f STAMPFILE  when the job was last due (STAMP_FILE; default NEWSDIR/maintenance.stamp)
  -h, --help    this help
  --version     the version
In CONFIG alone: SHRINK_PERCENT, how far a rebuilt history may shrink from
history.old and still replace it (default 10), and STUCK_HOURS, the age of
a held history.lck that is told as a rebuild that may be stuck (default 2).
See news-maintenance(8).
EOT
}

wrong_usage() {
    usage >&2
    exit 2
}

say() {
    printf 'news-maintenance: %s\n' "$*"
}

complain() {
    printf 'news-maintenance: %s\n' "$*" >&2
}

# A setting that the job cannot start without.
misconfigured() {
    complain "$*"
    exit 2
}

# Passes a tool's own messages (on its standard output) on to standard error.
relay() {
    [ -z "$1" ] || printf '%s\n' "$1" >&2
}

# A step failed in a way that the job cannot go on from.
give_up() {
    complain "$*"
    unstamp
    exit 1
}

# The stamp that duecheck wrote for this run goes when the run failed, so
# that the next run inside the window tries again instead of waiting a whole
# interval. Before duecheck has answered, the stamp counts this run only if
# it changed.
unstamp() {
    case $stamped in
    yes) ;;
    maybe) [ "$(stamp_text)" != "$stamp_before" ] || return 0 ;;
    *) return 0 ;;
    esac
    stamped=no
    if rm -f -- "$stamp"; then
        complain "$stamp removed: the next run inside the window tries again"
    fi
}

# The stamp's text. Reading anything but a regular file could wait for good
# (a FIFO) while this run holds its lock.
stamp_text() {
    [ ! -f "$stamp" ] || cat -- "$stamp" 2>/dev/null
}

lines_of() {
    tr -cd '\n' <"$1" | wc -c | tr -d ' '
}

# Seconds since 1970 as a date, for messages.
date_of() {
    date -u -d "@$1" '+%Y-%m-%d %H:%M:%S UTC' 2>/dev/null || echo "$1"
}

# Digits without their leading zeros, which $((...)) would take for octal.
decimal() {
    set -- "${1#"${1%%[!0]*}"}"
    echo "${1:-0}"
}

# The interval in seconds, as duecheck reads INTERVAL and UNITS; empty for
# one too long to count here, which duecheck judges.
interval_seconds() {
    case $interval in
    '' | *[!0-9]* | ??????????*) return ;;
    esac
    n=$(decimal "$interval")
    case $units in
    [dD]*) echo $((n * 86400)) ;;
    [hH]*) echo $((n * 3600)) ;;
    [mM]*) echo $((n * 60)) ;;
    [sS]*) echo "$n" ;;
    esac
}

# A stamp written while the clock was years ahead keeps duecheck saying "not
# due" until the clock catches up. A stamp later than the present by more
# than the interval can only be such a one: it goes, and the run says so.
drop_stamp_from_the_future() {
    [ -f "$stamp" ] || return 0
    written=$(sed -n '1{s/\r//g;s/^[[:space:]]*//;s/[[:space:]]*$//;p;}' "$stamp" 2>/dev/null)
    case $written in
    '' | *[!0-9]* | ?????????????????*) return 0 ;;
    esac
    written=$(decimal "$written")
    seconds=$(interval_seconds)
    now=$(date +%s)
    [ -n "$seconds" ] && [ $((written - now)) -gt "$seconds" ] || return 0
    complain "$stamp says it was last due at $(date_of "$written"), later than the present time, $(date_of "$now"), by more than the interval: the clock was wrong when it was written"
    if rm -f -- "$stamp"; then
        complain "$stamp removed: the job is due now"
    fi
    problems=1
}

# Whether a process holds the kernel lock of history.lck, as a running
# rebuild does. Sets lock_state: held; free; gone (the rebuild ended and
# deleted it meanwhile); unreadable (not open to this user, as the lock of
# a rebuild run by hand as root); or failed, with the status of flock in
# flock_status, when it cannot tell (a file system that keeps no such
# locks). The file is opened for reading only: flock(1) given the name
# would create it, and a lock made here would stop the next rebuild. A
# shared lock, which conflicts with the rebuild's exclusive one, needs no
# more than that, on NFS too.
lock_holder() {
    # The tools make a regular file. Anything else (a FIFO would wait for a
    # writer, a link may point at a device) is not opened: nothing holds
    # it, and the sweep deletes it.
    if [ ! -f "$lock" ] || [ -L "$lock" ]; then
        lock_state=free
        return
    fi
    if ! { command exec 8<"$lock"; } 2>/dev/null; then
        lock_state=unreadable
        [ -e "$lock" ] || [ -L "$lock" ] || lock_state=gone
        return
    fi
    flock -n -s 8
    flock_status=$?
    exec 8<&-
    case $flock_status in
    0)
        lock_state=free
        [ -e "$lock" ] || [ -L "$lock" ] || lock_state=gone
        ;;
    1) lock_state=held ;;
    *) lock_state=failed ;;
    esac
}

# INT, TERM or HUP. The rebuild runs in the background (its lock and a part
# of the history left behind when it is stopped) so that the signal is seen
# at once, not when it ends.
cut_short() {
    trap '' INT TERM HUP
    # The signal may have come while a command's standard error was sent
    # elsewhere (2>/dev/null): the messages go to the script's own.
    exec 2>&9
    case $phase in
    rebuild)
        # $! is empty until artindex has been started.
        if [ -n "$!" ]; then
            kill -TERM "$!" 2>/dev/null
            wait "$!" 2>/dev/null
            status=$?
            out=$(cat -- "$rebuild_out" 2>/dev/null)
            if [ "$status" -eq 0 ]; then
                rebuild_ended 0
                complain "cut short by SIG$1 after the rebuild"
                exit $((128 + $2))
            fi
            complain "the rebuild was cut short by SIG$1: $history is incomplete$(previous_history)$(sweep_own_lock)"
        else
            unmark
            complain "cut short by SIG$1 before the rebuild: $history is as it was"
        fi
        ;;
    copy)
        rm -f -- "$history_old_new"
        complain "cut short by SIG$1 before the rebuild: $history is as it was"
        ;;
    done)
        # The status of artindex is known, its handling maybe not done.
        if [ "$status" -ne 0 ]; then
            failure_of "$status"
            complain "cut short by SIG$1 after the rebuild failed: $failure"
            unstamp
        else
            complain "cut short by SIG$1 after the rebuild"
        fi
        exit $((128 + $2))
        ;;
    *)
        unmark
        complain "cut short by SIG$1 before the rebuild: $history is as it was"
        ;;
    esac
    unstamp
    exit $((128 + $2))
}

# The lock of the rebuild that this script stopped, and saw end, is deleted
# here, so that the next run does not tell of it a second time. Prints the
# end of the message that says so.
sweep_own_lock() {
    lock_holder
    [ "$lock_state" = free ] && [ -f "$lock" ] && [ ! -L "$lock" ] || return 0
    rm -f -- "$lock" && printf '; %s removed' "$lock"
}

# Marks the history as not whole until a rebuild succeeds. The marker is
# made afresh (noclobber), never written through a link put in its place.
mark_unfinished() {
    rm -f -- "$unfinished" && (set -C && command : >"$unfinished") 2>/dev/null
}

# The history is as it was: the marker goes unless it was there before.
unmark() {
    [ "$whole_before" = no ] || rm -f -- "$unfinished"
}

# The end of a message about the history that a failed rebuild left.
previous_history() {
    if [ "$kept_old" = yes ]; then
        printf '; %s holds the previous one' "$history_old"
    fi
}

# Why artindex ended with status $1, not 0, told from its messages ($out),
# in failure; and whether it left the history untouched.
failure_of() {
    untouched=no
    case $1 in
    1)
        untouched=yes
        failure="artindex $spool $news: $lock is held, by a rebuild still running or one that unjammer could not clear; $history is as it was"
        return
        ;;
    esac
    # These refusals come before the history is opened for writing.
    case $out in
    *"Could not open spool directory"* | *"Could not open history file"* | *"Out of memory"*)
        untouched=yes
        failure="artindex $spool $news: the history was not rebuilt, for the reason above: $history is untouched"
        # The likeliest cause of a history this user cannot write: a run
        # by hand as root made it.
        case $out in
        *"Could not open history file"*)
            if [ -f "$history" ] && [ ! -L "$history" ] && [ ! -w "$history" ]; then
                if [ -O "$history" ]; then
                    failure="$failure; it cannot be written: give its owner leave to write it (chmod u+w) or remove it"
                else
                    failure="$failure; it cannot be written (owned by root after a run by hand?): give it to the user the job runs as (chown) or remove it"
                fi
            fi
            ;;
        esac
        ;;
    *)
        if [ "$1" -gt 128 ]; then
            failure="artindex $spool $news was ended by signal $(($1 - 128)): $history is incomplete$(previous_history)"
        else
            failure="artindex $spool $news failed with status $1: $history is incomplete$(previous_history)"
        fi
        ;;
    esac
}

# What artindex left, told from its status and messages ($out).
rebuild_ended() {
    case $1 in
    0)
        lines=$(lines_of "$history")
        say "artindex $spool $news: history rebuilt, $lines lines"
        if [ -n "$out" ]; then
            # Articles and directories that could not be opened or read are
            # missing from it.
            relay "$out"
            complain "artindex passed over the articles and directories above"
            problems=1
        fi
        if [ "$lines" -eq 0 ] && [ "$kept_old" = yes ] && [ "$(lines_of "$history_old")" -gt 0 ]; then
            # Not whole either: the next run keeps this history.old rather
            # than copy the empty history over it. The stamp stays, so an
            # unmounted spool is told once a night, not at every run. The
            # marker made before the rebuild stays.
            complain "$spool held no articles: $history is empty, where $history_old holds $(lines_of "$history_old") lines (is the spool mounted?)"
            problems=1
        else
            # Only now: a signal before this line finds the marker still
            # there.
            rm -f -- "$unfinished"
        fi
        ;;
    *)
        relay "$out"
        failure_of "$1"
        [ "$untouched" = no ] || unmark
        give_up "$failure"
        ;;
    esac
}

# The configuration, read as NAME=value lines, never run: blank lines,
# lines that begin with "#", and a known NAME, "=" and a value that is the
# rest of the line or text in single or double quotes, taken as it stands.
# The file is opened once, and its owner and mode are those of the open
# file: root's or this user's, written by nobody else, since root runs what
# it names.
read_configuration() {
    # Opening a FIFO would wait for a writer; a directory opens but reads
    # nothing.
    if [ -e "$config" ] && [ ! -f "$config" ]; then
        misconfigured "the configuration file $config is not a regular file"
    fi
    if ! { command exec 3<"$config"; } 2>/dev/null; then
        misconfigured "cannot read the configuration file $config"
    fi
    # /dev/stdin, the file opened above, not whatever the name means now.
    meta=$(stat -L -c '%u %a' -- /dev/stdin <&3 2>/dev/null) ||
        misconfigured "cannot read the configuration file $config: stat of the open file failed (is /proc mounted?)"
    # shellcheck disable=SC2086
    set -- $meta
    owner=$1 mode=$2
    if [ "$owner" -ne 0 ] && [ "$owner" -ne "$(id -u)" ]; then
        misconfigured "the configuration file $config belongs to user $owner, neither root nor the user the job runs as: give it to root (chown root) or remove it"
    fi
    if [ $((0$mode & 022)) -ne 0 ]; then
        misconfigured "the configuration file $config can be written by its group or others (mode $mode): make it writable by its owner alone (chmod go-w)"
    fi
    n=0
    while IFS= read -r line <&3 || [ -n "$line" ]; do
        n=$((n + 1))
        case $line in
        '' | '#'*) continue ;;
        *[![:space:]]*) ;;
        *) continue ;;
        esac
        name=${line%%=*}
        value=${line#*=}
        case $name in
        SPOOL_DIR | NEWS_DIR | WINDOW | INTERVAL | UNITS | STAMP_FILE | SHRINK_PERCENT | STUCK_HOURS)
            [ "$name" != "$line" ] || bad_line ;;
        *) bad_line ;;
        esac
        case $value in
        \'*\')
            value=${value#\'} value=${value%\'}
            case $value in *\'*) bad_line ;; esac
            ;;
        \"*\")
            value=${value#\"} value=${value%\"}
            case $value in *\"*) bad_line ;; esac
            ;;
        \'* | \"*) bad_line ;;
        esac
        # The name is one of the above: nothing but the value is expanded.
        eval "$name=\$value"
    done
    exec 3<&-
}

names='SPOOL_DIR, NEWS_DIR, WINDOW, INTERVAL, UNITS, STAMP_FILE, SHRINK_PERCENT, STUCK_HOURS'

# A line of the configuration that is none of the above.
bad_line() {
    misconfigured "$config:$n: not a setting: '$line' (give NAME=value, NAME one of $names, the value as it stands or in quotes; or a # comment)"
}

version=1.0.1
# Alone on the command line, before anything is read or written.
if [ $# -eq 1 ]; then
    case $1 in
    --help)
        help
        exit 0
        ;;
    --version)
        echo "news-maintenance.sh (spool-tools) $version"
        exit 0
        ;;
    esac
fi

config=/etc/default/spool-tools
config_given=no
opt_spool= opt_news= opt_window= opt_interval= opt_units= opt_stamp=
while getopts c:s:n:w:i:u:f:h option; do
    case $option in
    c) config=$OPTARG config_given=yes ;;
    s) opt_spool=$OPTARG ;;
    n) opt_news=$OPTARG ;;
    w) opt_window=$OPTARG ;;
    i) opt_interval=$OPTARG ;;
    u) opt_units=$OPTARG ;;
    f) opt_stamp=$OPTARG ;;
    h)
        help
        exit 0
        ;;
    *) wrong_usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 0 ] || wrong_usage

SPOOL_DIR= NEWS_DIR= WINDOW= INTERVAL= UNITS= STAMP_FILE= SHRINK_PERCENT= STUCK_HOURS=
config_read=no
# -c /dev/null is the way to run with no configuration at all.
if [ "$config_given" = yes ] && [ "$config" = /dev/null ]; then
    :
elif [ "$config_given" = yes ] || [ -e "$config" ] || [ -L "$config" ]; then
    read_configuration
    config_read=yes
fi
# The package's file as installed names no spool: nothing to do, and
# nothing wrong, until the admin sets one.
if [ "$config_given" = no ] && [ "$config_read" = yes ] && [ -z "$opt_spool" ] && [ -z "$SPOOL_DIR" ]; then
    exit 0
fi
spool=${opt_spool:-$SPOOL_DIR}
news=${opt_news:-$NEWS_DIR}
window=${opt_window:-${WINDOW:-02:00-05:00}}
interval=${opt_interval:-${INTERVAL:-20}}
units=${opt_units:-${UNITS:-hours}}
stamp=${opt_stamp:-$STAMP_FILE}
shrink_percent=${SHRINK_PERCENT:-10}
stuck_hours=${STUCK_HOURS:-2}
[ -n "$spool" ] || misconfigured "no spool directory: give -s SPOOLDIR or set SPOOL_DIR in $config"
[ -n "$news" ] || misconfigured "no news directory: give -n NEWSDIR or set NEWS_DIR in $config"
case $interval in
'' | *[!0-9]*) misconfigured "interval '$interval' bad: give it in digits, as in -i 20" ;;
esac
case $units in
[dDhHmMsS]*) ;;
*) misconfigured "units '$units' bad: give days, hours, minutes or seconds" ;;
esac
case $shrink_percent in
'' | *[!0-9]* | ????*) misconfigured "SHRINK_PERCENT '$shrink_percent' bad: give a percentage in digits, as in SHRINK_PERCENT=10" ;;
esac
case $stuck_hours in
'' | *[!0-9]* | ?????*) misconfigured "STUCK_HOURS '$stuck_hours' bad: give hours in digits, as in STUCK_HOURS=2" ;;
esac
shrink_percent=$(decimal "$shrink_percent")
stuck_hours=$(decimal "$stuck_hours")
# Checked before the window: a wrong setting is told at every run.
if [ ! -d "$news" ] || [ ! -w "$news" ]; then
    misconfigured "the news directory $news does not exist or is not a writable directory"
fi
[ -n "$stamp" ] || stamp=$news/maintenance.stamp
history=$news/history
history_old=$news/history.old
# The copy that becomes history.old once whole.
history_old_new=$news/history.old.new
lock=$news/history.lck
# Made when a rebuild fails or is stopped, removed when one succeeds: the
# history is not whole, and no previous history to keep.
unfinished=$news/history.unfinished
# This script's own lock. Its name must not end in .lck, or unjammer would
# sweep it along with the locks of rebuilds cut short.
mutex=$news/maintenance.lock

# The state that the traps read. stamped: no (this run has not stamped),
# maybe (duecheck is asked; the stamp is this run's if it changed), yes.
phase=gate
stamped=no
stamp_before=
kept_old=no
# Whether the history was whole before this run's rebuild: unknown, so no,
# until the news directory has been looked at.
whole_before=no
rebuild_out=
problems=0
exec 9>&2
trap 'rm -f -- "$rebuild_out"' EXIT
trap 'cut_short INT 2' INT
trap 'cut_short TERM 15' TERM
trap 'cut_short HUP 1' HUP

# 0. One run at a time over a news directory. Every tool started from here
# inherits the lock's descriptor, so a rebuild that outlives a killed script
# still holds it. The file stays: deleting it would let two runs lock two
# different files.
if ! command -v flock >/dev/null 2>&1; then
    give_up "flock not found in PATH (it comes with util-linux): cannot run without it"
fi
# Opened through a link, it would be made wherever the link points.
if [ -L "$mutex" ]; then
    give_up "$mutex is a symbolic link: refusing to open it"
fi
if ! { command exec 7>>"$mutex"; } 2>/dev/null; then
    give_up "cannot open $mutex (owned by root after a run by hand?): give it to the user the job runs as (chown) or remove it"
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

# 1. The window. hourgate answers 1 inside it, 0 outside. Outside, a lock
# left behind waits silently for the next run inside.
out=$(hourgate "$window")
status=$?
case $status in
1) say "hourgate $window: inside the window" ;;
0)
    say "hourgate $window: outside the window, nothing to do"
    exit 0
    ;;
*)
    relay "$out"
    give_up "hourgate $window failed with status $status"
    ;;
esac

# 2. A rebuild started by hand holds the kernel lock of history.lck: leave
# it alone. A history.lck that nobody holds was left by a rebuild cut short,
# and the history lacks what that rebuild did not reach: the job is due,
# whatever the stamp says. One that this user cannot open may be live.
left_lock=no
if [ -e "$lock" ] || [ -L "$lock" ]; then
    lock_holder
    case $lock_state in
    held)
        say "$lock is held: a rebuild is running, nothing to do"
        exit 0
        ;;
    free) left_lock=yes ;;
    gone) ;;
    unreadable) give_up "cannot open $lock: cannot tell whether a rebuild holds it (owned by another user?), so the lock stays" ;;
    *) give_up "flock -n -s on $lock failed with status $flock_status: cannot tell a running rebuild from one cut short, so the lock stays" ;;
    esac
fi
if [ "$left_lock" = yes ]; then
    rm -f -- "$stamp"
else
    drop_stamp_from_the_future
fi

# 3. The interval. duecheck answers 1 when due, having written the present
# time into the stamp file already, and 0 when not due.
stamp_before=$(stamp_text)
stamped=maybe
out=$(duecheck "$stamp" "$interval" "$units")
status=$?
case $status in
1)
    stamped=yes
    say "duecheck $stamp $interval $units: due"
    if [ -n "$out" ]; then
        # Due all the same, but without a stamp every run will rebuild.
        relay "$out"
        complain "$stamp cannot be written (owned by root after a run by hand?): give it to the user the job runs as (chown) or remove it; until then every run inside the window rebuilds"
        problems=1
        stamped=no
    fi
    ;;
0)
    stamped=no
    last=$(stamp_text | sed -n 2p | tr -d '\r')
    say "duecheck $stamp $interval $units: not due${last:+ (last due $last)}, nothing to do"
    exit $problems
    ;;
*)
    stamped=no
    relay "$out"
    give_up "duecheck $stamp $interval $units failed with status $status"
    ;;
esac

# 4. The sweep. unjammer deletes held locks as well, which is why it runs
# only here, with the lock found free and this script's own lock held.
phase=sweep
if [ "$left_lock" = yes ]; then
    complain "$lock was left by a rebuild cut short: $history may be incomplete; sweeping $news and rebuilding it now"
    problems=1
    out=$(unjammer -v "$news")
    status=$?
    case $status in
    0) [ -z "$out" ] || printf '%s\n' "$out" ;;
    *)
        relay "$out"
        give_up "unjammer -v $news failed with status $status"
        ;;
    esac
else
    say "no $lock: nothing to sweep"
fi

# 5. The previous history, kept whole: after a rebuild cut short or failed
# the history is not whole, and the history.old from before it is kept
# instead. The copy is made under another name, created afresh, and renamed
# over history.old once whole: a failed copy keeps the previous one, and a
# link put in place of either name is never written through.
[ "$left_lock" = yes ] || [ -e "$unfinished" ] || [ -L "$unfinished" ] || whole_before=yes
if [ -f "$history" ] && [ "$whole_before" = yes ]; then
    phase=copy
    if ! out=$(rm -f -- "$history_old_new" && (set -C && cat -- "$history" >"$history_old_new") 2>&1 &&
        mv -f -- "$history_old_new" "$history_old" 2>&1); then
        rm -f -- "$history_old_new"
        relay "$out"
        give_up "cannot copy $history to $history_old: the history was not rebuilt and is as it was, and so is $history_old"
    fi
fi
[ ! -f "$history_old" ] || kept_old=yes

# 6. The rebuild, its messages kept in a file until it ends.
phase=sweep
if ! rebuild_out=$(mktemp 2>/dev/null); then
    give_up "cannot make a temporary file for the messages of artindex (is TMPDIR writable?)"
fi
# The marker stands until the rebuild is known to have succeeded.
if ! mark_unfinished; then
    give_up "cannot make $unfinished: the history was not rebuilt and is as it was"
fi
phase=rebuild
artindex "$spool" "$news" >"$rebuild_out" &
wait "$!"
status=$?
phase=done
out=$(cat -- "$rebuild_out")
rebuild_ended "$status"
exit $problems
