#!/bin/sh
# The nightly job of a news spool: inside a time window, at most once per
# interval, rebuild the history, keeping the previous one as history.old,
# and first clearing the lock that a rebuild cut short left behind.
#
# usage: news-maintenance.sh [-c CONFIG] [-s SPOOLDIR] [-n NEWSDIR]
#            [-w HH:MM-HH:MM] [-i INTERVAL] [-u UNITS] [-f STAMPFILE]
#        news-maintenance.sh -h | --help | --version
#
# Run it often (from cron, every 10 or 15 minutes): the window and the
# interval decide whether there is anything to do, and a run that finds
# another still going over the same news directory leaves it alone. What
# each step decided is told on standard output, one line each; whatever
# needs a person is told on standard error, a fault once a night (the night
# being the date on which the window opened). Exit status: 0 when all went
# well, whether or not it was time for the job; 1 when something went wrong
# (told on standard error, or told earlier that night and not mended
# since); 2 for a wrong command line or a missing or wrong setting, told at
# every run, with nothing written; 128 plus the signal's number when INT,
# TERM or HUP cut the run short. The tools, and flock(1), are taken from
# PATH.
#
# The settings come from the options, else from the configuration file
# (-c, by default /etc/default/spool-tools when it exists), read as
# NAME=value lines, never run: SPOOL_DIR, NEWS_DIR, WINDOW, INTERVAL,
# UNITS, STAMP_FILE, SHRINK_PERCENT and STUCK_HOURS. The spool and news
# directories have no default; the default file naming no spool is the
# package as installed, and the job then ends at once, status 0.
#
# The files of the news directory, who writes each, and what each state on
# disk means to the next run after a crash (a kill, a power cut) anywhere:
#
#  file                 written by            state on disk -> next run
#  history              artindex (a rebuild;  whole when no marker is there;
#                       flushed before its    else see the marker. Put back
#                       status 0); this job   from history.old, in place,
#                       (copy-back, flushed)  when a rebuild, failed or not,
#                                             emptied it or shrank it past
#                                             SHRINK_PERCENT.
#  history.old          this job, before the  always a whole history: made
#                       rebuild, only from a  as history.old.new, flushed,
#                       whole history, never  renamed, its directory flushed.
#                       one shrunk past       A history.old.new is a copy
#                       SHRINK_PERCENT from   cut short: removed, unused.
#                       it (a rebuild by hand
#                       outside the job)
#  history.unfinished   this job: its text    absent: history is whole.
#  (the marker)         flushed, renamed, its "rebuilding": the job was cut
#                       directory flushed,    short (power cut, kill) around
#                       before artindex       the rebuild: due now, whatever
#                       starts; removed when  the stamp says. "failed": a
#                       the history is whole  rebuild or copy-back failed,
#                       and flushed           told: due now. Empty or any
#                                             other text (a power cut as it
#                                             was written): due now, told.
#                                             "partial": kept on purpose, the
#                                             rebuild missed articles: due at
#                                             the next interval. "restored":
#                                             history.old was copied back,
#                                             history is whole: due at the
#                                             next interval, and the next
#                                             rebuild is judged against
#                                             history.old, or accepted when
#                                             history.old was removed. Any:
#                                             history is not copied to
#                                             history.old.
#  history.lck          artindex (held with   held: a rebuild runs (told once
#                       flock while it        a night past STUCK_HOURS, never
#                       writes); this job     swept). Free: left by a rebuild
#                       while it copies back  cut short: swept, due now. No
#                                             regular file, or not open to
#                                             this user: left, told.
#  maintenance.lock     this job (flock,      never removed; held: another
#                       held to its end),     run is at work (told once a
#                       with when and by      night past STUCK_HOURS, never
#                       which process it was  broken).
#                       taken
#  maintenance.stamp    duecheck when due;    the time of the last due run;
#                       removed by this job   gone after a failed run, so the
#                       on a failed run, a    next run inside the window
#                       left lock or marker,  tries again.
#                       a wrong clock
#  maintenance.told     this job at its end   the faults told, one a line
#                       (via .new, renamed;   with its night, starred once
#                       padded to whole       kept silent: told once a
#                       blocks, kept when     night; gone from it when
#                       empty, written over   mended.
#                       in place on a full
#                       disk)
#
# A power cut at any moment leaves the previous night's good history, or the
# new whole one, and the marker says which.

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
a held history.lck or maintenance.lock that is told as a rebuild or a run
that may be stuck (default 2).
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

# A setting that the job cannot start without: told at every run, with
# nothing written.
misconfigured() {
    complain "$*"
    exit 2
}

# Passes a tool's own messages (on its standard output) on to standard error.
relay() {
    [ -z "$1" ] || printf '%s\n' "$1" >&2
}

# A tool's messages, then the job's: the text of one notice.
notice_text() {
    [ -z "$1" ] || printf '%s\n' "$1"
    printf 'news-maintenance: %s' "$2"
}

# A fault told once a night: $1 names the check and its file (the same fault
# whatever figures its text holds), $2 is the text. The same fault already
# told this night is kept silent; either way the run ends with status 1.
tell() {
    problems=1
    case $run_keys in
    "$1
"* | *"
$1
"*) return 0 ;;
    esac
    run_keys="$run_keys$1
"
    if [ -n "$told_before" ] && printf '%s\n' "$told_before" | grep -qxF -e "$night $1" -e "$night* $1"; then
        silenced_keys="$silenced_keys$1
"
        return 0
    fi
    printf '%s\n' "$2" >&2
}

# Whether the fault $1 was told and then kept silent on a later run: its
# night is starred in the list.
was_silenced() {
    case $silenced_keys in
    "$1
"* | *"
$1
"*) return 0 ;;
    esac
    printf '%s\n' "$told_before" | KEY=$1 awk '{ night = $1; sub(/^[^ ]* /, "") } $0 == ENVIRON["KEY"] && night ~ /[*]$/ { found = 1 } END { exit !found }'
}

# Whether any fault told before was then kept silent: only after one is
# the recovery told (a single notice has no recovery line).
any_silenced() {
    [ -n "$told_before" ] && printf '%s\n' "$told_before" | cut -d ' ' -f 1 | grep -q '[*]$'
}

# Checks that this run passed: a fault of theirs told before is mended,
# even when the run goes no further than them (not due, say).
passed() {
    for key; do
        passed_keys="$passed_keys$key
"
    done
}

