#!/usr/bin/env bash
# Cold start to the first frame: the program (its test target "Qsten2-seamed", which announces its
# first frame; the program users run reads no such seam)
# beside a bare Qt Quick window (plain, and frameless and transparent as the program's window is),
# alternating, on one X server of their own; prints the runs, the medians and their ratios.
# usage: bench/startup-vs-bare.sh <build folder> [runs]
set -euo pipefail
build="$1"; runs="${2:-7}"
exec xvfb-run -a -s "-screen 0 1920x1080x24" \
  "$build/bench/startup/qsten2_bench_startup" "$build/application/Qsten2-seamed" "$runs"
