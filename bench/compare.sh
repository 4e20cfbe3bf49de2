#!/usr/bin/env bash
# Measures the library at two commits in one run on this machine and prints
# one table: medians at each commit and the ratio new / old, so that a change
# that should cost nothing can show that it stays within the noise.
#
#   bench/compare.sh OLD_REF NEW_REF
#   REPS=3 bench/compare.sh main HEAD
#   bench/compare.sh f1e6b4d f1e6b4d     the same commit twice: the noise
#
# Each ref is checked out in a scratch worktree (git worktree add, under a
# temporary directory) and built in Release, the benchmark targets only, as
# bench/run.sh does. The benchmark programs are this checkout's bench/
# sources (the driver stays the same on both sides and only the library
# changes); a ref they do not build against is built with its own bench/,
# and what that one does not measure is shown as n/a. Two refs naming the
# same commit share one build.
#
# Then every benchmark runs once per side and repetition, the sides
# alternating (old, new; then new, old; ...), so that the drift of a shared
# machine falls on both alike. "ratio" is the median over repetitions of
# new / old taken from the two runs of one repetition, "range" their
# smallest and largest. Timed figures also come as ratios to a reference
# measured in the same program run (the raw server of bench_load, TCP in
# bench_web), which a busy machine blurs less than the figures themselves;
# instruction, memory and descriptor counts do not depend on the load.
#
# Knobs (defaults in brackets; about 8 minutes in all with them):
#   REPS [4]            repetitions of each benchmark on each side
#   PROFILE_N [2000]    requests per callgrind run: (I(2n) - I(n)) / n
#   LOAD_CLIENTS [1,8,64,512], LOAD_SECONDS [1], LOAD_WARMUP [0.25]
#   FANOUT [1000,max], FANOUT_ROUNDS [10]     (max: the largest N that
#                       bench_load allows under the descriptor limit)
#   WEB_CLIENTS [1,8,64], WEB_FANOUT [1000], WEB_ROUNDS [10]
#   BENCH_SOURCES [here]  here: this checkout's bench/; ref: each ref's own
#   SCRATCH [mktemp -d]   where worktrees, builds and raw outputs go; kept
#                       when given (a second run reuses its builds), removed
#                       otherwise
#   JOBS [8]            parallel build jobs
#   SKIP_PROFILE=1, SKIP_LOAD=1, SKIP_FANOUT=1, SKIP_WEB=1
#
# Traffic goes to 127.0.0.1 only; the programs bound their own time.
set -euo pipefail