# The end of every run that was not cut short by a signal. $1: yes when
# this run rebuilt (or tried to), which settles every fault told before:
# those that did not come again are mended.
finish() {
    remembered=
    if [ "$1" = yes ]; then
        if [ -z "$run_keys" ] && any_silenced; then
            complain "recovered: $history is whole again, after the faults told before"
        fi
    elif [ -n "$told_before" ]; then
        # Those kept are kept silent by this run's status 1.
        remembered=$(printf '%s\n' "$told_before" | while IFS= read -r entry; do
            case $run_keys$passed_keys in
            *"
${entry#* }
"* | "${entry#* }
"*) ;;
            *)
                entry_night=${entry%% *}
                printf '%s* %s\n' "${entry_night%[*]}" "${entry#* }"
                ;;
            esac
        done)
        if [ -z "$remembered" ] && [ -z "$run_keys" ] && any_silenced; then
            complain "recovered: the faults told before are mended"
        fi
    fi
    if [ -n "$run_keys" ]; then
        remembered="$remembered${remembered:+
}$(printf '%s' "$run_keys" | while IFS= read -r key; do
            if was_silenced "$key"; then
                printf '%s* %s\n' "$night" "$key"
            else
                printf '%s %s\n' "$night" "$key"
            fi
        done)"
    fi
    save_told "$remembered"
    [ -z "$remembered" ] || problems=1
    exit $problems
}

# The faults told, in the news directory: written aside and renamed, so that
# a crash leaves the old list or the new one. The file is padded with
# newlines (which reading it drops) to whole blocks of 4096 bytes and kept
# even when the list is empty: on a full disk, where nothing new can be
# written, it is written over in place, and a fault is still told once. A
# list that cannot be written at all costs only a notice told again.
save_told() {
    if [ "$1" = "$told_before" ] && [ -f "$told" ] && [ ! -L "$told" ]; then
        return 0
    fi
    told_length=$({ [ -z "$1" ] || printf '%s\n' "$1"; } | wc -c)
    told_size=$(((told_length + 4095) / 4096 * 4096))
    [ "$told_size" -gt 0 ] || told_size=4096
    if rm -f -- "$told.new" &&
        (set -C && padded_told "$1" "$told_size" >"$told.new") 2>/dev/null &&
        mv -f -- "$told.new" "$told" 2>/dev/null; then
        return 0
    fi
    rm -f -- "$told.new"
    [ -f "$told" ] && [ ! -L "$told" ] || return 0
    told_size=$(wc -c <"$told" 2>/dev/null) || return 0
    [ "$told_size" -ge "$told_length" ] || return 0
    padded_told "$1" "$told_size" | dd of="$told" conv=notrunc 2>/dev/null
}

# The list $1 padded with newlines to $2 bytes.
padded_told() {
    [ -z "$1" ] || printf '%s\n' "$1"
    told_pad=$(($2 - $({ [ -z "$1" ] || printf '%s\n' "$1"; } | wc -c)))
    [ "$told_pad" -le 0 ] || printf "%${told_pad}s" '' | tr ' ' '\n'
}

# The night a run belongs to: the date on which the window last opened, so
# that a window across midnight is one night.
night_of() {
    today=$(date +%Y-%m-%d)
    start=${window%%-*}
    case $start in
    [0-9]:[0-5][0-9] | [0-9][0-9]:[0-5][0-9]) ;;
    *)
        echo "$today"
        return
        ;;
    esac
    start_minute=$(($(decimal "${start%%:*}") * 60 + $(decimal "${start#*:}")))
    now_minute=$(($(decimal "$(date +%H)") * 60 + $(decimal "$(date +%M)")))
    if [ "$now_minute" -lt "$start_minute" ]; then
        # A day before today's noon is yesterday, whatever a change of
        # daylight saving time did to the night between.
        noon=$(date -d "$today 12:00" +%s 2>/dev/null) &&
            date -d "@$((noon - 86400))" +%Y-%m-%d 2>/dev/null || echo "$today"
    else
        echo "$today"
    fi
}

# A step failed in a way that the job cannot go on from. $1 is the fault's
# key, $2 a tool's messages, $3 the job's.
give_up() {
    tell "$1" "$(notice_text "$2" "$3")$(unstamp)"
    finish no
}

# The stamp that duecheck wrote for this run goes when the run failed, so
# that the next run inside the window tries again instead of waiting a whole
# interval. Before duecheck has answered, the stamp counts this run only if
# it changed. Prints the end of the notice that says so.
unstamp() {
    case $stamped in
    yes) ;;
    maybe) [ "$(stamp_text)" != "$stamp_before" ] || return 0 ;;
    *) return 0 ;;
    esac
    stamped=no
    if rm -f -- "$stamp"; then
        # Its removal on disk, or a power cut could bring it back and the
        # night pass for done.
        flush "$stamp_dir" || :
        printf '\nnews-maintenance: %s removed: the next run inside the window tries again' "$stamp"
    fi
}

# The stamp's text. Reading anything but a regular file could wait for good
# (a FIFO) while this run holds its lock.
stamp_text() {
    [ ! -f "$stamp" ] || cat -- "$stamp" 2>/dev/null
}

lines_of() {
    if [ -f "$1" ]; then
        tr -cd '\n' <"$1" | wc -c | tr -d ' '
    else
        echo 0
    fi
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

# A path for a tool or a command: one beginning with "-" would be read as
# an option.
not_an_option() {
    case $1 in
    -*) printf './%s' "$1" ;;
    *) printf '%s' "$1" ;;
    esac
}

# The free space of the news directory's file system, for the notice of a
# failed write.
free_space() {
    kb=$(free_kb "${1:-$news}")
    [ -z "$kb" ] || printf ' (%s KB free on the file system of %s)' "$kb" "${1:-$news}"
}

# The KB free to this user on the file system of $1, or nothing.
free_kb() {
    df -Pk -- "$1" 2>/dev/null | awk 'NR == 2 && $4 ~ /^[0-9]+$/ { print $4 }'
}

