# Sourced by the recording scripts of this folder. start_capture FILE FILTER [tcpdump options]: tcpdump on the
# loopback into FILE, each packet written as it is taken (-U), once it listens ($dump is its pid).
# stop_capture FILE FILTER N: stops it once N packets matching FILTER are in FILE. Every wait is bounded;
# both exit non-zero when it runs out.
start_capture() {
  out="$1"; filter="$2"; shift 2
  # Made anew first: the wait below must not read what an earlier tcpdump wrote there.
  : >"$(dirname "$out")/tcpdump.err"
  tcpdump -i lo -U "$@" -w "$out" $filter 2>"$(dirname "$out")/tcpdump.err" &
  dump=$!
  i=0
  until grep -q "listening on" "$(dirname "$out")/tcpdump.err" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 100 ] || { kill $dump; exit 1; }; sleep 0.05
  done
}

stop_capture() {
  i=0
  until [ "$(tcpdump -r "$1" "$2" 2>/dev/null | wc -l)" -ge "$3" ]; do
    i=$((i + 1)); [ $i -lt 200 ] || { kill $dump; exit 1; }; sleep 0.05
  done
  kill -INT $dump
  wait $dump || true
}
