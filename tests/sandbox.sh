#!/bin/sh
# Runs a command inside private mount and PID namespaces laid out like the
# camera. Nothing of the machine's own /mnt, /etc, /usr/bin or processes is
# touched, and no process of the sandbox outlives it.
#
#   /mnt               tmpfs, marker /mnt/.pkg-sandbox; sandbox state in /mnt/.sandbox
#   /mnt/ramdisk       tmpfs RAM disk (64M, remountable)
#   /usr/bin           writable overlay, no verify_pkg
#   /etc               writable overlay; /etc/fstab names the RAM disk;
#                      /etc/init.d/{smartsd,storm,websocketserver,mod,onvifstoraged,
#                      onvifd} append "NAME ARGS" to /mnt/.sandbox/calls.log
#   processes          onvifeventd, upgrade.cgi, update_firmpkg (long-running,
#                      killable by name); their pids in /mnt/.sandbox/NAME.pid
#   environment        PKG_SANDBOX=1
#
# Root enters the namespaces directly, anyone else through a user namespace
# (--map-root-user). Exits 77 (skip) where neither is allowed.
#
#   tests/sandbox.sh [--] command [args...]
set -eu

skip() {
    echo "sandbox: skipped, $*" >&2
    exit 77
}

if [ "${1:-}" != --in-namespace ]; then
    if [ "${1:-}" = "--" ]; then shift; fi
    [ $# -gt 0 ] || { echo "usage: $0 [--] command [args...]" >&2; exit 2; }
    command -v unshare >/dev/null 2>&1 || skip "unshare not found"
    flags="--mount --pid --fork --kill-child --mount-proc --propagation private"
    if [ "$(id -u)" -ne 0 ] || ! unshare $flags true 2>/dev/null; then
        flags="--map-root-user $flags"
    fi
    # shellcheck disable=SC2086
    unshare $flags true 2>/dev/null ||
        skip "private namespaces are not allowed here (unshare $flags)"
    # shellcheck disable=SC2086
    exec unshare $flags "$0" --in-namespace "$@"
fi
shift
# Only ever as the first process of a fresh PID namespace: never on the
# machine itself.
[ $$ -eq 1 ] || { echo "sandbox: refusing to set up outside a fresh PID namespace" >&2; exit 2; }

mount -t tmpfs -o mode=755 sandbox-mnt /mnt || skip "cannot mount a tmpfs on /mnt"
mkdir -p /mnt/ramdisk /mnt/.sandbox/bin
: >/mnt/.pkg-sandbox
mount -t tmpfs -o size=64M,mode=755 ramdisk /mnt/ramdisk

overlay() { # overlay DIR NAME: a writable layer over DIR, private to the sandbox
    mkdir -p "/mnt/.sandbox/$2/upper" "/mnt/.sandbox/$2/work"
    mount -t overlay "sandbox-$2" \
        -o "lowerdir=$1,upperdir=/mnt/.sandbox/$2/upper,workdir=/mnt/.sandbox/$2/work" "$1" ||
        skip "cannot mount an overlay on $1"
}
overlay /usr/bin usr-bin
rm -f /usr/bin/verify_pkg

overlay /etc etc
# Only the stand-ins, whatever the machine's own init scripts are.
[ -d /etc/init.d ] || mkdir /etc/init.d || skip "cannot create /etc/init.d"
mount -t tmpfs -o size=1M,mode=755 sandbox-init.d /etc/init.d
# The RAM disk in fstab, as on the camera. mount(8) takes a remount's other
# options from here rather than from the mount table, whose uid= a user
# namespace could not give back.
echo "ramdisk /mnt/ramdisk tmpfs size=64M,mode=755 0 0" >/mnt/.sandbox/fstab
[ -e /etc/fstab ] || : >/etc/fstab || skip "cannot create /etc/fstab"
mount --bind /mnt/.sandbox/fstab /etc/fstab
: >/mnt/.sandbox/calls.log
for service in smartsd storm websocketserver mod onvifstoraged onvifd; do
    printf '#!/bin/sh\necho "%s $*" >>/mnt/.sandbox/calls.log\n' "$service" >"/etc/init.d/$service"
    chmod 755 "/etc/init.d/$service"
done

# killall matches the name the kernel took from the executable's file name.
for name in onvifeventd upgrade.cgi update_firmpkg; do
    cp /bin/sleep "/mnt/.sandbox/bin/$name"
    "/mnt/.sandbox/bin/$name" infinity </dev/null >/dev/null 2>&1 &
    echo $! >"/mnt/.sandbox/$name.pid"
done
# Named only once they have exec'd: wait for that, or a kill by name could miss them.
for name in onvifeventd upgrade.cgi update_firmpkg; do
    pid=$(cat "/mnt/.sandbox/$name.pid")
    tries=0
    while [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != "$name" ]; do
        tries=$((tries + 1))
        [ $tries -lt 500 ] || { echo "sandbox: $name did not start" >&2; exit 1; }
        sleep 0.01
    done
done

export PKG_SANDBOX=1
# This shell stays process 1: it reaps what the command kills, and when it
# ends the kernel ends everything left in the namespace.
status=0
"$@" || status=$?
exit $status