# Why the spool cannot be read, in the words an admin needs.
spool_problem() {
    user=$(id -un 2>/dev/null || id -u)
    if [ ! -e "$spool" ] && [ ! -L "$spool" ]; then
        printf 'the spool directory %s does not exist (a mistyped SPOOL_DIR, or its disk not mounted?)' "$spool"
    elif [ ! -d "$spool" ]; then
        printf 'the spool directory %s is not a directory' "$spool"
    elif [ ! -r "$spool" ]; then
        printf 'the spool directory %s cannot be read by the user %s (chmod, or run the job as its owner)' "$spool" "$user"
    elif [ ! -x "$spool" ]; then
        printf 'the spool directory %s cannot be searched by the user %s (chmod +x)' "$spool" "$user"
    else
        printf 'for the reason above'
    fi
}

# Where SHRINK_PERCENT and the like are set, for messages.
in_config() {
    if [ "$config_read" = yes ]; then
        printf ' in %s' "$config"
    else
        printf ' in the configuration file'
    fi
}

# The checksum command: busybox may have md5sum alone.
checksum() {
    if command -v cksum >/dev/null 2>&1; then
        cksum
    else
        md5sum
    fi
}

# What the history is on disk: its device, inode, size and checksum, or
# "none". A modification time may keep its second across a rewrite.
fingerprint() {
    if [ ! -e "$history" ] && [ ! -L "$history" ]; then
        echo none
    elif [ -f "$history" ] && [ ! -L "$history" ]; then
        printf '%s %s\n' "$(stat -c '%d %i %s' -- "$history" 2>/dev/null)" "$(checksum <"$history" 2>/dev/null)"
    else
        echo other
    fi
}

# Flushes files or directories to disk. Where sync takes no file (an old
# busybox), found out once by trying, there is nothing to do. Sets
# flush_error to the failure's text.
flush() {
    flush_error=
    [ "$sync_files" != no ] || return 0
    if flush_error=$(sync -- "$@" 2>&1); then
        sync_files=yes
        return 0
    fi
    if [ "$sync_files" = unknown ]; then
        if ! sync -- "$rebuild_out" >/dev/null 2>&1; then
            sync_files=no
            flush_error=
            return 0
        fi
        sync_files=yes
    fi
    [ -n "$flush_error" ] || flush_error="sync -- $* failed"
    return 1
}

# A flush that failed where sync works: told, status 1; the marker, where
# there is one, stays.
flush_failed() {
    tell "flush $1" "$(notice_text "$flush_error" "cannot flush $1 to disk$(free_space): $2")"
}

