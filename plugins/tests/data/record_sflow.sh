#!/bin/sh
# Run inside a network namespace of its own (unshare -n): pmacctd's sFlow probe samples the capture $1 one
# packet in $3 and exports sFlow v5 datagrams (agent 192.0.2.9) to 127.0.0.1:6343, which tcpdump records
# into $2. Every wait is bounded; exits non-zero when a step fails.
set -eu
. "$(dirname "$0")/../../../common/tests/support/recorder.sh"
in=$1 out=$2 rate=$3
rec_tmpdir
work=$rec_dir
ip link set lo up
rec_tcpdump "$work/tcpdump.log" tcpdump -i lo -U -n -w "$out" udp dst port 6343 or udp dst port 9
dump=$rec_pid
cat >"$work/pmacctd.conf" <<CONF
daemonize: false
pcap_savefile: $in
plugins: sfprobe
sfprobe_receiver: 127.0.0.1:6343
sfprobe_agentip: 192.0.2.9
sampling_rate: $rate
CONF
# Reading a file, pmacctd ends at its end, once the probe has sent what it sampled.
rec_spawn "$work/pmacctd.log" timeout 120 pmacctd -f "$work/pmacctd.conf"
rec_wait $rec_pid
rec_udp_marker "$out"
rec_stop $dump INT
