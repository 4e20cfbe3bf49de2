#!/usr/bin/env bash
# Builds the benchmarks in Release, runs all of them with repetitions, keeps
# the raw output in bench/results/ and draws docs/performance.png.
#
#   bench/run.sh              the full run (6 to 10 minutes)
#   QUICK=1 bench/run.sh      a short smoke run (fewer repetitions, shorter)
#
# Other knobs: BUILD_DIR (default build-bench), JSON_REPS, LOAD_REPS,
# LOAD_SECONDS, SKIP_PROFILE=1, SKIP_INSTALL=1.
#
# The library needs none of the peers; this script installs them (and
# gnuplot, valgrind) with apt-get when they are missing, for the comparison.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}
results=$here/results
docs=$root/docs

if [[ ${QUICK:-0} == 1 ]]; then
    json_reps=${JSON_REPS:-3}; json_min_time=0.05
    load_reps=${LOAD_REPS:-2}; load_seconds=${LOAD_SECONDS:-0.5}; load_warmup=0.2
    fanout_rounds=5; profile_count=2000
else
    json_reps=${JSON_REPS:-15}; json_min_time=0.2
    # Many short repetitions rather than a few long ones: each ratio comes
    # from two runs back to back, and more pairs outvote the drift of a
    # shared machine.
    load_reps=${LOAD_REPS:-15}; load_seconds=${LOAD_SECONDS:-1}; load_warmup=0.25
    fanout_rounds=25; profile_count=20000
fi