read_configuration() {
    # Opening a FIFO would wait for a writer; a directory opens but reads
    # nothing.
    if [ -e "$config" ] && [ ! -f "$config" ]; then
        misconfigured "the configuration file $config is not a regular file"
    fi
    if ! { command exec 3<"$config"; } 2>/dev/null; then
        misconfigured "cannot read the configuration file $config"
    fi
    # The file opened above, not whatever the name means now.
    meta=$(stat -L -c '%u %a' -- /proc/self/fd/0 <&3 2>/dev/null) ||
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
    cr=$(printf '\r')
    while IFS= read -r line <&3 || [ -n "$line" ]; do
        n=$((n + 1))
        # A file last saved on DOS ends its lines in CR LF.
        line=${line%"$cr"}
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

# A stamp written while the clock was years ahead keeps duecheck saying "not
# due" until the clock catches up. A stamp later than the present by more
# than the interval can only be such a one: it goes, and the run says so.
drop_stamp_from_the_future() {
    [ -f "$stamp" ] || return 0
    written=$(sed -n '1{s/\r//g;s/^[[:space:]]*//;s/[[:space:]]*$//;p;}' -- "$stamp" 2>/dev/null)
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

# What a history.lck that is no regular file is, for its notice.
kind_of_lock() {
    if [ -L "$lock" ]; then
        echo "a symbolic link"
    elif [ -d "$lock" ]; then
        echo "a directory"
    elif [ -p "$lock" ]; then
        echo "a FIFO"
    else
        echo "no regular file"
    fi
}

# Whether a process holds the kernel lock of history.lck, as a running
# rebuild does. Sets lock_state: held; free; gone (the rebuild ended and
# deleted it meanwhile); unreadable (not open to this user, as the lock of
# a rebuild run by hand as root); or failed, with the status of flock in
# flock_status, when it cannot tell (a file system that keeps no such
# locks). The file is opened for reading only: flock(1) given the name
# would create it, and a lock made here would stop the next rebuild. A
# shared lock, which conflicts with the rebuild's exclusive one, needs no
# more than that, on NFS too. Only a regular file is opened: a FIFO would
# wait for a writer.
lock_holder() {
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

# The processes that hold a lock on history.lck, from /proc/locks, which
# names a file by its device (major:minor in hex) and inode.
lock_pids() {
    [ -r /proc/locks ] || return 0
    # shellcheck disable=SC2046
    set -- $(stat -c '%d %i' -- "$lock" 2>/dev/null)
    [ $# -eq 2 ] || return 0
    file=$(printf '%02x:%02x:%s' $((($1 >> 8) & 4095)) $((($1 & 255) | (($1 >> 12) & 1048320))) "$2")
    awk -v file="$file" '$2 == "FLOCK" && $6 == file { printf "%s%s", sep, $5; sep = ", " }' /proc/locks 2>/dev/null
}

# A held history.lck older than STUCK_HOURS: a rebuild that may hang on a
# disk, told once a night, never swept.
stuck_lock() {
    changed=$(stat -c %Y -- "$lock" 2>/dev/null) || return 1
    age=$(($(date +%s) - changed))
    [ "$age" -ge $((stuck_hours * 3600)) ] && [ "$stuck_hours" -gt 0 ] || return 1
    pids=$(lock_pids)
    tell "stuck $lock" "$(notice_text "" "$lock has been held for $((age / 3600)) hours $((age % 3600 / 60)) minutes${pids:+, by process $pids}: a rebuild that may be stuck (a hung disk?), longer than STUCK_HOURS=$stuck_hours; it is never swept: see what that process waits for, and end it (kill) if it is stuck")"
}

# A maintenance.lock held past STUCK_HOURS by the run that wrote its
# record: told once a night, status 1, never broken.
stuck_run() {
    [ "$stuck_hours" -gt 0 ] && [ -f "$mutex" ] || return 1
    record=$(sed -n '1{s/^\([0-9]*\) \([0-9]*\)$/\1 \2/p;}' -- "$mutex" 2>/dev/null)
    # shellcheck disable=SC2086
    set -- $record
    [ $# -eq 2 ] || return 1
    taken=$(decimal "$1")
    run_pid=$(decimal "$2")
    age=$(($(date +%s) - taken))
    [ "$age" -ge $((stuck_hours * 3600)) ] || return 1
    tell "stuck $mutex" "$(notice_text "" "$mutex has been held for $((age / 3600)) hours $((age % 3600 / 60)) minutes, since $(date_of "$taken"), by the run of this job in process $run_pid: a run that may be stuck (stopped, or a hung disk?), longer than STUCK_HOURS=$stuck_hours; no later run does anything until it ends, and the lock is never broken: see what that process waits for, and end it (kill) if it is stuck")"
}

# Opens history.lck on descriptor 6 and takes its kernel lock. Holding it,
# the name can be tested and removed without a window: no rebuild makes a
# lock of its own while the name stands, and no sweep deletes a held one.
hold_lock() {
    [ -f "$lock" ] && [ ! -L "$lock" ] || return 1
    { command exec 6<"$lock"; } 2>/dev/null || return 1
    if ! flock -n 6; then
        exec 6<&-
        return 1
    fi
}

# Removes history.lck if its name is still the file held on descriptor 6,
# then lets it go.
remove_held_lock() {
    held_id=$(stat -L -c '%d %i' -- /proc/self/fd/0 <&6 2>/dev/null)
    named_id=$(stat -c '%d %i' -- "$lock" 2>/dev/null)
    removed=1
    if [ -n "$held_id" ] && [ "$held_id" = "$named_id" ]; then
        rm -f -- "$lock" && removed=0
    fi
    exec 6<&-
    return $removed
}

# Makes history.lck and holds it on descriptor 6, as the tools do: created
# afresh in this shell (never through a link), mode 600, then locked. Fails
# when it is there already. The name is looked at first: with -C a shell
# still opens a FIFO that stands there, and waits for a reader. holding
# says what this run has of it: no, made (open, not locked), yes.
make_lock() {
    [ ! -e "$lock" ] && [ ! -L "$lock" ] || return 1
    mask=$(umask)
    umask 077
    set -C
    { command exec 6>"$lock"; } 2>/dev/null
    made=$?
    set +C
    umask "$mask"
    [ "$made" -eq 0 ] || return 1
    holding=made
    # What was opened, not what the name means now.
    if [ ! -f /proc/self/fd/6 ]; then
        exec 6>&-
        holding=no
        return 1
    fi
    flock -n 6
    case $? in
    0)
        holding=yes
        return 0
        ;;
    1)
        # Another process holds the file made here: it is no more ours.
        exec 6>&-
        ;;
    *) remove_held_lock ;;
    esac
    holding=no
    return 1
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
            if [ "$status" -eq 0 ]; then
                out=$(cat -- "$rebuild_out" 2>/dev/null)
                rebuild_ended 0
                complain "cut short by SIG$1 after the rebuild"
                exit $((128 + $2))
            fi
            set_marker failed
            complain "the rebuild was cut short by SIG$1: $history is incomplete$(previous_history)$(sweep_own_lock)$(unstamp)"
        else
            unmark
            complain "cut short by SIG$1 before the rebuild: $history is as it was$(unstamp)"
        fi
        ;;
    copyback)
        # The lock this run made goes, the same open file, and the history
        # is no whole one.
        [ "$holding" = no ] || remove_held_lock
        holding=no
        set_marker failed
        complain "cut short by SIG$1 while $history_old was being copied back into $history: $history is incomplete, and $history_old is kept$(unstamp)"
        ;;
    copy)
        rm -f -- "$history_old_new"
        complain "cut short by SIG$1 before the rebuild: $history is as it was$(unstamp)"
        ;;
    done)
        # The status of artindex is known, its handling maybe not done: a
        # whole history is judged, so that history.old moves on the next
        # night.
        if [ "$status" -eq 0 ] && [ "$judging" = no ]; then
            out=$(cat -- "$rebuild_out" 2>/dev/null)
            rebuild_ended 0
        fi
        if [ "$status" -ne 0 ]; then
            complain "cut short by SIG$1 after the rebuild failed with status $status: $history is incomplete$(previous_history)$(unstamp)"
        else
            complain "cut short by SIG$1 after the rebuild"
        fi
        ;;
    *)
        unmark
        complain "cut short by SIG$1 before the rebuild: $history is as it was$(unstamp)"
        ;;
    esac
    exit $((128 + $2))
}

# The lock of the rebuild that this script stopped, and saw end, is deleted
# here, so that the next run does not tell of it a second time. Prints the
# end of the message that says so.
sweep_own_lock() {
    hold_lock || return 0
    remove_held_lock && printf '; %s removed' "$lock"
}

# The marker's text tells the next run what the history is (see the table
# above). Written aside and renamed, its directory flushed: never absent on
# the way, never written through a link.
# Status 1 when it cannot be written; 2 when it cannot be flushed, which is
# told unless $2 is "quiet" (the caller tells it).
set_marker() {
    if ! { rm -f -- "$unfinished.new" &&
        (set -C && printf '%s\n' "$1" >"$unfinished.new") 2>/dev/null; }; then
        rm -f -- "$unfinished.new"
        return 1
    fi
    # Its text on disk before its name: else a power cut could leave the
    # name of an empty file.
    if ! flush "$unfinished.new"; then
        rm -f -- "$unfinished.new"
        [ "$2" = quiet ] || flush_failed "$unfinished.new" "$unfinished, which says what $history is, was not updated"
        return 2
    fi
    if ! mv -f -- "$unfinished.new" "$unfinished"; then
        rm -f -- "$unfinished.new"
        return 1
    fi
    if ! flush "$news"; then
        [ "$2" = quiet ] || flush_failed "$news" "$unfinished, which says that $history is not whole, may be lost in a power cut"
        return 2
    fi
}

marker_text() {
    [ ! -f "$unfinished" ] || [ -L "$unfinished" ] || sed -n 1p -- "$unfinished" 2>/dev/null
}

# The history is as it was: the marker goes unless it was there before,
# and then says again what it said (a rebuild under way is over).
unmark() {
    # A marker this run did not write (one a power cut left) stays as it is.
    [ "$marked" = yes ] || return 0
    if [ "$whole_before" = yes ]; then
        rm -f -- "$unfinished"
    elif [ "$(marker_text)" = rebuilding ]; then
        set_marker "$marker_before"
    fi
}

