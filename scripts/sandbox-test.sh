#!/bin/sh
# Runs the tests of the maintenance script (tests/script) under the limits
# that spool-tools.service puts on the job, as far as unshare and setpriv
# can make them where systemd does not run:
#   ProtectSystem=strict   every mount read-only, but a /tmp and /var/tmp
#   PrivateTmp=yes         of their own and the build tree (where ctest
#                          keeps its records; the tests' news directories
#                          lie in TMPDIR);
#   ProtectProc=invisible  a /proc that shows no other user's processes,
#                          /proc/locks and /proc/self/fd still readable;
#   PrivateNetwork=yes     a network namespace with nothing but lo;
#   NoNewPrivileges=yes    setpriv --no-new-privs.
# It first checks that each limit holds, then runs the tests inside them.
# Needs root (directly or through sudo) for the namespaces and mounts.
#
#   sh scripts/sandbox-test.sh [BUILDDIR]   a tree built with the tests (build)
set -eu
cd "$(dirname "$0")/.."
if [ $# -gt 1 ]; then
    echo "usage: sh scripts/sandbox-test.sh [BUILDDIR]" >&2
    exit 2
fi
build=${1:-build}
if [ ! -x "$build/bin/script_test" ]; then
    echo "sandbox-test: no $build/bin/script_test: build with -DSPOOL_TESTS=ON first, or name the build tree" >&2
    exit 1
fi
build=$(cd "$build" && pwd)
jobs=${SPOOL_JOBS:-$(nproc)}
if [ "$(id -u)" -ne 0 ]; then
    exec sudo env SPOOL_JOBS="$jobs" sh "$0" "$build"
fi

# Run inside the new namespaces: $1 the build tree, $2 the jobs.
inside='
set -eu
build=$1
jobs=$2
fail() {
    echo "sandbox-test: FAILED: $*" >&2
    exit 1
}
# Every mount read-only, keeping its nosuid, nodev and noexec; /dev and
# /proc stay (a new /proc comes below).
findmnt -rn -o TARGET,VFS-OPTIONS | while read -r target options; do
    case $target in
        /dev | /dev/* | /proc | /proc/*) continue ;;
    esac
    keep=""
    for option in nosuid nodev noexec; do
        case ,$options, in
            *,$option,*) keep="$keep,$option" ;;
        esac
    done
    mount -o "remount,bind,ro$keep" "$target" || fail "cannot make $target read-only"
done
mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs /tmp
mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs /var/tmp
mount --bind "$build" "$build"
mount -o remount,bind,rw "$build"
mount -t proc -o nosuid,nodev,noexec,hidepid=invisible proc /proc

# What the job relies on, and what it must not have.
probe=/usr/.sandbox-test.$$
if touch "$probe" 2>/dev/null; then
    rm -f "$probe"
    fail "the system is writable"
fi
touch /tmp/probe "$build/probe" || fail "/tmp or the build tree is not writable"
rm -f /tmp/probe "$build/probe"
[ "$(sed 1,2d /proc/net/dev | cut -d: -f1 | tr -d " ")" = lo ] || fail "a network besides lo"
setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c "
    cat /proc/locks >/dev/null && ls /proc/self/fd >/dev/null && [ ! -e /proc/1/status ]" ||
    fail "/proc/locks or /proc/self/fd unreadable, or other processes seen, by a user"
setpriv --no-new-privs grep -q "^NoNewPrivs:[[:space:]]*1\$" /proc/self/status || fail "no_new_privs not set"

exec setpriv --no-new-privs env TMPDIR=/tmp \
    ctest --test-dir "$build" -j "$jobs" --output-on-failure -R "^Shells/NewsMaintenance\\."
'
echo "sandbox-test: the maintenance script's tests on a read-only system, without network or new privileges"
unshare --mount --propagation private --net --pid --fork sh -c "$inside" sh "$build" "$jobs"
