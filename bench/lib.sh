# Helpers the benchmark scripts share: reading their clients' lines of names
# and numbers, medians and ratios. Sourced, not run.

# The value after the word NAME in LINE.
field() { awk -v name="$1" '{ for (i = 1; i < NF; i++) if ($i == name) { print $(i + 1); exit } }' <<< "$2"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'; }
# A / B to two places; 0 when B is 0.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
# The median of one field over several lines: medians_of NAME LINE...
medians_of() {
    local name=$1 values=()
    shift
    for line in "$@"; do values+=("$(field "$name" "$line")"); done
    median "${values[@]}"
}
