#!/usr/bin/env bash
# Starts or stops a private Docker engine for demos and tests: its own socket,
# data root and exec root under WORK, vfs storage, no iptables, no bridge.
#   scripts/dockerd.sh start WORK   -> prints the DOCKER_HOST value
#   scripts/dockerd.sh stop WORK
set -euo pipefail
cmd=${1:?start|stop}
work=$(realpath -m "${2:?work directory}")
sock="$work/docker.sock"
pidfile="$work/dockerd.pid"

case "$cmd" in
start)
  mkdir -p "$work/data" "$work/exec"
  if [ -S "$sock" ] && DOCKER_HOST="unix://$sock" docker version >/dev/null 2>&1; then
    echo "unix://$sock"
    exit 0
  fi
  # Short exec-root paths keep containerd's socket names under the UNIX limit.
  execroot=$(mktemp -d /tmp/zel-dx.XXXXXX)
  echo "$execroot" > "$work/execroot"
  dockerd --storage-driver vfs --iptables=false --ip6tables=false --bridge=none \
    --host "unix://$sock" --data-root "$work/data" --exec-root "$execroot" \
    --pidfile "$pidfile" >"$work/dockerd.log" 2>&1 &
  for _ in $(seq 1 120); do
    if DOCKER_HOST="unix://$sock" docker version >/dev/null 2>&1; then
      echo "unix://$sock"
      exit 0
    fi
    sleep 0.5
  done
  echo "dockerd did not start; last lines of $work/dockerd.log:" >&2
  tail -n 30 "$work/dockerd.log" >&2 || true
  exit 1
  ;;
stop)
  if [ -f "$pidfile" ]; then
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 60); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.5
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  if [ -f "$work/execroot" ]; then
    execroot=$(cat "$work/execroot")
    # dockerd leaves its network namespace mounted; unmount before removing.
    awk -v root="$execroot" 'index($2, root) == 1 {print $2}' /proc/mounts | sort -r |
      while read -r m; do umount -l "$m" 2>/dev/null || true; done
    rm -rf "$execroot" 2>/dev/null || true
    rm -f "$work/execroot"
  fi
  ;;
*)
  echo "usage: $0 start|stop WORK" >&2
  exit 2
  ;;
esac
