#!/bin/sh
# Builds the tools and rebuilds the history of the bundled example spool.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh cmake g++ ninja-build
cmake -S . -B build-example -G Ninja -DSPOOL_TESTS=OFF >/dev/null
cmake --build build-example -j "$(nproc)" >/dev/null
news=$(mktemp -d)
trap 'rm -rf "$news"' EXIT
status=0
build-example/bin/artindex examples/spool "$news" || status=$?
echo "artindex examples/spool $news: exit status $status"
echo "history ($(wc -l < "$news/history") lines, CR LF line ends):"
tr -d '\r' < "$news/history" | sed 's/^/  /'