# --- Tools and peers --------------------------------------------------------
if [[ ${SKIP_INSTALL:-0} != 1 ]]; then
    missing=()
    for pkg in libbenchmark-dev libcjson-dev rapidjson-dev libsimdjson-dev gnuplot-nox valgrind; do
        case $pkg in
            gnuplot-nox) command -v gnuplot >/dev/null || missing+=("$pkg") ;;
            valgrind) command -v valgrind >/dev/null || missing+=("$pkg") ;;
            *) dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg") ;;
        esac
    done
    if ((${#missing[@]})); then
        sudo=""
        [[ $(id -u) != 0 ]] && sudo=sudo
        echo "run.sh: installing ${missing[*]}"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
fi

# --- Build --------------------------------------------------------------------
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target bench_load bench_profile bench_join bench_game
targets_web=0
if cmake --build "$build" --target bench_web 2>/dev/null; then
    targets_web=1
fi
targets_json=0
if cmake --build "$build" --target bench_json; then
    targets_json=1
fi

mkdir -p "$results" "$docs"
{
    echo "date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
    echo "cores (nproc): $(nproc)"
    echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
    echo "memory: $(free -h | awk '/^Mem:/{print $2}')"
    echo "kernel: $(uname -r)"
    echo "compiler: $(c++ --version | head -1)"
    echo "commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$root" diff --quiet HEAD -- kestrelvaunty 2>/dev/null || echo ' (library files modified)')"
    echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "command: bench/run.sh (QUICK=${QUICK:-0})"
} > "$results/machine.txt"
cat "$results/machine.txt"

# --- JSON -----------------------------------------------------------------------
if ((targets_json)); then
    # One CPU for the whole JSON run: no migrations between repetitions.
    pin=()
    command -v taskset >/dev/null && pin=(taskset -c "$(( $(nproc) - 1 ))")
    "${pin[@]}" "$build/bench/bench_json" \
        --benchmark_repetitions="$json_reps" \
        --benchmark_min_time="$json_min_time" \
        --benchmark_enable_random_interleaving=true \
        --benchmark_color=false \
        --benchmark_out="$results/json.json" --benchmark_out_format=json \
        | tee "$results/json.txt"
else
    echo "run.sh: Google Benchmark missing, JSON benchmarks skipped" | tee "$results/json.txt"
fi

# Instructions per operation of every JSON case, the same work as above:
# deterministic, so a second view that a busy machine cannot blur.
if ((targets_json)) && [[ ${SKIP_PROFILE:-0} != 1 ]] && command -v valgrind >/dev/null; then
    n=$(( profile_count / 4 ))
    instructions() {
        valgrind --tool=callgrind --callgrind-out-file=/dev/null "$build/bench/bench_json" --run "$1" "$2" 2>&1 \
            | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
    }
    {
        echo "Instructions per operation (valgrind --tool=callgrind, (I(2n) - I(n)) / n with n = $n; ratio = peer / kestrelvaunty)"
        for name in $("$build/bench/bench_json" --list); do
            one=$(instructions "$name" "$n")
            two=$(instructions "$name" $((2 * n)))
            echo "$name $(( (two - one) / n ))"
        done | awk '{ split($1, p, "/"); key = p[1] "/" p[3]; ins[$1] = $2; group[$1] = key; lib[$1] = p[2]; if (p[2] == "kestrelvaunty") own[key] = $2; order[++k] = $1 }
             END { printf "%-20s %-22s %12s %8s\n", "case", "library", "instr/op", "ratio";
                   for (i = 1; i <= k; i++) { n = order[i]; g = group[n];
                       r = (g in own && lib[n] != "kestrelvaunty") ? sprintf("%.2f", ins[n] / own[g]) : "-";
                       printf "%-20s %-22s %12d %8s\n", g, lib[n], ins[n], r } }'
    } | tee "$results/json-instructions.txt"
fi

# --- Load, fan-out, memory, discovery ---------------------------------------------
: > "$results/server-stderr.log"
"$build/bench/bench_load" \
    --reps "$load_reps" --duration "$load_seconds" --warmup "$load_warmup" \
    --fanout-rounds "$fanout_rounds" \
    --data-dir "$results" --server-log "$results/server-stderr.log" \
    2> "$results/load-repetitions.log" | tee "$results/load.txt"
echo "server reports during the run: $(wc -l < "$results/server-stderr.log") lines (bench/results/server-stderr.log)" | tee -a "$results/load.txt"

# --- Joining past hostile connections -------------------------------------------------
"$build/bench/bench_join" --reps "$(( load_reps > 4 ? load_reps : 4 ))" | tee "$results/join.txt"

# --- The game layer against the low-level layer ----------------------------------------
"$build/bench/bench_game" --reps "$load_reps" --seconds "$load_seconds" --rounds "$(( fanout_rounds * 10 ))" \
    | tee "$results/game.txt"

# --- WebSocket against TCP on one server --------------------------------------------
if ((targets_web)); then
    "$build/bench/bench_web" --reps "$load_reps" --seconds "$load_seconds" --rounds "$fanout_rounds" \
        | tee "$results/web.txt"
fi

# --- Instruction counts (deterministic) ---------------------------------------------
if [[ ${SKIP_PROFILE:-0} != 1 ]] && command -v valgrind >/dev/null; then
    profile=$results/profile.txt
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    count_of() {  # total instructions of one bench_profile run
        valgrind --tool=callgrind --callgrind-out-file="$tmp/$1-$2.out" "$build/bench/bench_profile" "$1" "$2" 2>&1 \
            | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
    }
    {
        echo "Instructions per operation (valgrind --tool=callgrind; Release build; process start-up subtracted)"
        base=$(count_of ftoa 1)
        for mode in parse-demo parse-move parse-flat encode ftoa; do
            total=$(count_of "$mode" "$profile_count")
            echo "$mode: $(( (total - base) / profile_count ))"
        done
        count_of request "$profile_count" >/dev/null
        inclusive=$(callgrind_annotate --inclusive=yes "$tmp/request-$profile_count.out" 2>/dev/null \
            | grep -m1 'kestrelvaunty::receive_client' | awk '{gsub(",", "", $1); print $1}')
        echo "request (receive_client and everything it calls, system calls excluded): $(( inclusive / profile_count ))"
        echo
        echo "Request path, top functions by inclusive instructions over $profile_count requests:"
        callgrind_annotate --inclusive=yes "$tmp/request-$profile_count.out" 2>/dev/null \
            | grep -E '^ *[0-9,]+ ' | grep -v -E 'PROGRAM TOTALS|ld-linux|below main|libc_start|start_thread|_dl_' | head -30
    } | tee "$profile"
fi

# --- Chart ------------------------------------------------------------------------
if command -v gnuplot >/dev/null && [[ -s $results/load.dat ]]; then
    subtitle="$(sed -n 's/^date: //p' "$results/machine.txt"), $(nproc) cores, shared machine"
    gnuplot -e "data='$results/load.dat'; out='$docs/performance.png'; subtitle='$subtitle'" "$here/plot.gp"
    echo "run.sh: chart in docs/performance.png"
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$results/machine.txt"
