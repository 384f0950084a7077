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
#
# The script runs in three stages, each starting the next: this one, in new
# mount, network and PID namespaces (mounts), and in the new root (runs).
set -eu
fail() {
    echo "sandbox-test: FAILED: $*" >&2
    exit 1
}

# The system bound again at a new root (the empty directory $root), made
# read-only there, with the writable places and a new /proc; entered with
# chroot, which also works inside a chroot, where / is no mount point to
# make read-only.
make_root() {
    # unshare left the mounts' propagation as it was, since / may be no
    # mount point (a chroot). Every mount here is made private, so that
    # nothing below reaches another namespace. The mount that holds a
    # chroot cannot be reached: an empty mount tried first tells whether it
    # would pass mounts on.
    if ! mount --make-rprivate / 2>/dev/null; then
        findmnt -rn -o TARGET | while read -r target; do
            [ ! -e "$target" ] || mount --make-private "$target"
        done
    fi
    mount -t tmpfs -o size=4k tmpfs "$root"
    propagation=$(findmnt -rn -o PROPAGATION --mountpoint "$root")
    umount "$root"
    case $propagation in
        *shared*) fail "the mount that holds this chroot is shared: the sandbox's mounts would show outside it" ;;
    esac
    mount --rbind / "$root"
    mount --make-rprivate "$root"
    # Each mount keeps its nosuid, nodev and noexec; /dev stays as it is. A
    # mount that another hides is out of reach anyway.
    findmnt -rn -o TARGET,VFS-OPTIONS | while read -r target options; do
        case $target in
            "$root"/dev | "$root"/dev/* | "$root"/proc | "$root"/proc/*) continue ;;
            "$root" | "$root"/*) [ -e "$target" ] || continue ;;
            *) continue ;;
        esac
        keep=""
        for option in nosuid nodev noexec; do
            case ,$options, in
                *,$option,*) keep="$keep,$option" ;;
            esac
        done
        mount -o "remount,bind,ro$keep" "$target" || fail "cannot make $target read-only"
    done
    mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$root/tmp"
    mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$root/var/tmp"
    # A checkout in /tmp or /var/tmp (as CI makes one) is brought back
    # over the new ones, read-only as the rest.
    case $top in
        /tmp/* | /var/tmp/*)
            mkdir -p "$root$top"
            mount --rbind "$top" "$root$top"
            mount -o remount,bind,ro "$root$top"
            ;;
    esac
    if [ ! -d "$root$build" ]; then
        mkdir -p "$root$build"
        mount --bind "$build" "$root$build"
    fi
    mount --bind "$root$build" "$root$build"
    mount -o remount,bind,rw "$root$build"
    mount -t proc -o nosuid,nodev,noexec,hidepid=invisible proc "$root/proc"
}

# What the job relies on there, and what it must not have; then the tests.
run_tests() {
    if touch /usr/.sandbox-test 2>/dev/null; then
        rm -f /usr/.sandbox-test
        fail "the system is writable"
    fi
    touch /tmp/probe "$build/probe" || fail "/tmp or the build tree is not writable"
    rm -f /tmp/probe "$build/probe"
    [ "$(sed 1,2d /proc/net/dev | cut -d: -f1 | tr -d ' ')" = lo ] || fail "a network besides lo"
    setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c \
        'cat /proc/locks >/dev/null && ls /proc/self/fd >/dev/null && [ ! -e /proc/1/status ]' ||
        fail "a user cannot read /proc/locks or /proc/self/fd, or sees other processes"
    setpriv --no-new-privs grep -q '^NoNewPrivs:[[:space:]]*1$' /proc/self/status || fail "no_new_privs not set"
    cd "$build"
    exec setpriv --no-new-privs env TMPDIR=/tmp \
        ctest -j "$jobs" --output-on-failure -R '^Shells/NewsMaintenance\.'
}

case ${SANDBOX_TEST_STAGE:-} in
    mounts)
        root=$1 build=$2 jobs=$3 top=$4
        make_root
        exec chroot "$root" env SANDBOX_TEST_STAGE=runs sh "$0" "$build" "$jobs"
        ;;
    runs)
        build=$1 jobs=$2
        run_tests
        ;;
esac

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
script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
jobs=${SPOOL_JOBS:-$(nproc)}
if [ "$(id -u)" -ne 0 ]; then
    exec sudo env SPOOL_JOBS="$jobs" sh "$script" "$build"
fi
echo "sandbox-test: the maintenance script's tests on a read-only system, without network or new privileges"
root=$(mktemp -d)
status=0
unshare --mount --propagation unchanged --net --pid --fork \
    env SANDBOX_TEST_STAGE=mounts sh "$script" "$root" "$build" "$jobs" "$(dirname "$(dirname "$script")")" || status=$?
rmdir "$root"
exit "$status"
