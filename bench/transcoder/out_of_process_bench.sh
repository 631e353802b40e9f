#!/bin/sh
# Run by hand: x264 "ultrafast" on the same 30 s 720p source in process and
# out of process (the real tarvex_encoder), frames fed without pacing.
# Prints both frame rates and the out/in ratio (target >= 0.85), then the
# time to the first frame taken (worker start included) and the rates after it,
# and last the round trip of one frame's bytes over a bare Unix socket pair
# with the bound it puts on out/in: one frame in flight adds it to every frame.
# The machine's other work moves the figures a lot: run it several times.
#
# BENCH_CPUS (a taskset core list, e.g. 0-3) runs both sides on those cores
# only, as on a transcoding machine whose cores all have work: x264 then
# waits for cores rather than for its next frame, and what the worker costs
# is the CPU of its copies, not the frame's round trip.
# Usage: [BENCH_CPUS=list] bench/transcoder/out_of_process_bench.sh [build dir]
set -eu
build=${1:-build}
ninja -C "$build" -j2 tarvex_encoder bench_transcoder_out_of_process_bench >/dev/null
bench="$build/bench/transcoder/bench_transcoder_out_of_process_bench"
if [ -n "${BENCH_CPUS:-}" ]; then
  echo "cores: $BENCH_CPUS of $(nproc)"
  exec taskset -c "$BENCH_CPUS" "$bench"
fi
echo "cores: all $(nproc)"
exec "$bench"