if (($# != 2)); then
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
    exit 2
fi

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
reps=${REPS:-4}
profile_n=${PROFILE_N:-2000}
load_clients=${LOAD_CLIENTS:-1,8,64,512}
load_seconds=${LOAD_SECONDS:-1}
load_warmup=${LOAD_WARMUP:-0.25}
fanout=${FANOUT:-1000,max}
fanout_rounds=${FANOUT_ROUNDS:-10}
web_clients=${WEB_CLIENTS:-1,8,64}
web_fanout=${WEB_FANOUT:-1000}
web_rounds=${WEB_ROUNDS:-10}
bench_sources=${BENCH_SOURCES:-here}
jobs=${JOBS:-8}
started=$(date +%s)
started_at=$(date -u '+%Y-%m-%d %H:%M UTC')

sha_of() {
    git -C "$root" rev-parse --verify --quiet "$1^{commit}" || { echo "compare.sh: unknown ref $1" >&2; exit 2; }
}
old_sha=$(sha_of "$1")
new_sha=$(sha_of "$2")

if [[ -n ${SCRATCH:-} ]]; then
    scratch=$SCRATCH
    mkdir -p "$scratch"
    keep=1
else
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/kv-compare.XXXXXX")
    keep=0
fi
worktrees=()
cleanup() {
    ((keep)) && return
    for wt in "${worktrees[@]}"; do
        git -C "$root" worktree remove --force "$wt" >/dev/null 2>&1 || true
    done
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'echo "compare.sh: failed at line $LINENO" >&2' ERR

# --- Builds --------------------------------------------------------------------
# Prints what the build used, on the last line of stdout: "here" or "own".
build_ref() {
    local sha=$1 src=$scratch/$1/src build=$scratch/$1/build log=$scratch/$1/build.log
    if [[ ! -d $src ]]; then
        mkdir -p "$scratch/$sha"
        git -C "$root" worktree add --detach --quiet "$src" "$sha"
    fi
    git -C "$src" checkout --quiet -- bench && git -C "$src" clean -fdq -- bench
    local used=own
    if [[ $bench_sources == here ]]; then
        cp "$here"/*.cpp "$here"/*.hpp "$here"/CMakeLists.txt "$src/bench/"
        used=here
    fi
    make_targets() {
        cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >>"$log" 2>&1 &&
            cmake --build "$build" -j "$jobs" --target bench_load bench_profile >>"$log" 2>&1 || return 1
        # bench_web needs the web endpoint (Boost.Beast); without it, n/a.
        cmake --build "$build" -j "$jobs" --target bench_web >>"$log" 2>&1 || rm -f "$build/bench/bench_web"
    }
    : >"$log"
    if ! make_targets && [[ $used == here ]]; then
        echo "compare.sh: ${sha:0:7} does not build with this checkout's bench/; with its own (log: $log)" >&2
        git -C "$src" checkout --quiet -- bench && git -C "$src" clean -fdq -- bench
        used=own
        make_targets || { echo "compare.sh: ${sha:0:7} does not build (log: $log)" >&2; exit 1; }
    fi
    echo "$used"
}

echo "compare.sh: building ${old_sha:0:7} and ${new_sha:0:7} in $scratch" >&2
# build_ref runs in a subshell: the worktrees to remove are listed here.
worktrees+=("$scratch/$old_sha/src")
old_used=$(build_ref "$old_sha" | tail -1)
if [[ $new_sha == "$old_sha" ]]; then
    new_used=$old_used
else
    worktrees+=("$scratch/$new_sha/src")
    new_used=$(build_ref "$new_sha" | tail -1)
fi
declare -A bin=([old]=$scratch/$old_sha/build/bench [new]=$scratch/$new_sha/build/bench)

# --- Runs -------------------------------------------------------------------------
raw=$scratch/raw
mkdir -p "$raw"
metrics=$raw/metrics.tsv
: >"$metrics"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# Each parser reads one program's output and appends "side rep key value"
# lines; the key's number orders the table.
emit() { printf '%s\t%s\t%s\t%s\n' "$side" "$rep" "$1" "$2" >>"$metrics"; }

# Instructions of one bench_profile run of $1 requests, as bench/run.sh counts.
callgrind_total() {
    { valgrind --tool=callgrind --callgrind-out-file=/dev/null "${bin[$side]}/bench_profile" request "$1" 2>&1 || true; } |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

run_profile() {
    command -v valgrind >/dev/null || return 0
    local one two
    one=$(callgrind_total "$profile_n")
    two=$(callgrind_total $((2 * profile_n)))
    if [[ -n $one && -n $two ]]; then
        emit "10 instructions per request (callgrind)" "$(awk -v a="$one" -v b="$two" -v n="$profile_n" 'BEGIN { printf "%.1f", (b - a) / n }')"
    fi
}

run_load() {
    local out=$raw/load-$side-$rep.txt
    "${bin[$side]}/bench_load" --only load --reps 1 --clients "$load_clients" --duration "$load_seconds" \
        --warmup "$load_warmup" >"$out" 2>/dev/null || true
    # "K server req/s p50 p99 p99.9 cpu errors | rps_ratio ...": the ratio
    # to the raw server measured beside it takes out much of the drift of a
    # shared machine.
    awk '$2 == "kestrelvaunty" && $1 ~ /^[0-9]+$/ { printf "2%04d0 TCP requests/s, K = %d\t%s\n", $1, $1, $3;
                                                    printf "2%04d1 TCP requests/s / raw server, K = %d\t%s\n", $1, $1, $10;
                                                    printf "3%04d TCP request p99 us, K = %d\t%s\n", $1, $1, $5 }' "$out" |
        while IFS=$'\t' read -r key value; do emit "$key" "$value"; done
}

run_fanout() {
    local out=$raw/fanout-$side-$rep.txt
    "${bin[$side]}/bench_load" --only fanout --fanout "$fanout" --fanout-rounds "$fanout_rounds" >"$out" 2>/dev/null || true
    # "N readers kv_us raw_us ratio failures | kv_KiB raw_KiB", all readers.
    awk '$2 == "all" && $1 ~ /^[0-9]+$/ { printf "4%06d0 notify_all us per TCP client, N = %d\t%s\n", $1, $1, $3;
                                          printf "4%06d1 notify_all / raw writes, N = %d\t%s\n", $1, $1, $5;
                                          printf "5%06d resident KiB per idle TCP client, N = %d\t%s\n", $1, $1, $(NF - 1) }' "$out" |
        while IFS=$'\t' read -r key value; do emit "$key" "$value"; done
}

run_web() {
    [[ -x ${bin[$side]}/bench_web ]] || return 0
    local out=$raw/web-$side-$rep.txt
    "${bin[$side]}/bench_web" --reps 1 --seconds "$load_seconds" --clients "$web_clients" --fanout "$web_fanout" \
        --rounds "$web_rounds" >"$out" 2>/dev/null || true
    # Load rows: "K transport req/s ..."; fan-out rows after "fanout:":
    # "N transport call_ns delivery_ns [fds KiB] | ...".
    awk '/^fanout:/ { fan = 1; next }
         !fan && ($2 == "tcp" || $2 == "websocket") { rps[$1, $2] = $3; if (!($1 in seen)) { seen[$1]; ks[++nk] = $1 } }
         # call_ns 0: no round reached every client.
         fan && ($2 == "tcp" || $2 == "websocket") && $3 > 0 {
             t = $2 == "tcp" ? "TCP client" : "browser player"
             call[$1, $2] = $3; if (!($1 in fseen)) { fseen[$1]; ns[++nn] = $1 }
             printf "7%06d%d web: notify_all us per %s, N = %d\t%.3f\n", $1, $2 == "tcp" ? 0 : 1, t, $1, $3 / 1000
             if ($5 != "|") {
                 printf "8%06d%d web: descriptors per %s, N = %d\t%s\n", $1, $2 == "tcp" ? 0 : 1, t, $1, $5
                 printf "9%06d%d web: resident KiB per %s, N = %d\t%s\n", $1, $2 == "tcp" ? 0 : 1, t, $1, $6
             }
         }
         END {
             for (i = 1; i <= nk; i++) { k = ks[i]
                 printf "6%04d0 web: TCP requests/s, K = %d\t%s\n", k, k, rps[k, "tcp"]
                 printf "6%04d1 web: WebSocket requests/s, K = %d\t%s\n", k, k, rps[k, "websocket"]
                 if (rps[k, "tcp"] > 0) printf "6%04d2 web: WebSocket / TCP requests/s, K = %d\t%.3f\n", k, k, rps[k, "websocket"] / rps[k, "tcp"]
             }
             for (i = 1; i <= nn; i++) { n = ns[i]
                 if (call[n, "tcp"] > 0) printf "7%06d2 web: notify_all browser player / TCP client, N = %d\t%.3f\n", n, n, call[n, "websocket"] / call[n, "tcp"]
             }
         }' "$out" |
        while IFS=$'\t' read -r key value; do emit "$key" "$value"; done
}

benches=()
[[ ${SKIP_PROFILE:-0} == 1 ]] || benches+=(run_profile)
[[ ${SKIP_LOAD:-0} == 1 ]] || benches+=(run_load)
[[ ${SKIP_FANOUT:-0} == 1 ]] || benches+=(run_fanout)
[[ ${SKIP_WEB:-0} == 1 ]] || benches+=(run_web)
for ((rep = 1; rep <= reps; rep++)); do
    if ((rep % 2 == 1)); then order=(old new); else order=(new old); fi
    for bench in "${benches[@]}"; do
        for side in "${order[@]}"; do
            echo "compare.sh: repetition $rep/$reps, ${bench#run_}, $side" >&2
            "$bench"
        done
    done
done

# --- Table --------------------------------------------------------------------------
subject() { git -C "$root" log -1 --format='%h %s' "$1" | cut -c1-70; }
echo "compare.sh $1 $2: $started_at, $(nproc) cores, load average $load_start at start, $(cut -d' ' -f1-3 /proc/loadavg) at end"
echo "old: $(subject "$old_sha") (bench/ sources: $([[ $old_used == here ]] && echo "this checkout's" || echo "its own"))"
echo "new: $(subject "$new_sha") (bench/ sources: $([[ $new_used == here ]] && echo "this checkout's" || echo "its own"))$([[ $new_sha == "$old_sha" ]] && echo "; the same build as old")"
echo "$reps repetitions per side, sides alternating; medians; ratio: median of new / old per repetition, range: its smallest and largest"
echo "load: ${load_seconds} s (+${load_warmup} s warm-up) per K; fan-out: ${fanout_rounds}+ rounds; web fan-out: ${web_rounds} rounds; callgrind: n = $profile_n"
sort -t$'\t' -k3,3 -s "$metrics" | awk -F'\t' '
    function median(list, n,    i, j, t, a) {
        n = split(list, a, " "); if (n == 0) return ""
        for (i = 2; i <= n; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function shown(v, key) {
        if (v == "") return "n/a"
        if (key ~ /\/ (TCP|raw)/) return sprintf("%.3f", v)
        if (key ~ /requests\/s,/) return sprintf("%.0f", v)
        if (key ~ /instructions/) return sprintf("%.1f", v)
        return sprintf(v >= 100 ? "%.1f" : v >= 10 ? "%.2f" : "%.3f", v)
    }
    { key = $3; if (!(key in seen)) { seen[key]; keys[++nk] = key }
      value[$1, $2, key] = $4; vals[$1, key] = vals[$1, key] " " $4; reps[$2] }
    END {
        printf "%-52s %12s %12s %9s %15s\n", "measure", "old", "new", "new/old", "range"
        for (i = 1; i <= nk; i++) {
            key = keys[i]; ratios = ""; lo = ""; hi = ""
            for (r in reps) if ((("old", r, key) in value) && (("new", r, key) in value) && value["old", r, key] > 0) {
                q = value["new", r, key] / value["old", r, key]; ratios = ratios " " q
                if (lo == "" || q < lo) lo = q; if (hi == "" || q > hi) hi = q
            }
            m = median(ratios)
            label = key; sub(/^[0-9]+ /, "", label)
            printf "%-52s %12s %12s %9s %15s\n", label, shown(median(vals["old", key]), key), shown(median(vals["new", key]), key),
                   m == "" ? "n/a" : sprintf("%.3f", m), lo == "" ? "" : sprintf("%.3f-%.3f", lo, hi)
        }
    }'
echo "compare.sh: done in $(( $(date +%s) - started )) s; raw outputs in $raw$( ((keep)) || echo ' (removed)')"
