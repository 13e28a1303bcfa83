# Sourced (POSIX sh, also under bash's set -u) by the scripts that record captures with real clients and
# servers: the tests' tests/data/record_*.sh and their kin, and scripts/example/make-capture.sh. However the
# script ends (a step that fails under set -e, a wait that runs out, SIGTERM, SIGINT or SIGHUP), its end
# stops every program it started with rec_spawn, each with its process group, and waits for it, then deletes
# the network namespaces it made with rec_netns and the directories of rec_tmpdir; the script's status is
# kept, so a failure still fails it, and a signal ends it with 128 plus the signal's number.
#
# A program is started with its standard input from /dev/null (or a file), its output and errors into a
# file of the script's choice, and descriptors 3 to 9 closed, so that no program holds what the script's
# caller handed it (the pipe a caller reads to its end, a lock), and in a session of its own, so that
# whatever it starts ends with it and a terminal's signals reach the script, whose end stops it.
#
#   rec_spawn [-i INPUT] LOG COMMAND [ARGS...]   COMMAND in the background; its pid in $rec_pid
#   rec_stop PID [SIGNAL]                        SIGNAL (TERM) to its group; waits for it (10 s, then KILL)
#   rec_wait PID                                 waits for a program that ends by itself; its status
#   rec_tcpdump ERR COMMAND [ARGS...]            a capture (COMMAND runs tcpdump) once it listens ($rec_pid)
#   rec_await TRIES COMMAND [ARGS...]            COMMAND until it succeeds, 0.05 s apart; fails the script
#   rec_has FILE N FILTER                        whether FILE holds N packets that match FILTER
#   rec_udp_marker FILE                          a datagram to 127.0.0.1:9, each second, until FILE holds it
#   rec_netns NAME                               a named network namespace, deleted at the end
#   rec_tmpdir                                   a fresh directory, removed at the end, in $rec_dir

rec_pids=
rec_namespaces=
rec_dirs=

# Whether PID is a child of this shell that has not been waited for (a zombie included): only then may its
# number be signalled, since the shell may have reaped a program that ended and the number gone to another.
rec_ours() {
  [ -r "/proc/$1/stat" ] || return 1
  read -r rec_stat <"/proc/$1/stat" 2>/dev/null || return 1
  # shellcheck disable=SC2086
  set -- ${rec_stat##*)}
  [ "${2:-}" = "$$" ]
}

# Whether PID is a child of this shell that still runs (not a zombie).
rec_running() {
  rec_ours "$1" || return 1
  # shellcheck disable=SC2086
  set -- ${rec_stat##*)}
  [ "$1" != Z ]
}

rec_forget() {
  rec_left=
  for rec_q in $rec_pids; do [ "$rec_q" = "$1" ] || rec_left="$rec_left $rec_q"; done
  rec_pids=$rec_left
}

rec_spawn() {
  rec_in=/dev/null
  if [ "$1" = -i ]; then
    rec_in=$2
    shift 2
  fi
  rec_log=$1
  shift
  setsid "$@" <"$rec_in" >"$rec_log" 2>&1 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- &
  rec_pid=$!
  rec_pids="$rec_pids $rec_pid"
}

rec_stop() {
  if rec_ours "$1"; then
    kill "-${2:-TERM}" "-$1" 2>/dev/null || kill "-${2:-TERM}" "$1" 2>/dev/null || true
    rec_n=0
    while rec_running "$1" && [ $rec_n -lt 200 ]; do
      rec_n=$((rec_n + 1))
      sleep 0.05
    done
    # What is left of its group (its children, or itself past the bound); a zombie leader keeps the group's
    # number from being reused.
    if rec_ours "$1"; then kill -KILL "-$1" 2>/dev/null || kill -KILL "$1" 2>/dev/null || true; fi
  fi
  wait "$1" 2>/dev/null || true
  rec_forget "$1"
}

rec_wait() {
  rec_forget "$1"
  wait "$1"
}

rec_await() {
  rec_tries=$1
  shift
  rec_n=0
  until "$@"; do
    rec_n=$((rec_n + 1))
    if [ $rec_n -ge "$rec_tries" ]; then
      echo "$0: gave up waiting for: $*" >&2
      exit 1
    fi
    sleep 0.05
  done
}

rec_has() {
  [ "$(tcpdump -r "$1" "$3" 2>/dev/null | wc -l)" -ge "$2" ]
}

# Sent after the last packet a capture must hold, to a port no handler claims: once tcpdump (which writes in
# order, -U) has written it, it has written everything before it.
rec_udp_marker() {
  rec_marker_tries=0
  rec_await 200 rec_marked "$1"
}

rec_marked() {
  rec_has "$1" 1 'udp dst port 9' && return 0
  if [ $((rec_marker_tries % 20)) -eq 0 ]; then
    printf end | /usr/bin/python3 -c \
      'import socket, sys; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(sys.stdin.buffer.read(), ("127.0.0.1", 9))'
  fi
  rec_marker_tries=$((rec_marker_tries + 1))
  return 1
}

# The file is made anew first: the wait must not read what an earlier tcpdump wrote there.
rec_tcpdump() {
  rec_err=$1
  shift
  : >"$rec_err"
  rec_spawn "$rec_err" "$@"
  rec_await 600 grep -q "listening on" "$rec_err"
}

rec_netns() {
  ip netns add "$1"
  rec_namespaces="$rec_namespaces $1"
}

rec_tmpdir() {
  rec_dir=$(mktemp -d)
  rec_dirs="$rec_dirs $rec_dir"
}

rec_end() {
  rec_status=$?
  set +e
  trap - EXIT INT TERM HUP
  # All asked to end first, then each waited for.
  for rec_p in $rec_pids; do
    if rec_ours "$rec_p"; then kill -TERM "-$rec_p" 2>/dev/null || kill -TERM "$rec_p" 2>/dev/null; fi
  done
  for rec_p in $rec_pids; do rec_stop "$rec_p"; done
  for rec_ns in $rec_namespaces; do ip netns del "$rec_ns" 2>/dev/null; done
  for rec_d in $rec_dirs; do rm -rf "$rec_d"; done
  exit $rec_status
}

trap rec_end EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
