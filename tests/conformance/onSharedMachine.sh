#!/usr/bin/env bash
# The conformance program once more, its machine in a server of its own on a private socket:
# every case must pass there as well, requests that the server keeps pending among them.
#   onSharedMachine.sh SIMWIN CONFORMANCE_PROGRAM
set -euo pipefail
simwin=$1
program=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-conformance-XXXXXX")
socket=$dir/machine.sock
stop() {
  "$simwin" stop --socket "$socket" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap stop EXIT
"$simwin" serve --socket "$socket" --detach >/dev/null
SIMWIN_SERVER=$socket KESTREL_CONFORMANCE_DEVICE=required "$program" --gtest_brief=1
