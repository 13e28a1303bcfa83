#!/bin/sh
# Records curl fetching and posting files from nginx between two network namespaces of its own (names made
# from its pid), into the capture file $2, taken by tcpdump on the client's side. $1 holds the served
# directory "www" and the file "upload.bin" to post. Fetches: plain.bin, page.html gzip-encoded (chunked),
# sub.txt chunked without encoding, bytes 0-999 of plain.bin, big.bin; then a POST of upload.bin. Every wait
# is bounded; exits non-zero when a step fails. Needs root.
set -e
dir="$1"; out="$2"
server=vfx-s-$$; client=vfx-c-$$; vs=vfxs$$; vc=vfxc$$
cleanup() {
  [ -n "$web" ] && kill "$web" 2>/dev/null || true
  [ -n "$dump" ] && kill "$dump" 2>/dev/null || true
  ip netns del $server 2>/dev/null || true
  ip netns del $client 2>/dev/null || true
}
trap cleanup EXIT
ip netns add $server
ip netns add $client
ip link add $vc type veth peer name $vs
ip link set $vs netns $server
ip link set $vc netns $client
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
ip netns exec $server nginx -c "$dir/nginx.conf" -e "$dir/nginx-error.log" &
web=$!

# A large kernel buffer, so that a loaded machine drops nothing of the 6 MB transfer.
# Made anew first: the wait below must not read what an earlier tcpdump wrote there.
: >"$dir/tcpdump.err"
ip netns exec $client tcpdump -i $vc -U -Z root -B 65536 -s 0 -w "$out" tcp port 80 2>"$dir/tcpdump.err" &
dump=$!
i=0
until grep -q "listening on" "$dir/tcpdump.err" 2>/dev/null; do
  i=$((i + 1)); [ $i -lt 600 ] || exit 1; sleep 0.05
done

# Fetch only once nginx listens: curl's own retries back off by seconds.
i=0
until ip netns exec $server ss -Hltn 'sport = :80' | grep -q LISTEN; do
  i=$((i + 1)); [ $i -lt 600 ] || exit 1; sleep 0.05
done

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
i=0
until [ "$(tcpdump -r "$out" 'tcp[tcpflags] & tcp-fin != 0' 2>/dev/null | wc -l)" -ge 12 ]; do
  i=$((i + 1)); [ $i -lt 600 ] || exit 1; sleep 0.05
done
kill -INT $dump
wait $dump || true
dump=
