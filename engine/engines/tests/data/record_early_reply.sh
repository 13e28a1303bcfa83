#!/bin/sh
# Records two uploads by curl to nginx, whose "return 200" answers a POST before it has read the body, on the
# loopback of the network namespace it runs in (run it under "unshare -n"), into the capture file $2; $1 holds
# the body to upload, "body.bin", and takes nginx's files. Each upload gives curl the first 100000 bytes,
# waits until nginx's answer is in the capture, then the rest: once with a Content-Length, once chunked.
# Every wait is bounded; exits non-zero when a step fails.
set -e
dir="$1"; out="$2"
. "$(dirname "$0")/../../../../common/tests/support/recorder.sh"
mkdir -p "$dir/nginx"
cat >"$dir/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log info;
events { worker_connections 16; }
http {
  access_log off;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  server {
    listen 127.0.0.1:80;
    location /upload { return 200 "stored\n"; }
  }
}
CONF
ip link set lo mtu 1500
ip link set lo up
rec_spawn "$dir/nginx/nginx.out" nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf"
rec_tcpdump "$(dirname "$out")/tcpdump.err" tcpdump -i lo -U -s 0 -w "$out" tcp port 80
dump=$rec_pid
listens() { ss -Hltn 'sport = :80' | grep -q LISTEN; }
rec_await 600 listens
answer='tcp src port 80 and tcp[((tcp[12] >> 4) * 4):4] = 0x48545450'
upload() {
  before=$(tcpdump -r "$out" "$answer" 2>/dev/null | wc -l)
  rm -f "$dir/fifo" && mkfifo "$dir/fifo"
  rec_spawn -i "$dir/fifo" "$dir/curl.err" curl -s --max-time 20 -X POST -T - -H 'Expect:' \
    -H 'Content-Type: application/octet-stream' "$@" -o /dev/null http://127.0.0.1/upload
  client=$rec_pid
  exec 3>"$dir/fifo"
  head -c 100000 "$dir/body.bin" >&3
  rec_await 600 rec_has "$out" $((before + 1)) "$answer"
  tail -c +100001 "$dir/body.bin" >&3
  exec 3>&-
  rec_wait $client
}
upload -H 'Transfer-Encoding:' -H "Content-Length: $(stat -c %s "$dir/body.bin")"
upload
# Two connections, each closed from both ends.
rec_await 200 rec_has "$out" 4 'tcp[tcpflags] & tcp-fin != 0'
rec_stop $dump INT
