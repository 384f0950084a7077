#!/bin/sh
# Lints the manual pages and fails on any message at all, style hints
# included: mandoc -Tlint, and groff -ww as man(1) renders them. The pages
# refer to each other, so mandoc looks them up in a manual tree of their own.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
for program in mandoc makewhatis:mandoc groff:groff-base; do
    if ! command -v "${program%%:*}" >/dev/null 2>&1; then
        echo "man/lint.sh: ${program%%:*} not found: install the Debian package ${program##*:}" >&2
        exit 1
    fi
done
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir "$tree/man1" "$tree/man8"
cp "$here"/*.1 "$tree/man1/"
cp "$here"/*.8 "$tree/man8/"
makewhatis "$tree"
failed=0
for page in "$here"/*.1 "$here"/*.8; do
    messages=$({ mandoc -Tlint -W style -M "$tree" "$page"; groff -ww -z -mandoc "$page"; } 2>&1) || true
    if [ -n "$messages" ]; then
        printf '%s\n' "$messages"
        failed=1
    fi
done
[ "$failed" -eq 0 ] || exit 1
echo "man/lint.sh: $(ls "$here"/*.1 "$here"/*.8 | wc -l) pages without a warning"