# The history is whole: once it is on disk, the marker goes, durably. A
# history that cannot be flushed keeps the marker, and the run is retried.
unmark_whole() {
    if ! flush "$history"; then
        history_error=$flush_error
        set_marker failed quiet
        tell "flush $history" "$(notice_text "$history_error" "cannot flush $history to disk$(free_space): it may not survive a power cut, so $unfinished stays and $history_old is kept")$(unstamp)"
        return 0
    fi
    rm -f -- "$unfinished" || return 0
    flush "$news" || flush_failed "$news" "the removal of $unfinished may be lost in a power cut, and the next night then keep $history_old as it is"
}

# The end of a message about the history that a failed rebuild left.
previous_history() {
    if [ "$kept_old" = yes ]; then
        printf '; %s holds the previous one' "$history_old"
    fi
}

# Why artindex ended with status $1, not 0, told from its messages ($out)
# and from the history on disk, in failure.
failure_of() {
    untouched=no
    if [ "$fingerprint_before" = "$(fingerprint)" ]; then
        untouched=yes
        left="$history is untouched"
    else
        left="$history is incomplete$(previous_history)"
    fi
    case $1 in
    1)
        failure="artindex $spool $news: $lock is held, by a rebuild still running or one that unjammer could not clear; $left"
        return
        ;;
    esac
    case $out in
    *"Could not open spool directory"*)
        failure="artindex $spool $news: the history was not rebuilt: $(spool_problem): $left"
        ;;
    *"Could not open history file"*)
        failure="artindex $spool $news: the history was not rebuilt, for the reason above: $left"
        # The likeliest cause of a history this user cannot write: a run
        # by hand as root made it.
        if [ -f "$history" ] && [ ! -L "$history" ] && [ ! -w "$history" ]; then
            if [ -O "$history" ]; then
                failure="$failure; it cannot be written: give its owner leave to write it (chmod u+w) or remove it"
            else
                failure="$failure; it cannot be written (owned by root after a run by hand?): give it to the user the job runs as (chown) or remove it"
            fi
        fi
        ;;
    *"Could not write history file"*)
        failure="artindex $spool $news failed with status $1$(free_space): $left"
        ;;
    *)
        if [ "$1" -gt 128 ]; then
            failure="artindex $spool $news was ended by signal $(($1 - 128)): $left"
        else
            failure="artindex $spool $news failed with status $1: $left"
        fi
        ;;
    esac
}

# Whether $1 lines are fewer than history.old's $2 by more than
# SHRINK_PERCENT.
shrunk() {
    [ $(($1 * 100)) -lt $(($2 * (100 - shrink_percent))) ]
}

# Copies history.old back into the history in place (its inode, owner,
# mode and links kept), holding history.lck as a rebuild would, and leaves
# the marker $1: "restored" (the history is whole, and history.old is not
# made afresh from it) or "failed" (retried inside the window). Sets
# put_back to what was done, for the notice. A copy-back that fails is
# retried inside the window: the caller removes the stamp.
copy_back() {
    phase=copyback
    if ! make_lock; then
        phase=done
        set_marker failed
        put_back="$history_old could not be copied back: $lock could not be made (a rebuild started since?); $history stays as it is, and the next run inside the window tries again"
        return 1
    fi
    holding=yes
    if [ -f "$history" ] && [ ! -L "$history" ] && copy_error=$(cat -- "$history_old" 2>&1 >"$history"); then
        if flush "$history"; then
            remove_held_lock
            holding=no
            set_marker "$1"
            phase=done
            put_back="$history_old copied back into $history"
            return 0
        fi
        copy_error=$flush_error
    fi
    remove_held_lock
    holding=no
    set_marker failed
    phase=done
    put_back="$history_old could not be copied back into $history${copy_error:+ ($copy_error)}$(free_space); $history_old is kept, and the next run inside the window tries again"
    return 1
}

