#!/bin/sh
# Fuzzes decrypt_file_in_place for 60 s and the signed manifest's parser for
# 30 s (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer, leak detection) inside the sandbox, where the
# flash image cases reach the camera's fixed paths. Any crash, sanitizer
# report, leak or broken invariant fails the stage and leaves the input under
# build-fuzz/artifacts/.
#
# Two runs: small inputs for three quarters of the time, then inputs around
# the 256 KiB read size, which are a hundred times slower per run.
set -eu
. "$(dirname "$0")/../lib.sh"
need_pkgs clang libclang-rt-14-dev openssl
cd "$PKG_ROOT"
seconds=${PKG_FUZZ_SECONDS:-60}

cmake --preset fuzz -DPKG_WERROR=ON >/dev/null
cmake --build --preset fuzz -j"$(nproc)"

# The large seeds are made here rather than kept in the repo.
sh fuzz/make-seeds.sh --large build-fuzz/seeds-large
mkdir -p build-fuzz/corpus build-fuzz/corpus-large build-fuzz/corpus-manifest build-fuzz/artifacts

total=0
# fuzz_run NAME SECONDS MAX-LEN CORPUS-DIR...; target in $target
target=decrypt_fuzz
fuzz_run() {
    name=$1 time=$2 max_len=$3
    shift 3
    log=build-fuzz/fuzz-$name.log
    # A finding exits 99: libFuzzer's own 77 would read as the sandbox's skip.
    set -- build-fuzz/fuzz/$target -max_total_time="$time" -timeout=10 -max_len="$max_len" \
        -error_exitcode=99 -close_fd_mask=3 -print_final_stats=1 \
        -artifact_prefix=build-fuzz/artifacts/ "$@"
    status=0
    sh tests/sandbox.sh -- "$@" >"$log" 2>&1 || status=$?
    if [ "$status" = 77 ]; then
        echo "fuzz: no sandbox here, staged files only (no flash image cases)"
        status=0
        "$@" >"$log" 2>&1 || status=$?
    fi
    if [ "$status" != 0 ]; then
        tail -n 60 "$log"
        echo "fuzz: $name FAILED (exit $status); the input is under build-fuzz/artifacts/"
        exit 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    where=$(sed -n "s/^$target: //p" "$log")
    echo "fuzz: $name inputs: $runs executions in $time s ($rate per second${where:+; $where})"
    total=$((total + runs))
}

fuzz_run small $((seconds * 3 / 4)) 4096 build-fuzz/corpus fuzz/corpus
fuzz_run large $((seconds - seconds * 3 / 4)) 270000 build-fuzz/corpus-large build-fuzz/seeds-large
# The manifest parser needs no sandbox; inputs up to a little over its size
# cap would only be refused at once, so smaller ones are worth more.
target=manifest_fuzz
manifest_seconds=${PKG_MANIFEST_FUZZ_SECONDS:-30}
fuzz_run manifest "$manifest_seconds" 65536 build-fuzz/corpus-manifest fuzz/corpus-manifest
echo "fuzz: $total executions in $((seconds + manifest_seconds)) s"
