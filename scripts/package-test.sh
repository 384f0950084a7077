#!/bin/sh
# Builds the source package and the Debian package with debhelper
# (debian/), has lintian check it (any error fails), builds the tools as
# the package does (Debian's build flags, hardening included) with warnings
# as errors, checks the package's files, its programs' hardening (hardening-check) and
# their C++ runtime (shared, named in Depends, or none), the service's
# sandbox (systemd-analyze security, where there is one), installs it with
# dpkg, runs each tool from /usr/bin on a small tree, the installed
# maintenance script with them as cron would, and the cron entry before and
# after a spool is set in the configuration file, checks that man finds the
# pages, then purges the package again. Fails on any mismatch. Needs root,
# directly or through sudo, to install.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh build-essential cmake g++ ninja-build dpkg-dev debhelper file man-db faketime lintian devscripts systemd
package=spool-tools
pages="artindex unjammer duecheck hourgate"
jobs=${SPOOL_JOBS:-$(nproc)}

if [ "$(id -u)" -eq 0 ]; then
    as_root=""
else
    as_root="sudo"
fi
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    echo "package-test: $package is installed already; remove it first (dpkg -r $package)" >&2
    exit 1
fi

# dpkg-buildpackage builds in the source tree and leaves the package beside
# it: build in a copy inside build-package/, without the build trees. The
# source package first, from the clean copy.
build=$PWD/build-package
rm -rf "$build"
mkdir -p "$build/src"
tar -cf - --exclude='./build*' --exclude=./.git . | tar -C "$build/src" -xf -
(cd "$build" && dpkg-source -b src >"$build/source.log" 2>&1) || {
    cat "$build/source.log" >&2
    echo "package-test: FAILED: dpkg-source -b" >&2
    exit 1
}
(cd "$build/src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -b -us -uc >"$build/build.log" 2>&1) || {
    tail -n 40 "$build/build.log" >&2
    echo "package-test: FAILED: dpkg-buildpackage (the whole log: $build/build.log)" >&2
    exit 1
}
deb=$(echo "$build/${package}_"*.deb)
echo "package-test: built $deb"

# lintian's errors fail the test; its warnings are shown.
lint_status=0
lint=$(lintian --allow-root --fail-on error "$deb" 2>&1) || lint_status=$?
[ -z "$lint" ] || printf '%s\n' "$lint" | sed 's/^/package-test: lintian: /'
if [ "$lint_status" -ne 0 ]; then
    echo "package-test: FAILED: lintian found errors in $deb (status $lint_status)" >&2
    exit 1
fi

passed=0
failed=0
pass() {
    passed=$((passed + 1))
}
fail() {
    failed=$((failed + 1))
    echo "package-test: FAILED: $*" >&2
}
# check WHAT COMMAND...: COMMAND succeeds.
check() {
    what=$1
    shift
    if "$@"; then pass; else fail "$what"; fi
}
# expect STATUS OUTPUT COMMAND...: COMMAND ends with STATUS and prints OUTPUT.
expect() {
    want_status=$1
    want_out=$2
    shift 2
    got_status=0
    got_out=$("$@") || got_status=$?
    if [ "$got_status" = "$want_status" ] && [ "$got_out" = "$want_out" ]; then
        pass
    else
        fail "$*: status $got_status and output '$got_out', expected status $want_status and '$want_out'"
    fi
}

# The package's configuration (the flags dh hands to CMake: dpkg-buildflags
# with all hardening, CPPFLAGS added to the compiler's, the C++ runtime
# shared, no tests) with warnings as errors: _FORTIFY_SOURCE warns where
# the plain build does not.
flags() {
    DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"
}
if cmake -S . -B build-debian-flags -G Ninja -DCMAKE_BUILD_TYPE=None -DSPOOL_WERROR=ON -DSPOOL_TESTS=OFF \
        -DSPOOL_STATIC_CXX_RUNTIME=OFF -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" \
        -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >"$build/debian-flags.log" 2>&1 &&
    cmake --build build-debian-flags -j "$jobs" >>"$build/debian-flags.log" 2>&1; then
    pass
else
    grep -A 4 -E 'error|FAILED' "$build/debian-flags.log" | head -n 40 >&2
    fail "the build with Debian's flags and warnings as errors (build-debian-flags; the whole log: $build/debian-flags.log)"
fi