# What artindex left, told from its status and messages ($out), and the
# history on disk.
rebuild_ended() {
    judging=yes
    if [ "$1" -ne 0 ]; then
        failure_of "$1"
        # The stamp goes, so the run is retried: the marker says the history
        # is not whole, and no more. An emptied or shrunk history is put
        # back meanwhile.
        # A rebuild that a signal ended (the OOM killer) left its lock,
        # whether or not it had begun the history: the same incident, not a
        # second notice at the next run.
        swept_note=
        [ "$1" -le 128 ] || swept_note=$(sweep_own_lock)
        if [ "$untouched" = yes ]; then
            unmark
            marker_status=$?
            failure="$failure$swept_note"
        else
            if [ "$kept_old" = yes ] && shrunk "$(lines_of "$history")" "$(lines_of "$history_old")"; then
                left_lines=$(lines_of "$history")
                copy_back failed
                marker_status=0
                failure="${failure%"$left"}$history was left with $left_lines lines, where $history_old holds $(lines_of "$history_old"): $put_back"
            else
                set_marker failed
                marker_status=$?
            fi
            failure="$failure$swept_note"
        fi
        [ "$marker_status" -ne 1 ] || failure="$failure; $unfinished could not be updated"
        tell "rebuild $history" "$(notice_text "$out" "$failure")$(unstamp)"
        return
    fi
    lines=$(lines_of "$history")
    old_lines=0
    [ "$kept_old" = no ] || old_lines=$(lines_of "$history_old")
    say "artindex $spool $news: history rebuilt, $lines lines"
    passed=$(printf '%s\n' "$out" | grep -e "^ARTINDEX: Could not open '" -e "^ARTINDEX: Could not read '")
    undeleted=$(printf '%s\n' "$out" | grep -e "^ARTINDEX: Could not delete lock file '")
    others=$(printf '%s\n' "$out" | grep -v -e "^ARTINDEX: Could not open '" -e "^ARTINDEX: Could not read '" \
        -e "^ARTINDEX: Could not delete lock file '" -e '^$')
    if [ -n "$undeleted" ]; then
        # The history is whole; the lock the next run finds is this one,
        # known by its device and inode: another in its place is left by a
        # rebuild cut short since.
        undeleted_id=$(stat -c '%d:%i' -- "$lock" 2>/dev/null)
        tell "undeleted $lock${undeleted_id:+ $undeleted_id}" "$(notice_text "$undeleted" "artindex rebuilt $history whole but could not delete its lock $lock: the next run sweeps it; if it stays, remove it by hand (rm -- $lock) when no rebuild runs")"
    fi
    if [ "$lines" -eq 0 ] && [ "$old_lines" -eq 0 ]; then
        # Nothing before, nothing now: a wrong SPOOL_DIR more likely than
        # an empty spool.
        unmark_whole
        tell "empty $spool" "$(notice_text "$passed${passed:+${others:+
}}$others" "artindex found no article in $spool: $history is empty (a wrong SPOOL_DIR, or the spool's disk not mounted?)")"
        return
    fi
    if [ "$kept_old" = yes ] && shrunk "$lines" "$old_lines"; then
        if [ "$lines" -eq 0 ]; then
            what="$spool held no articles: $history was empty, where $history_old holds $old_lines lines (is the spool mounted?)"
        else
            what="$history shrank from $old_lines lines ($history_old) to $lines, by more than SHRINK_PERCENT=$shrink_percent% (a subtree of the spool not mounted?)"
        fi
        # Restored, history.old is not made afresh from the history it
        # holds: a history.old removed stays removed, and the next rebuild
        # is accepted.
        if copy_back restored; then
            what="$what: $put_back; if the spool really shrank, remove $history_old or raise SHRINK_PERCENT$(in_config)"
        else
            what="$what: $put_back$(unstamp)"
        fi
        [ -z "$outside" ] || what="$what; $history had shrunk so before this run too"
        outside=
        tell "shrunk $history" "$(notice_text "$passed${passed:+${others:+
}}$others" "$what")"
        return
    fi
    if [ -n "$passed$others" ]; then
        # Articles and directories that could not be opened or read are
        # missing from it: history.old is not replaced by it the next night
        # (the marker stays), and the stamp stays for a try the next night.
        set_marker partial
        tell "passed $history" "$(notice_text "$passed${passed:+${others:+
}}$others" "artindex passed over the articles and directories above: $history lacks them, and $history_old is kept until a rebuild is whole")"
        return
    fi
    # Only now: a signal before this line finds the marker still there.
    unmark_whole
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

# For messages: the command line as the shell would read it back.
command_line=
for word; do
    command_line="$command_line${command_line:+ }'$(printf '%s' "$word" | sed "s/'/'\\\\''/g")'"
done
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
# A bad value is named where it was given: the option, or the file.
case $interval in
'' | *[!0-9]*)
    [ -n "$opt_interval" ] || misconfigured "INTERVAL '$interval' in $config bad: give it in digits, as in INTERVAL=20"
    misconfigured "interval '$interval' bad: give it in digits, as in -i 20"
    ;;
esac
case $units in
[dDhHmMsS]*) ;;
*)
    [ -n "$opt_units" ] || misconfigured "UNITS '$units' in $config bad: give days, hours, minutes or seconds"
    misconfigured "units '$units' bad: give days, hours, minutes or seconds"
    ;;
