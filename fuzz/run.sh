#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ and runs each for SECONDS seconds,
# all at the same time, on a scratch copy of the seed corpus (the repository
# is left as it is).
#
#   fuzz/run.sh SECONDS
#
# Environment: KV_FUZZ_BUILD_DIR (default build-fuzz beside this folder's
# parent), KV_FUZZ_KEEP=1 to keep the scratch folder after a clean run.
# Exit status: 0 when no target found anything; 1 when a target reported a
# crash, leak, time-out or out-of-memory, whose reproducer is printed.
set -euo pipefail

usage() {
  echo "usage: $0 SECONDS" >&2
  exit 2
}
[ $# -eq 1 ] || usage
seconds=$1
[[ $seconds =~ ^[1-9][0-9]*$ ]] || usage

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KV_FUZZ_BUILD_DIR:-$root/build-fuzz}

# target:max_len. The request and discovery targets read 2048 bytes at once;
# longer inputs reach the truncation and the split into several requests.
targets=(
  fuzz_json_parser:4096
  fuzz_json_encoder:4096
  fuzz_ftoa:512
  fuzz_request:8192
  fuzz_discovery:4096
)
# The WebSocket reader, with the web endpoint (Boost headers) only.
if [ -f /usr/include/boost/beast/websocket.hpp ]; then
  targets+=(fuzz_websocket_frames:8192)
fi

# clang 14 and its libFuzzer runtime.
runtime_present() {
  compgen -G "/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null
}
if ! command -v clang++-14 >/dev/null || ! runtime_present; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y clang-14 libclang-rt-14-dev
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRELVAUNTY_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target kestrelvaunty_fuzzers

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kv-fuzz.XXXXXX")
echo "scratch folder: $scratch"

pids=()
for entry in "${targets[@]}"; do
  name=${entry%%:*}
  max_len=${entry##*:}
  mkdir -p "$scratch/$name/corpus" "$scratch/$name/artifacts"
  cp -R "$root/fuzz/corpus/$name/." "$scratch/$name/corpus/"
  (
    cd "$scratch/$name"
    # Leaks are checked for every input; -rss_limit_mb bounds the whole run.
    exec "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$scratch/$name/artifacts/" \
      corpus >"$scratch/$name/log" 2>&1
  ) &
  pids+=($!)
done

status=0
index=0
printf '%-20s %12s %8s %8s  %s\n' target executions seconds corpus result
for entry in "${targets[@]}"; do
  name=${entry%%:*}
  rc=0
  wait "${pids[$index]}" || rc=$?
  index=$((index + 1))
  log=$scratch/$name/log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  corpus=$(find "$scratch/$name/corpus" -type f | wc -l)
  reproducers=$(find "$scratch/$name/artifacts" -type f | sort)
  if [ "$rc" -eq 0 ] && [ -z "$reproducers" ]; then
    result=ok
  else
    result="FAILED (exit $rc)"
    status=1
  fi
  printf '%-20s %12s %8s %8s  %s\n' "$name" "${runs:-?}" "${took:-?}" "$corpus" "$result"
  if [ "$result" != ok ]; then
    for file in $reproducers; do
      echo "  reproducer: $file"
      echo "    rerun: $build/fuzz/$name $file  (KV_FUZZ_REPORTS=1 shows the library's reports)"
    done
    echo "  log: $log"
    grep -m 1 -A 3 -E '^(.*check failed|==[0-9]+==ERROR|SUMMARY)' "$log" | sed 's/^/    /' || true
  fi
done

if [ "$status" -eq 0 ] && [ "${KV_FUZZ_KEEP:-0}" != 1 ]; then
  rm -rf "$scratch"
else
  echo "kept: $scratch"
fi
exit "$status"