# The package's metadata and contents: a native package, whose version is
# the project's.
version=$(sed -n 's/^project(spooltools VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
expect 0 "$package" dpkg-deb -f "$deb" Package
expect 0 "$version" dpkg-deb -f "$deb" Version
expect 0 "3.0 (native)" sed -n 's/^Format: //p' "$build/${package}_$version.dsc"
check "the source package holds no build tree" sh -c \
    '! tar -tf "$1" | grep -q -e "^[^/]*/build" -e "^[^/]*/obj-" -e "^[^/]*/\.git/"' sh "$build/${package}_$version.tar.xz"
expect 0 "Spool tools maintainers <spool-tools@example.org>" dpkg-deb -f "$deb" Maintainer
check "Depends names the C library" sh -c 'dpkg-deb -f "$1" Depends | grep -q "libc6 (>= "' sh "$deb"
check "a description of more than its summary" sh -c '[ "$(dpkg-deb -f "$1" Description | wc -l)" -gt 1 ]' sh "$deb"
contents=$(dpkg-deb -c "$deb")
script=/usr/libexec/spool-tools/news-maintenance.sh
cron_job=/usr/libexec/spool-tools/cron-job
files=".$script .$cron_job ./usr/share/man/man8/news-maintenance.8.gz ./etc/default/$package ./etc/cron.d/$package
    ./usr/share/doc/$package/copyright ./usr/share/doc/$package/changelog.gz ./usr/share/doc/$package/README.md.gz"
for page in $pages; do
    files="$files ./usr/bin/$page ./usr/share/man/man1/$page.1.gz"
done
for file in $files; do
    check "$file in the package" sh -c 'printf "%s\n" "$1" | grep -q " $2\$"' sh "$contents" "$file"
done
for file in $script $cron_job; do
    check "$file is executable" sh -c \
        'printf "%s\n" "$1" | grep -q "^-rwxr-xr-x .* \.$2\$"' sh "$contents" "$file"
done
expect 0 "/etc/cron.d/$package
/etc/default/$package" sh -c 'dpkg-deb -I "$1" conffiles | sort' sh "$deb"

news_dir_before=no
[ ! -e /var/lib/news ] || news_dir_before=yes
$as_root dpkg -i "$deb" >/dev/null
if [ "$news_dir_before" = no ]; then
    check "the news directory made for news" sh -c '[ "$(stat -c %U:%G:%a /var/lib/news)" = news:news:755 ]'
fi
tree=$(mktemp -d)
trap '$as_root dpkg --purge "$package" >/dev/null 2>&1 || true; rm -rf "$tree"' EXIT

# The programs as built: hardened by Debian's flags, and none with a copy
# of the C++ runtime (operator new and delete, the __cxa_ calls, the
# personality routine: in the unstripped programs of the build), which
# Debian's updates of libstdc++6 would not reach. A program that links it
# shared has it in Depends. Control flow protection is left out: Debian 12
# neither asks for it nor marks its C start-up files with it, so no program
# linked there can have it.
uses_cxx_runtime=""
for page in $pages; do
    expect 0 "" sh -c 'hardening-check --quiet --nocfprotection "$1" 2>&1' sh "/usr/bin/$page"
    built=$(echo "$build"/src/obj-*/bin/"$page")
    check "$page holds no copy of the C++ runtime" sh -c \
        '! nm --defined-only "$1" | grep -Eq " (_Znw[jm]|_ZdlPv|__cxa_[a-z_]*|__gxx_personality_v0)\$"' sh "$built"
    if readelf -d "/usr/bin/$page" | grep -q 'NEEDED.*\[libstdc++\.so\.6\]'; then
        uses_cxx_runtime="$uses_cxx_runtime $page"
    fi
done
if [ -n "$uses_cxx_runtime" ]; then
    check "Depends names libstdc++6, which$uses_cxx_runtime links" \
        sh -c 'dpkg-deb -f "$1" Depends | grep -q "libstdc++6 (>= "' sh "$deb"
fi

# The installed tools on a small tree: an article at the top and one below,
# which the walk reads in that order.
mkdir -p "$tree/spool/comp/lang/c" "$tree/news"
printf 'Message-ID: <1@example.org>\r\n\r\nbody\r\n' >"$tree/spool/1.txt"
printf 'Subject: two\nmessage-id:  <2@example.org>\n' >"$tree/spool/comp/lang/c/2.txt"
printf '<1@example.org>\r\n<2@example.org>\r\n' >"$tree/want"
expect 0 "" /usr/bin/artindex "$tree/spool" "$tree/news"
check "the history artindex wrote" cmp -s "$tree/want" "$tree/news/history"
: >"$tree/news/history.lck"
expect 1 "ARTINDEX: Could not lock history file '$tree/news\\history'" /usr/bin/artindex "$tree/spool" "$tree/news"
expect 0 "UNJAMMER: deleting '$tree/news/history.lck'" /usr/bin/unjammer -v "$tree/news"
check "unjammer deleted the lock" [ ! -e "$tree/news/history.lck" ]
expect 2 "UNJAMMER: Correct usage is 'unjammer spooldir'" /usr/bin/unjammer
expect 1 "" env FAKETIME_FMT=%s TZ=UTC faketime -f 600000000 /usr/bin/duecheck "$tree/stamp" 1 hours
printf '600000000\r\nThu Jan 05 10:40:00 1989\r\n' >"$tree/want"
check "the stamp duecheck wrote" cmp -s "$tree/want" "$tree/stamp"
expect 0 "" env FAKETIME_FMT=%s TZ=UTC faketime -f 600003600 /usr/bin/duecheck "$tree/stamp" 1 hours
expect 3 "DUECHECK: unit 'weeks' bad; must be one of days, hours, minutes or seconds" \
    /usr/bin/duecheck "$tree/stamp" 1 weeks
expect 1 "" env TZ=UTC faketime '2026-12-20 02:30:00' /usr/bin/hourgate 02:00-05:00
expect 0 "" env TZ=UTC faketime '2026-12-20 02:30:00' /usr/bin/hourgate 22:00-02:30
expect 3 "HOURGATE: invalid syntax in time range... should be hh:mm-hh:mm" /usr/bin/hourgate 8:00
# The installed maintenance script, with cron's PATH: with the configuration
# file as installed, which names no spool, it does nothing and says
# nothing, as root and as news; given its directories it rebuilds.
expect 0 "" sh -c 'cd / && env -i PATH=/usr/bin:/bin "$1" 2>&1' sh "$script"
expect 0 "" $as_root setpriv --reuid=news --regid=news --init-groups \
    sh -c 'cd / && env -i PATH=/usr/bin:/bin "$1" 2>&1' sh "$script"
check "the unconfigured script made nothing" [ ! -e /var/lib/news/maintenance.lock ]
expect 0 "usage: news-maintenance.sh [-c CONFIG] [-s SPOOLDIR] [-n NEWSDIR] [-w HH:MM-HH:MM] [-i INTERVAL] [-u UNITS] [-f STAMPFILE]" \
    sh -c '"$1" -h | head -n 1' sh "$script"
mkdir "$tree/news2"
check "the installed maintenance script with the installed tools" sh -c \
    'cd / && env -i PATH=/usr/bin:/bin "$2" -s "$1/spool" -n "$1/news2" -w 00:00-00:00 |
        grep -qx "news-maintenance: artindex $1/spool $1/news2: history rebuilt, 2 lines"' sh "$tree" "$script"

# The timer and its service: the service runs the script as news, with
# nothing before it that could skip a run (the script's own status fails the
# unit), no longer than 4 hours, in a sandbox that leaves it the news
# directory to write.
units=$(dpkg -L "$package" | grep '/systemd/system/' || true)
service=$(printf '%s\n' "$units" | grep '/spool-tools\.service$' || true)
timer=$(printf '%s\n' "$units" | grep '/spool-tools\.timer$' || true)
check "the service and the timer installed" sh -c '[ -n "$1" ] && [ -n "$2" ]' sh "$service" "$timer"
check "the service runs the script as news" sh -c 'grep -qx "User=news" "$1" && grep -qx "ExecStart=$2" "$1"' sh "$service" "$script"
check "nothing in the service runs before the script" sh -c '! grep -Eq "^Exec(Condition|StartPre)=" "$1"' sh "$service"
for setting in TimeoutStartSec=4h ReadWritePaths=/var/lib/news ProtectSystem=strict PrivateTmp=yes \
    PrivateNetwork=yes NoNewPrivileges=yes ProtectProc=invisible ProcSubset=all; do
    check "$setting in the service" grep -qx "$setting" "$service"
done
if systemd-analyze security --offline=true "$service" >/dev/null 2>&1; then
    exposure=$(systemd-analyze security --offline=true "$service" 2>&1 |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    echo "package-test: the service's exposure: $exposure"
    # The threshold is in tenths: an exposure of 2.0 at most.
    check "the service's exposure is 2.0 at most (it is $exposure)" \
        systemd-analyze security --offline=true --threshold=20 "$service" >/dev/null 2>&1
else
    echo "package-test: no systemd-analyze security --offline here: the service's exposure is not rated"
fi
check "the timer is enabled" [ -e /etc/systemd/system/timers.target.wants/spool-tools.timer ]

# The cron entry, run as cron runs it (the user news, /bin/sh, the PATH set
# in the file) on a machine without systemd: one short command, which is the
# subject of cron's mails; silent and doing nothing as installed, a rebuild
# once the configuration names a spool, status 2 and the file named when
# that is broken.
field='[^[:space:]][^[:space:]]*[[:space:]][[:space:]]*'
entry=$(sed -n "s/^[*0-9]$field$field$field$field${field}news[[:space:]][[:space:]]*//p" /etc/cron.d/$package)
cron_path=$(sed -n 's/^PATH=//p' /etc/cron.d/$package)
expect 0 "test -x $cron_job && cron-job" printf '%s\n' "$entry"
as_news() {
    $as_root setpriv --reuid=news --regid=news --init-groups env -i PATH="$cron_path" HOME=/ sh -c "cd / && $entry" 2>&1
}
chmod 755 "$tree"
expect 0 "" as_news
check "the cron entry made nothing" [ ! -e /var/lib/news/maintenance.lock ]
$as_root install -d -o news -g news "$tree/news3"
cp /etc/default/$package "$tree/default.orig"
if [ -d /run/systemd/system ]; then
    echo "package-test: systemd runs here, so the cron entry stands aside: its run is not tested"
else
    $as_root sed -i "s|^SPOOL_DIR=.*|SPOOL_DIR=$tree/spool|; s|^NEWS_DIR=.*|NEWS_DIR=$tree/news3|; s|^WINDOW=.*|WINDOW=00:00-00:00|" \
        /etc/default/$package
    expect 0 "" as_news
    check "the configured cron entry rebuilt the history" cmp -s "$tree/news/history" "$tree/news3/history"
    # A typo that a shell would have taken for a command.
    $as_root sed -i "s|^SPOOL_DIR=.*|SPOOL_DIR = $tree/spool|" /etc/default/$package
    broken_status=0
    broken=$(as_news) || broken_status=$?
    check "a broken configuration file: status 2 and the file named by the cron entry (status $broken_status: $broken)" \
        sh -c '[ "$1" -eq 2 ] && printf "%s\n" "$2" | grep -q "/etc/default/spool-tools"' sh "$broken_status" "$broken"
fi
$as_root cp "$tree/default.orig" /etc/default/$package

# The manual pages, where man finds them.
for page in $pages; do
    expect 0 "/usr/share/man/man1/$page.1.gz" man -w "$page"
done
expect 0 "/usr/share/man/man8/news-maintenance.8.gz" man -w 8 news-maintenance
check "man renders artindex(1)" sh -c 'MANWIDTH=80 man artindex 2>&1 | grep -q "rebuild the history file of a news spool"'
if [ ! -e /usr/share/man/man1/artindex.1.gz ] && grep -qs 'path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    echo "package-test: dpkg is set to leave out manual pages (path-exclude in /etc/dpkg/dpkg.cfg.d)" >&2
fi

# Removed but not purged, the cron entry stays (a conffile) and must keep
# quiet: cron mails any output, not a status.
$as_root dpkg -r "$package" >/dev/null
expect 1 "" as_news
$as_root dpkg --purge "$package" >/dev/null
trap 'rm -rf "$tree"' EXIT
for page in $pages; do
    check "/usr/bin/$page removed" [ ! -e "/usr/bin/$page" ]
done
check "the maintenance script removed" [ ! -e /usr/libexec/spool-tools ]
check "the configuration file and the cron entry purged" sh -c '[ ! -e "/etc/default/$1" ] && [ ! -e "/etc/cron.d/$1" ]' sh "$package"
check "no page left for man -w" sh -c '! man -w artindex >/dev/null 2>&1'
if [ "$news_dir_before" = no ]; then
    check "the empty news directory purged" [ ! -e /var/lib/news ]
fi

echo "package-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
