#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures what a run of veltamire costs, each figure side by side with a
# baseline, and prints the medians and their ratio:
#   - a typical dialogue against a C program that holds it in the fewest
#     system calls (bench/floor.c: 3; veltamire makes more on a pipe):
#     wall time against it linked static, the floor for start-up, and, where
#     valgrind is installed, instructions against it linked static-pie, the
#     floor for a hardened static executable that relocates itself;
#   - a long word (mib, below), and as many empty lines before "yes", through a pipe
#     from cat and from the file itself, against cat on the same input;
#   - each of these in wall time and in CPU time (user and system, of the
#     command and all it runs), the steadier figure on a loaded machine;
#   - peak resident memory (GNU time's %M) for a 4-byte answer and for a
#     long word.
# Usage: bench/run.sh [PROGRAM]   (default: build/veltamire, built if missing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/veltamire}
if [[ ! -x $program ]]; then
    (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target veltamire >/dev/null)
fi
program=$(realpath "$program")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Started from the same directory as the floor: where a program lies costs
# its start-up something too.
cp "$program" ./veltamire
program=$work/veltamire
cc -O2 -static -o floor "$root/bench/floor.c"
cc -O2 -static-pie -o floor-pie "$root/bench/floor.c"
cc -O2 -o alternate "$root/bench/alternate.c"
printf 'yes\n' >answer
# The long inputs' size, which their lines of output name.
mib=256
head -c ${mib}M /dev/zero | tr '\0' y >word
{ head -c ${mib}M /dev/zero | tr '\0' '\n'; printf 'yes\n'; } >blanks

# compare TITLE GOAL RUNS INPUT -- A... -- B...: one line of medians and the
# ratios, wall time then CPU time.
compare() {
    local title=$1 goal=$2
    shift 2
    ./alternate "$@" | awk -v title="$title" -v goal="$goal" '{
        printf "%-40s %9.3f ms %9.3f ms %6.2f %9.3f ms %9.3f ms %6.2f   (goal: %s)\n",
            title, $1 * 1000, $2 * 1000, $3, $4 * 1000, $5 * 1000, $6, goal }'
}

printf '%-40s %33s  %33s\n' "median" "wall time" "CPU time (user + system)"
printf '%-40s %12s %12s %6s %12s %12s %6s\n' "" veltamire baseline ratio veltamire baseline ratio
compare 'dialogue on a pipe (vs static C floor)' 'wall <= 1.3' 300 $'yes\n' -- "$program" -- ./floor
compare "$mib MiB word, pipe from cat (vs cat)" 'wall <= 2.5' 11 '' \
    -- /bin/sh -c "cat word | $program >/dev/null" -- /bin/sh -c 'cat word | cat >/dev/null'
compare "$mib MiB blank lines, pipe (vs cat)" 'wall <= 2.5' 11 '' \
    -- /bin/sh -c "cat blanks | $program >/dev/null" -- /bin/sh -c 'cat blanks | cat >/dev/null'
compare "$mib MiB word, file (vs cat)" 'CPU <= 1.1 with AVX2' 11 '' \
    -- /bin/sh -c "$program <word >/dev/null" -- /bin/sh -c 'cat <word >/dev/null'
compare "$mib MiB blank lines, file (vs cat)" 'CPU <= 1.1 with AVX2' 11 '' \
    -- /bin/sh -c "$program <blanks >/dev/null" -- /bin/sh -c 'cat <blanks >/dev/null'

echo
if command -v valgrind >/dev/null; then
    instructions() {
        valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" <answer 2>&1 >/dev/null |
            sed -n 's/.*Collected : //p'
    }
    mine=$(instructions "$program")
    floor=$(instructions ./floor)
    floorPie=$(instructions ./floor-pie)
    awk -v a="$mine" -v b="$floor" -v c="$floorPie" 'BEGIN {
        printf "%-40s %12d %12d %6.2f   (no goal: a floor that does not relocate itself)\n",
            "instructions (vs static C floor)", a, b, a / b
        printf "%-40s %12d %12d %6.2f   (goal: <= 2.5)\n", "instructions (vs static-pie C floor)", a, c, a / c }'
else
    echo 'instructions: skipped, valgrind is not installed (apt-get install valgrind)'
fi

if [[ -x /usr/bin/time ]]; then
    peak() { /usr/bin/time -f %M "$program" <"$1" 2>&1 >/dev/null | tail -n 1; }
    small=() large=()
    for _ in 1 2 3 4 5; do
        small+=("$(peak answer)")
        large+=("$(peak word)")
    done
    median() { printf '%s\n' "$@" | sort -n | sed -n 3p; }
    s=$(median "${small[@]}") l=$(median "${large[@]}")
    awk -v a="$l" -v b="$s" -v mib="$mib" 'BEGIN {
        printf "%-40s %8d KiB %8d KiB %6.2f   (goal: flat, near 1)\n", "peak memory, " mib " MiB word (vs \"yes\")", a, b, a / b }'
else
    echo 'peak memory: skipped, GNU time is not installed (apt-get install time)'
fi
