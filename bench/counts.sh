# Sourced by the benchmark scripts: stops one with status 2 unless $2, the
# number of $1, is a whole number from 1 to 999999999. None would give
# medians of nothing, and test(1) takes no larger number.
need_count() {
    case $2 in
    '' | *[!0-9]* | ??????????*) count_ok=0 ;;
    *) if [ "$2" -gt 0 ]; then count_ok=1; else count_ok=0; fi ;;
    esac
    if [ "$count_ok" = 0 ]; then
        echo "bench: the number of $1 must be a whole number from 1 to 999999999, not '$2'" >&2
        exit 2
    fi
}
