#!/bin/sh
# Run by hand: x264 "ultrafast" on the same 30 s 720p source in process and
# out of process (the real tarvex_encoder), frames fed without pacing.
# Prints both frame rates and the out/in ratio (target >= 0.85), then the
# time to the first frame taken (worker start included) and the rates after it,
# and last the round trip of one frame's bytes over a bare Unix socket pair
# with the bound it puts on out/in: one frame in flight adds it to every frame.
# The machine's other work moves the figures a lot: run it several times.
# Usage: bench/transcoder/out_of_process_bench.sh [build dir]
set -eu
build=${1:-build}
ninja -C "$build" -j2 tarvex_encoder bench_transcoder_out_of_process_bench >/dev/null
exec "$build/bench/transcoder/bench_transcoder_out_of_process_bench"
