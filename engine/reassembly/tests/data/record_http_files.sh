#!/bin/sh
# Records curl fetching and posting files from nginx between two network namespaces of its own (names made
# from its pid), into the capture file $2, taken by tcpdump on the client's side. $1 holds the served
# directory "www" and the file "upload.bin" to post. Fetches: plain.bin, page.html gzip-encoded (chunked),
# sub.txt chunked without encoding, bytes 0-999 of plain.bin, big.bin; then a POST of upload.bin. Every wait
# is bounded; exits non-zero when a step fails. Needs root.
set -e
. "$(dirname "$0")/../../../../common/tests/support/recorder.sh"
dir="$1"; out="$2"
server=vfx-s-$$; client=vfx-c-$$; vs=vfxs$$; vc=vfxc$$
rec_netns $server
rec_netns $client
# Made in the namespaces, so that their deletion takes the pair with them.
ip link add $vc netns $client type veth peer name $vs netns $server
ip -n $server addr add 10.77.0.1/24 dev $vs
ip -n $client addr add 10.77.0.2/24 dev $vc
ip -n $server link set $vs up
ip -n $client link set $vc up
ip -n $server link set lo up
# No segmentation offload, so the capture holds the segments as they are on the wire.
ip netns exec $server ethtool -K $vs tso off gso off gro off >/dev/null 2>&1 || true
ip netns exec $client ethtool -K $vc tso off gso off gro off >/dev/null 2>&1 || true

cat >"$dir/nginx.conf" <<CONF
user root;
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  types { text/html html; text/plain txt; application/octetstream bin; }
  gzip on;
  gzip_min_length 1;
  server {
    listen 10.77.0.1:80;
    root $dir/www;
    location = /sub.txt { sub_filter_types *; sub_filter 'no-such-text' 'x'; }
    location = /upload { client_max_body_size 10m; return 200 "stored\n"; }
  }
}
CONF
rec_spawn "$dir/nginx.out" ip netns exec $server nginx -c "$dir/nginx.conf" -e "$dir/nginx-error.log"

# A large kernel buffer, so that a loaded machine drops nothing of the 6 MB transfer.
rec_tcpdump "$dir/tcpdump.err" ip netns exec $client tcpdump -i $vc -U -Z root -B 65536 -s 0 -w "$out" tcp port 80
dump=$rec_pid

# Fetch only once nginx listens: curl's own retries back off by seconds.
listens() { ip netns exec $server ss -Hltn 'sport = :80' | grep -q LISTEN; }
rec_await 600 listens

fetch() {
  ip netns exec $client curl -s --retry 50 --retry-connrefused --retry-delay 0 --max-time 20 "$@"
}
base=http://10.77.0.1
fetch -o "$dir/got-plain.bin" $base/plain.bin
fetch --compressed -o "$dir/got-page.html" $base/page.html
fetch -o "$dir/got-sub.txt" $base/sub.txt
fetch -r 0-999 -o "$dir/got-range.bin" $base/plain.bin
fetch -o "$dir/got-big.bin" $base/big.bin
fetch -H 'Expect:' -H 'Content-Type: application/octetstream' --data-binary "@$dir/upload.bin" \
  -o "$dir/got-upload.txt" $base/upload

# Six connections, each closed from both ends: twelve FIN segments.
rec_await 600 rec_has "$out" 12 'tcp[tcpflags] & tcp-fin != 0'
rec_stop $dump INT
