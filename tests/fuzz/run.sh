#!/usr/bin/env bash
# Runs the fuzz targets built in BUILD_DIR.
#   run.sh seeds BUILD_DIR            each target once over its committed seeds (regression test)
#   run.sh fuzz BUILD_DIR SECONDS     each target for SECONDS, growing a corpus in BUILD_DIR
# FUZZ_TARGETS (space-separated names without "fuzz_") limits the run; FUZZ_PARALLEL runs that
# many targets at once in fuzz mode.
set -euo pipefail
mode=$1 build=$2 seconds=${3:-60}
here="$(cd "$(dirname "$0")" && pwd)"
targets=${FUZZ_TARGETS:-$(ls "$here/corpus")}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
if [[ -x /usr/lib/llvm-19/bin/llvm-symbolizer ]]; then
    export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-19/bin/llvm-symbolizer}
fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

if [[ $mode == seeds ]]; then
    failed=()
    for t in $targets; do
        log="$build/logs/seeds-$t.log"
        mkdir -p "$build/logs"
        if "$build/tests/fuzz/fuzz_$t" -runs=0 -timeout=25 "$here/corpus/$t" >"$log" 2>&1; then
            echo "fuzz seeds: $t ok ($(ls "$here/corpus/$t" | wc -l) inputs)"
        else
            echo "fuzz seeds: $t FAILED (log: $log)"
            tail -n 30 "$log"
            failed+=("$t")
        fi
    done
    n=$(wc -w <<<"$targets")
    echo "$((n - ${#failed[@]})) passed, ${#failed[@]} failed"
    ((${#failed[@]} == 0))
elif [[ $mode == fuzz ]]; then
    run_one() {
        local t=$1
        local work="$build/corpus/$t" artifacts="$build/artifacts/$t/"
        mkdir -p "$work" "$artifacts" "$build/logs"
        local dict=()
        [[ -f $here/dict/$t.dict ]] && dict=(-dict="$here/dict/$t.dict")
        if "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
            -artifact_prefix="$artifacts" "${dict[@]}" "$work" "$here/corpus/$t" \
            >"$build/logs/fuzz-$t.log" 2>&1; then
            echo "fuzz: $t ok: $(grep -E '^stat::number_of_executed_units' "$build/logs/fuzz-$t.log" |
                awk '{print $2}') inputs in ${seconds}s"
        else
            echo "fuzz: $t FOUND a failure: see $build/logs/fuzz-$t.log and $artifacts"
            return 1
        fi
    }
    status=0
    parallel=${FUZZ_PARALLEL:-1}
    running=0
    for t in $targets; do
        run_one "$t" &
        running=$((running + 1))
        if ((running >= parallel)); then
            wait -n || status=1
            running=$((running - 1))
        fi
    done
    while ((running > 0)); do
        wait -n || status=1
        running=$((running - 1))
    done
    exit $status
else
    echo "usage: $0 seeds|fuzz BUILD_DIR [SECONDS]" >&2
    exit 2
fi
