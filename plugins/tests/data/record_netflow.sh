#!/bin/sh
# Run inside a network namespace of its own (unshare -n): softflowd turns the capture $1 into NetFlow
# exports of version $4 sent to 127.0.0.1:2055, where nfcapd collects them into the directory $3 and
# tcpdump records the datagrams into $2. Every wait is bounded; exits non-zero when a step fails.
set -eu
. "$(dirname "$0")/../../../common/tests/support/recorder.sh"
in=$1 out=$2 dir=$3 version=$4
rec_tmpdir
work=$rec_dir
ip link set lo up
rec_tcpdump "$work/tcpdump.log" tcpdump -i lo -U -n -w "$out" udp dst port 2055 or udp dst port 9
dump=$rec_pid
rec_spawn "$work/nfcapd.log" nfcapd -w "$dir" -p 2055 -b 127.0.0.1 -P "$work/nfcapd.pid"
collector=$rec_pid
# The collector listens before the first export is sent.
collects() { ss -lun | grep -q ':2055 '; }
rec_await 200 collects
rec_spawn "$work/softflowd.log" softflowd -d -r "$in" -n 127.0.0.1:2055 -v "$version" -c "$work/ctl" \
  -p "$work/softflowd.pid"
exporter=$rec_pid
# Reading a file, softflowd waits on its control socket after each batch: poke it until it ends.
exported() {
  rec_running $exporter || return 0
  softflowctl -c "$work/ctl" statistics >/dev/null 2>&1 || true
  return 1
}
rec_await 1200 exported
rec_wait $exporter
rec_udp_marker "$out"
# nfcapd writes its file at its end.
rec_stop $collector INT
rec_stop $dump INT
