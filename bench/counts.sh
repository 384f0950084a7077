# Sourced by the benchmark scripts: stops one with status 2 unless $2, the
# number of $1, is a whole number from 1 to 999999999 in at most nine
# digits. None would give medians of nothing; the bound on the digits keeps
# test(1) from a number too large for it.
need_count() {
    case $2 in
    '' | *[!0-9]* | ??????????*) count_ok=0 ;;
    *) if [ "$2" -gt 0 ]; then count_ok=1; else count_ok=0; fi ;;
    esac
    if [ "$count_ok" = 0 ]; then
        echo "bench: the number of $1 must be a whole number from 1 to 999999999 (nine digits at most), not '$2'" >&2
        exit 2
    fi
}
