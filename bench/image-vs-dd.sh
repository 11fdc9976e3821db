#!/usr/bin/env bash
# The simulated drive's write and read of random bytes beside dd of the same bytes on the same file
# system; the benchmark program alternates both sides and prints the ratios.
# usage: bench/image-vs-dd.sh <build folder> [folder on the file system to measure] [MiB] [repetitions]
set -euo pipefail
build="$1"; dir="${2:-$(mktemp -d)}"; mib="${3:-1024}"; reps="${4:-3}"
mkdir -p "$dir"
trap 'rm -rf "$dir/bench-machine" "$dir/dd-source.img" "$dir/dd-target.img"' EXIT
"$build/bench/qsten2_bench_sim" "$dir" "$mib" "$reps"
