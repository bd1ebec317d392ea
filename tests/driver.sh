# Shared by the test drivers (tests/e2e/e2e.sh, tests/seal/seal.sh): sourced,
# not run. The driver sets name (the case), work (its folder) and
# last_run_files (the files in $work that hold the last run's output).

failures=0
expect() { # expect WHAT COMMAND...: counts a failure unless COMMAND succeeds
    what=$1
    shift
    if ! "$@"; then
        echo "FAIL: $what" >&2
        failures=$((failures + 1))
    fi
}
finish() { # the case's verdict, with the last run's output when it failed
    if [ $failures -ne 0 ]; then
        for f in $last_run_files; do
            [ -f "$work/$f" ] && { echo "--- $f of the last run:"; cat "$work/$f"; }
        done >&2
        echo "$name: $failures failed" >&2
        exit 1
    fi
    echo "$name: passed"
    exit 0
}
