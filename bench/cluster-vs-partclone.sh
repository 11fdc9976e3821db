#!/usr/bin/env bash
# The clone's cluster copy of an NTFS volume beside partclone.ntfs (used blocks, device to device)
# and dd of as many bytes as the volume has in use, on the same source volume, as ratios of their
# times to ours: at least 1.0 against partclone and 0.9 against dd are the goals.
# usage: bench/cluster-vs-partclone.sh <build folder> [folder to measure in] [MiB] [percent in use]
set -euo pipefail
build="$1"; dir="${2:-$(mktemp -d)}"; mib="${3:-1024}"; percent="${4:-30}"
mkdir -p "$dir"
trap 'rm -rf "$dir/cluster-machine" "$dir/source.ntfs" "$dir/copy.img" "$dir/partclone.log"' EXIT

out=$("$build/bench/storage_api/qsten2_bench_cluster" "$dir" "$mib" "$percent")
grep -E "^(volume bytes|used bytes|copied bytes|cluster copy seconds|source image):" <<<"$out"
ours=$(sed -n 's/^cluster copy seconds: //p' <<<"$out")
used=$(sed -n 's/^used bytes: //p' <<<"$out")
source=$(sed -n 's/^source image: //p' <<<"$out")

# Best of three runs of a command, in seconds.
best() {
  local best_time="" start end t
  for _ in 1 2 3; do
    start=$(date +%s.%N); "$@" >/dev/null 2>&1; end=$(date +%s.%N)
    t=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    if [ -z "$best_time" ] || awk -v a="$t" -v b="$best_time" 'BEGIN { exit !(a < b) }'; then best_time=$t; fi
  done
  echo "$best_time"
}
ratio() { awk -v them="$1" -v us="$2" 'BEGIN { printf "%.2f", them / us }'; }

truncate -s "$(stat -c %s "$source")" "$dir/copy.img"
dd_time=$(best dd if="$source" of="$dir/copy.img" bs=1M count=$(( (used + 1048575) / 1048576 )) conv=notrunc)
echo "dd of the used bytes: ${dd_time} s, ratio dd/ours $(ratio "$dd_time" "$ours") (goal >= 0.90)"

if command -v partclone.ntfs >/dev/null 2>&1; then
  pc_time=$(best partclone.ntfs -q -b -s "$source" -O "$dir/copy.img" -L "$dir/partclone.log")
  echo "partclone.ntfs -b: ${pc_time} s, ratio partclone/ours $(ratio "$pc_time" "$ours") (goal >= 1.00)"
else
  echo "partclone.ntfs is not installed (Debian package partclone): comparison with partclone skipped"
fi
