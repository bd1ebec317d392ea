#!/bin/sh
# End-to-end: the command line and IS_ONVIF. pkg-unpack takes no option but
# a first -d: any other argument runs the full upgrade. Each case seals the
# sample package, runs once with its arguments and checks the whole run.
#
#   arguments.sh --list   the cases
#   arguments.sh CASE     runs one; exits 0, 1 (failed) or 77 (skipped)
#
# The environment, the sandbox and the helpers the topics share: lib.sh.
set -eu

cases="full_run d_only d_extra_args d_second d_upper d_blank dd onvif_1 onvif_empty onvif_0
    onvif_blank_1"
. "$(dirname "$0")/lib.sh"

# The runs that differ in their arguments and IS_ONVIF alone.
mode=handoff
onvif=unset
case $name in
full_run) set -- ;;
d_only) set -- -d; mode=decrypt ;;
d_extra_args) set -- -d more args; mode=decrypt ;;
d_second) set -- x -d ;;
d_upper) set -- -D ;;
d_blank) set -- "-d " ;;
dd) set -- -dd ;;
onvif_1) set --; onvif=1 ;;
onvif_empty) set --; onvif= ;;
onvif_0) set --; onvif=0 ;;
onvif_blank_1) set --; onvif=" 1" ;;
esac

stage
seal
[ "$onvif" = unset ] || { IS_ONVIF=$onvif && export IS_ONVIF; }
run "$@"
unset IS_ONVIF
first_steps_done
expect "decrypted, modes kept" decrypted
expect "check executable" [ -x "$setup/check" ]
expect "patch executable" [ -x "$setup/patch" ]
expect "nothing on stderr" [ ! -s "$work/err" ]
expect "status 0" [ $status -eq 0 ]
if [ $mode = decrypt ]; then
    expect "no hand-off" no_handoff
else
    expect "check ran" out_has "check: ok"
    expect "patch ran" out_has "patch: done"
    expect "environment passed on" out_has "check: IS_ONVIF is $onvif"
fi
if [ "$onvif" = 1 ]; then
    upgraders alive
    expect "stdin left alone" out_has "check: stdin is $work/stdin"
else
    upgraders killed
    [ $mode = decrypt ] || expect "stdin from /dev/null" out_has "check: stdin is /dev/null"
fi
finish
