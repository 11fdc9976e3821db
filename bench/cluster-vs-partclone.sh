#!/usr/bin/env bash
# The clone's cluster copy of an NTFS volume beside partclone.ntfs (used blocks) and dd of the whole
# volume, on the same source volume. The benchmark program warms every side up once, gives every
# side a fresh sparse target and starts its clock once the host has written back what was dirty,
# checks its exit status, turns the order of the sides in each repetition and sets like beside
# like (our last data write, unsynced, beside partclone's, as a shim loaded into partclone notes its
# writes; synced beside that plus partclone's own flushes; synced beside dd with fsync); it prints
# the ratios of their times to ours.
# usage: bench/cluster-vs-partclone.sh <build folder> [folder to measure in] [MiB] [percent in use] [repetitions]
set -euo pipefail
build="$1"; dir="${2:-$(mktemp -d)}"; mib="${3:-1024}"; percent="${4:-30}"; reps="${5:-5}"
mkdir -p "$dir"
trap 'rm -rf "$dir/cluster-machine" "$dir/source.ntfs" "$dir/copy.img" "$dir/partclone.log" "$dir/partclone-writes.txt" "$dir/partclone-syncs.txt"' EXIT
"$build/bench/storage_api/qsten2_bench_cluster" "$dir" "$mib" "$percent" "$reps"
