#!/usr/bin/env bash
# Runs the end-to-end checks of a real file server (the tests Share.*) in a
# folder of a real SMB share: Samba's smbd, started here on the loopback
# address only, serves a share of a temporary folder, and smbnetfs (a FUSE
# client built on libsmbclient) mounts it. Where FUSE or root is missing the
# stage is skipped with the reason printed. Every process it starts is
# stopped and the mount removed when it ends, whatever the outcome.
# Usage: scripts/test-on-share.sh E2E_TESTS
#   KAVO_CONVERTER and KAVO_RUNNER, when set, name the converter under test
#   as for the other end-to-end tests (the .exe under wine).
set -euo pipefail
e2e_tests=$(realpath "$1")

skip() {
  echo "SKIPPED: the SMB share stage: $*"
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip "mounting a FUSE file system here needs root"
[ -c /dev/fuse ] || skip "there is no /dev/fuse"
for tool in smbd smbnetfs fusermount; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

work=$(mktemp -d /tmp/kavo-share.XXXXXX)
smbd_pid=""
client_pid=""
stop() {
  if mountpoint -q "$work/exports" 2>/dev/null; then
    umount "$work/exports" 2>/dev/null || umount -l "$work/exports" 2>/dev/null || true
  fi
  if mountpoint -q "$work/mnt" 2>/dev/null; then
    fusermount -u "$work/mnt" 2>/dev/null || umount -l "$work/mnt" 2>/dev/null || true
  fi
  for pid in $client_pid $smbd_pid; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $client_pid $smbd_pid; do
    wait "$pid" 2>/dev/null || true
  done
  # smbd's helpers (one per connection) end with their client; what is left
  # of this stage's own server goes too.
  pkill -f "smbd.*$work/smb.conf" 2>/dev/null || true
  rm -rf "$work"
}
trap stop EXIT

write_config() {
cat >"$work/smb.conf" <<EOF
[global]
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = $port
  disable netbios = yes
  server role = standalone server
  pid directory = $work/run
  lock directory = $work/lock
  state directory = $work/state
  cache directory = $work/cache
  private dir = $work/private
  ncalrpc dir = $work/run/ncalrpc
  passdb backend = tdbsam:$work/private/passdb.tdb
  log file = $work/smbd.log
  load printers = no
  printing = bsd
  printcap name = /dev/null
  map to guest = Bad User
  guest account = root
[exports]
  path = $work/share
  read only = no
  guest ok = yes
  guest only = yes
  force user = root
EOF
}

# A port of its own, so that no other server on 445 is in the way; another
# one where a program holds the one drawn.
mkdir -p "$work"/{run,lock,state,cache,private,share,mnt,home/.smb}
# Something answers on the port (bash's own /dev/tcp: no other tool needed).
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
for _ in 1 2 3; do
  port=$((20000 + RANDOM % 20000))
  listening && continue
  write_config
  # smbd signals its whole process group when it ends: a session of its own.
  setsid smbd -F --no-process-group -s "$work/smb.conf" </dev/null >"$work/smbd.out" 2>&1 &
  smbd_pid=$!
  for _ in $(seq 100); do
    listening && break
    kill -0 "$smbd_pid" 2>/dev/null || break
    sleep 0.1
  done
  listening && break
  kill "$smbd_pid" 2>/dev/null || true
  wait "$smbd_pid" 2>/dev/null || true
  smbd_pid=""
done
if [ -z "$smbd_pid" ]; then
  cat "$work/smbd.out" "$work/smbd.log" 2>/dev/null || true
  echo "smbd did not start" >&2
  exit 1
fi

# The client's own settings: no browsing, the guest account. Without
# big_writes every write goes out in 4 KiB. (use_ino, which would show the
# server's file numbers, leaves every listing empty with this client.)
printf '[global]\n  client min protocol = SMB2\n' >"$work/home/.smb/smb.conf"
printf 'show_$_shares "false"\nsmb_query_browsers "false"\nauth "guest" ""\n' \
  >"$work/home/.smb/smbnetfs.conf"
chmod 600 "$work/home/.smb/smbnetfs.conf"
HOME="$work/home" smbnetfs "$work/mnt" -f -o big_writes </dev/null \
  >"$work/smbnetfs.out" 2>&1 &
client_pid=$!
mounted="$work/mnt/127.0.0.1:$port/exports"
for _ in $(seq 100); do
  [ -d "$mounted" ] && break
  sleep 0.1
done
if ! [ -d "$mounted" ]; then
  cat "$work/smbnetfs.out" 2>/dev/null || true
  echo "the share could not be mounted" >&2
  exit 1
fi
# The share again at a path without the port's colon, which Windows names
# cannot hold (the .exe under Wine sees its working folder by that path).
share="$work/exports"
mkdir "$share"
mount --bind "$mounted" "$share"

echo "the share //127.0.0.1:$port/exports, mounted with smbnetfs, at $share"
KAVO_SHARE="$share" "$e2e_tests" --gtest_filter='Share.*' --gtest_brief=1
