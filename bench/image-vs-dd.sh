#!/usr/bin/env bash
# The simulated drive's zero-fill and read beside dd on the same file system.
# usage: bench/image-vs-dd.sh <build folder> [folder on the file system to measure] [MiB]
set -euo pipefail
build="$1"; dir="${2:-$(mktemp -d)}"; mib="${3:-1024}"
mkdir -p "$dir"
trap 'rm -rf "$dir/bench-machine" "$dir/dd.img"' EXIT
"$build/bench/qsten2_bench_sim" "$dir" "$mib"
for mode in plain sparse; do
  rm -f "$dir/dd.img"
  conv=notrunc; [ "$mode" = sparse ] && conv=sparse
  echo "dd zero-fill ($mode):"; dd if=/dev/zero of="$dir/dd.img" bs=4M count=$((mib / 4)) conv=$conv 2>&1 | tail -1
  echo "  host blocks $(du -k "$dir/dd.img" | cut -f1) KiB"
  echo "dd read ($mode):"; dd if="$dir/dd.img" of=/dev/null bs=4M 2>&1 | tail -1
done