esac
case $shrink_percent in
'' | *[!0-9]* | ????*) misconfigured "SHRINK_PERCENT '$shrink_percent' bad: give a percentage in digits, as in SHRINK_PERCENT=10" ;;
esac
case $stuck_hours in
'' | *[!0-9]* | ?????*) misconfigured "STUCK_HOURS '$stuck_hours' bad: give hours in digits, as in STUCK_HOURS=2" ;;
esac
shrink_percent=$(decimal "$shrink_percent")
stuck_hours=$(decimal "$stuck_hours")
[ "$shrink_percent" -le 100 ] || misconfigured "SHRINK_PERCENT '$shrink_percent' bad: give a percentage from 0 to 100"
# The tools and the commands never take a path for an option.
spool=$(not_an_option "$spool")
news=$(not_an_option "$news")
[ -n "$stamp" ] || stamp=$news/maintenance.stamp
stamp=$(not_an_option "$stamp")
case $stamp in
*/*)
    stamp_dir=${stamp%/*}
    [ -n "$stamp_dir" ] || stamp_dir=/
    ;;
*) stamp_dir=. ;;
esac
# Checked before the window: a wrong setting is told at every run.
if [ ! -e "$news" ] && [ ! -L "$news" ]; then
    misconfigured "the news directory $news does not exist: make it for the user the job runs as (install -d -o $(id -un) -- $news)"
elif [ ! -d "$news" ]; then
    misconfigured "the news directory $news is not a directory"
elif [ ! -w "$news" ]; then
    misconfigured "the news directory $news is not writable by $(id -un), the user the job runs as: give it to that user (chown)"
fi
# Root would leave files there that their owner cannot change (a stamp, a
# lock, a history): every later run of the job as that user would fail.
if [ "$(id -u)" -eq 0 ]; then
    owner=$(stat -c %U -- "$news" 2>/dev/null) || owner=
    owner_id=$(stat -c %u -- "$news" 2>/dev/null) ||
        misconfigured "cannot tell who owns the news directory $news (stat failed): the job runs as root only in a directory root owns"
    if [ "$owner_id" -ne 0 ]; then
        [ -n "$owner" ] && [ "$owner" != UNKNOWN ] || owner=$owner_id
        misconfigured "the news directory $news belongs to $owner, not root: run the job as that user, as in runuser -u $owner -- $0 $command_line"
    fi
fi
# The window, asked before anything is written: one that hourgate cannot
# read is a setting like the others.
window_out=$(hourgate "$window")
window_status=$?
case $window_status in
0 | 1) ;;
*)
    relay "$window_out"
    misconfigured "hourgate $window failed with status $window_status: give the window as HH:MM-HH:MM (WINDOW, or -w), as in -w 02:00-05:00"
    ;;
esac

history=$news/history
history_old=$news/history.old
# The copy that becomes history.old once whole.
history_old_new=$news/history.old.new
lock=$news/history.lck
# Made before a rebuild, removed when one succeeds: the history is not
# whole, and no previous history to keep. What it holds is in the table
# above.
unfinished=$news/history.unfinished
# This script's own lock. Its name must not end in .lck, or unjammer would
# sweep it along with the locks of rebuilds cut short.
mutex=$news/maintenance.lock
# The faults told, each with its night.
told=$news/maintenance.told

# The state that the traps read. stamped: no (this run has not stamped),
# maybe (duecheck is asked; the stamp is this run's if it changed), yes.
phase=gate
stamped=no
stamp_before=
kept_old=no
# Whether the history was whole before this run's rebuild: unknown, so no,
# until the news directory has been looked at.
whole_before=no
marker_before=failed
rebuild_out=
fingerprint_before=none
sync_files=unknown
judging=no
marked=no
holding=no
problems=0
run_keys=
silenced_keys=
passed_keys=
night=$(night_of)
told_before=
if [ -f "$told" ] && [ ! -L "$told" ]; then
    told_before=$(cat -- "$told" 2>/dev/null)
fi
exec 9>&2
trap '[ -z "$rebuild_out" ] || rm -f -- "$rebuild_out"' EXIT
trap 'cut_short INT 2' INT
trap 'cut_short TERM 15' TERM
trap 'cut_short HUP 1' HUP

# 0. One run at a time over a news directory. Every tool started from here
# inherits the lock's descriptor, so a rebuild that outlives a killed script
# still holds it. The file stays: deleting it would let two runs lock two
# different files.
if ! command -v flock >/dev/null 2>&1; then
    give_up "flock" "" "flock not found in PATH (it comes with util-linux): cannot run without it"
fi
# Opened through a link, it would be made wherever the link points.
if [ -L "$mutex" ]; then
    give_up "mutex $mutex" "" "$mutex is a symbolic link: refusing to open it"
fi
# Opened to write at its start, not to truncate: the record of who holds
# it is written over in place.
if ! { command exec 7<>"$mutex"; } 2>/dev/null; then
    give_up "mutex $mutex" "" "cannot open $mutex (owned by root after a run by hand?): give it to the user the job runs as (chown) or remove it"
fi
flock -n 7
status=$?
case $status in
0)
    passed flock "mutex $mutex" "stuck $mutex"
    # When and by whom it was taken, of a fixed width, for a later run that
    # finds it held for too long (a run stopped, or hung on a disk).
    printf '%012d %010d\n' "$(date +%s)" "$$" >&7 2>/dev/null
    ;;
1)
    if ! stuck_run; then
        say "$mutex is held: another run is at work on $news, nothing to do"
        exit 0
    fi
    finish no
    ;;
*) give_up "mutex $mutex" "" "flock -n on $mutex failed with status $status" ;;
esac

# 1. The window. hourgate answered 1 inside it, 0 outside. Outside, a lock
# left behind waits silently for the next run inside.
case $window_status in
1) say "hourgate $window: inside the window" ;;
*)
    say "hourgate $window: outside the window, nothing to do"
    finish no
    ;;
esac

# 2. A rebuild started by hand holds the kernel lock of history.lck: leave
# it alone. A history.lck that nobody holds was left by a rebuild cut short,
# and the history lacks what that rebuild did not reach: the job is due,
# whatever the stamp says. One that this user cannot open may be live. A
# history.lck that artindex reported it could not delete is the same
# incident, told already: swept, and no more.
left_lock=no
kept_locks=
if [ -e "$lock" ] || [ -L "$lock" ]; then
    if [ ! -f "$lock" ] || [ -L "$lock" ]; then
        # No rebuild makes one, and no sweep deletes one.
        give_up "odd $lock" "" "$lock is $(kind_of_lock), not a lock that a rebuild makes: no rebuild can run until it is gone; remove it by hand (rm -r -- $lock)"
    fi
    lock_holder
    case $lock_state in
    held)
        passed "odd $lock" "unreadable $lock" "untestable $lock"
        if ! stuck_lock; then
            passed "stuck $lock"
            say "$lock is held: a rebuild is running, nothing to do"
        fi
        finish no
        ;;
    free)
        left_lock=yes
        found_id=$(stat -c '%d:%i' -- "$lock" 2>/dev/null)
        if [ -n "$found_id" ] && [ -n "$told_before" ] &&
            printf '%s\n' "$told_before" | cut -d ' ' -f 2- | grep -qxF -e "undeleted $lock $found_id"; then
            left_lock=known
        fi
        ;;
    gone) ;;
    unreadable) give_up "unreadable $lock" "" "cannot open $lock: cannot tell whether a rebuild holds it (owned by another user?), so the lock stays: its owner or root removes it (rm -- $lock) once no rebuild holds it" ;;
    *) give_up "untestable $lock" "" "flock -n -s on $lock failed with status $flock_status: cannot tell a running rebuild from one cut short, so the lock stays" ;;
    esac
fi
[ "$left_lock" = known ] || passed "odd $lock" "unreadable $lock" "untestable $lock" "stuck $lock"
# A marker that still says "rebuilding": the job itself was cut short (a
# power cut, a kill) around a rebuild, which may not be whole. One that is
# empty or holds what this job never writes was cut short as it was
# written; one that says "failed" was told already. All are due now; only
# "partial" and "restored" are kept on purpose, waiting for the interval.
cut_marker=no
if [ "$left_lock" = no ] && [ -f "$unfinished" ] && [ ! -L "$unfinished" ]; then
    case $(marker_text) in
    partial | restored) ;;
    failed) cut_marker=failed ;;
    rebuilding) cut_marker=yes ;;
    *) cut_marker=garbled ;;
    esac
fi
if [ "$left_lock" = yes ] || [ "$cut_marker" != no ]; then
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
[ "$status" -gt 1 ] || passed "duecheck $stamp"
case $status in
1)
    stamped=yes
    say "duecheck $stamp $interval $units: due"
    [ -n "$out" ] || passed "stamp $stamp"
    if [ -n "$out" ]; then
        # Due all the same, but without a stamp every run will rebuild.
        stamped=no
        # A full disk is no owner's fault: the likeliest cause is said.
        stamp_kb=$(free_kb "$stamp_dir")
        if [ -n "$stamp_kb" ] && [ "$stamp_kb" -lt 4 ]; then
            tell "stamp $stamp" "$(notice_text "$out" "$stamp cannot be written$(free_space "$stamp_dir"): the file system is full: make room on it; until then every run inside the window rebuilds")"
        else
            tell "stamp $stamp" "$(notice_text "$out" "$stamp cannot be written$(free_space "$stamp_dir") (owned by root after a run by hand?): give it to the user the job runs as (chown) or remove it; until then every run inside the window rebuilds")"
        fi
    fi
    ;;
0)
    stamped=no
    last=$(stamp_text | sed -n 2p | tr -d '\r')
    say "duecheck $stamp $interval $units: not due${last:+ (last due $last)}, nothing to do"
    finish no
    ;;
*)
    stamped=no
    give_up "duecheck $stamp" "$out" "duecheck $stamp $interval $units failed with status $status"
    ;;
esac

# The messages of the tools from here on, in a file of their own.
if ! rebuild_out=$(mktemp 2>/dev/null); then
    give_up "tmp" "" "cannot make a temporary file for the messages of artindex (is TMPDIR writable?)"
fi

# 4. The sweep. unjammer deletes held locks as well, which is why it runs
# only here, with the lock found free and this script's own lock held. A
# lock it cannot test (another user's) it keeps, and the job names.
phase=sweep
if [ "$left_lock" != no ]; then
    if [ "$left_lock" = yes ]; then
        complain "$lock was left by a rebuild cut short: $history may be incomplete; sweeping $news and rebuilding it now"
        problems=1
    fi
    out=$(unjammer -v "$news")
    status=$?
    case $status in
    0)
        swept=$(printf '%s\n' "$out" | grep -v -e ': cannot test it$' -e '^$')
        [ -z "$swept" ] || printf '%s\n' "$swept"
        kept_locks=$(printf '%s\n' "$out" | grep -e ': cannot test it$')
        ;;
    *) give_up "unjammer $news" "$out" "unjammer -v $news failed with status $status" ;;
    esac
elif [ "$cut_marker" = yes ]; then
    complain "$unfinished says a rebuild was under way when the job was cut short (a power cut, a kill): $history may be incomplete; rebuilding it now"
    problems=1
elif [ "$cut_marker" = garbled ]; then
    complain "$unfinished holds '$(marker_text)', which this job never writes (a power cut as it was written?): $history may be incomplete; rebuilding it now"
    problems=1
else
    say "no $lock: nothing to sweep"
fi
# Read in this shell, not a pipeline's: the faults it tells are this run's.
if [ -n "$kept_locks" ]; then
    while IFS= read -r kept; do
        path=${kept#*\'}
        path=${path%\'*}
        tell "kept $path" "$(notice_text "$kept" "$path is a lock that the user the job runs as cannot open, so it cannot be told from a live one and stays: its owner or root removes it (rm -- $path) once no rebuild holds it")"
    done <<EOT
$kept_locks
EOT
fi

# 5. The previous history, kept whole: after a rebuild cut short or failed
# the history is not whole, and the history.old from before it is kept
# instead. The copy is made under another name, created afresh, flushed and
# renamed over history.old once whole, and the directory flushed: a failed
# copy keeps the previous one, a power cut leaves one or the other, and a
# link put in place of either name is never written through.
case $(marker_text) in
partial) marker_before=partial ;;
restored) marker_before=restored ;;
esac
[ "$left_lock" = yes ] || [ -e "$unfinished" ] || [ -L "$unfinished" ] || whole_before=yes
# A history that shrank past the limit from history.old outside this job
# (a rebuild by hand, a subtree not mounted) is no whole one either.
outside=
if [ -f "$history" ] && [ "$whole_before" = yes ] && [ -f "$history_old" ] &&
    shrunk "$(lines_of "$history")" "$(lines_of "$history_old")"; then
    outside="$history holds $(lines_of "$history") lines and $history_old $(lines_of "$history_old"): $history shrank by more than SHRINK_PERCENT=$shrink_percent% since this job last ran (a rebuild by hand while a subtree of the spool was not mounted?), so $history_old is kept, not replaced by it; if the spool really shrank, remove $history_old or raise SHRINK_PERCENT$(in_config)"
fi
[ -n "$outside" ] || passed "outside $history"
if [ -f "$history" ] && [ "$whole_before" = yes ] && [ -z "$outside" ]; then
    phase=copy
    if ! out=$(rm -f -- "$history_old_new" && (set -C && cat -- "$history" >"$history_old_new") 2>&1); then
        rm -f -- "$history_old_new"
        # cat names the file it read in the error of a write: the reason
        # alone, here with the file written.
        give_up "copy $history_old" "" "cannot copy $history to $history_old: writing $history_old_new in $news failed${out:+ (${out##*: })}$(free_space): the history was not rebuilt and is as it was, and so is $history_old"
    fi
    if ! flush "$history_old_new"; then
        rm -f -- "$history_old_new"
        give_up "flush $history_old_new" "$flush_error" "cannot flush $history_old_new to disk$(free_space): the history was not rebuilt and is as it was, and so is $history_old"
    fi
    if ! out=$(mv -f -- "$history_old_new" "$history_old" 2>&1); then
        rm -f -- "$history_old_new"
        give_up "copy $history_old" "$out" "cannot rename $history_old_new to $history_old in $news: the history was not rebuilt and is as it was, and so is $history_old"
    fi
    if ! flush "$news"; then
        give_up "flush $news" "$flush_error" "cannot flush $news to disk$(free_space): $history_old may be lost in a power cut; the history was not rebuilt and is as it was"
    fi
fi
[ ! -f "$history_old" ] || kept_old=yes

# 6. The rebuild, its messages kept in a file until it ends. The marker
# stands, on disk, before it starts, until the history is known whole.
phase=sweep
fingerprint_before=$(fingerprint)
marked=yes
set_marker rebuilding quiet
case $? in
0) ;;
1) give_up "marker $unfinished" "" "cannot make $unfinished$(free_space): the history was not rebuilt and is as it was" ;;
*)
    # Without the marker on disk a power cut in the rebuild would pass for
    # a whole history: no rebuild, and the marker says no more than that.
    marker_error=$flush_error
    set_marker "$marker_before" quiet
    give_up "flush $news" "$marker_error" "cannot flush $news to disk$(free_space): no rebuild until $unfinished can be kept on disk; the history was not rebuilt and is as it was"
    ;;
esac
phase=rebuild
# The shell's own word on a killed child ("Killed") is no notice of ours:
# bash gives it on its standard error as soon as it finds the child gone,
# which may be before the wait, so the whole step sends it away; artindex
# keeps the script's own (9), as the trap takes it back.
{
    artindex "$spool" "$news" >"$rebuild_out" 2>&9 9>&- &
    wait "$!"
} 2>/dev/null
status=$?
phase=done
out=$(cat -- "$rebuild_out")
rebuild_ended "$status"
[ -z "$outside" ] || tell "outside $history" "$(notice_text "" "$outside")"
finish yes
