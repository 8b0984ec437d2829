#!/usr/bin/env bash
# The main job on a fresh machine: set up, build, make sure a Docker engine
# answers (a private one is started when none is reachable), then run the
# agent against it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
work=$(pwd)/.work/demo
mkdir -p "$work"

if [ -z "${DOCKER_HOST:-}" ] && ! docker version >/dev/null 2>&1; then
  DOCKER_HOST=$(bash scripts/dockerd.sh start "$work/docker")
  export DOCKER_HOST
  trap 'bash scripts/dockerd.sh stop "$work/docker"' EXIT
  echo "demo: started a private Docker engine at $DOCKER_HOST"
fi

agent=./build/src/zel-host-agent
echo "demo: zel-host-agent status -container-name ${ZEL_DEMO_CONTAINER:-zel-node-agent}"
"$agent" status -container-name "${ZEL_DEMO_CONTAINER:-zel-node-agent}"
echo "demo: done (exit $?)"
