#!/usr/bin/env bash
# The main job: a one-node domain (router, configuration, hub and probe agents) in a scratch directory, a hub
# context and a probe context created through the agents, the capture imported by the probe engine in the
# offline run mode, and what the hub measured printed. Every program it starts ends with it, and its scratch
# directory is removed when it ends, also on a failure (after the log lines that say why), unless --keep.
#   scripts/main-job.sh [--keep] [CAPTURE]     (default: the embedded example capture)
#   VELTOR_RUN_MODE=lua scripts/main-job.sh [--keep] [SCRIPT]   (an input-filter script feeds the engine
#                                           instead; default: scripts/example/feed.lua, the example again)
# --keep: the scratch directory stays, and its path is printed at the end. -h, --help: this text.
# Environment: VELTOR_BIN (the built programs, build/release/bin), VELTOR_MAIN_JOB_DIR (the scratch
# directory, made new by default; one that existed before the job is never removed), VELTOR_RUN_MODE (the
# run mode of the import of step 5: offline, the default, or lua; the registration run of step 4 is always
# offline).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The header comment above.
usage() { awk 'NR > 1 { if (!/^#/) exit; sub(/^# ?/, ""); print }' "$0"; }
keep=0
inputs=()
for arg in "$@"; do
  case $arg in
    --keep) keep=1 ;;
    -h | --help) usage; exit 0 ;;
    # A capture whose name begins with "-" is given as ./NAME.
    -*) { echo "[main-job] unknown option \"$arg\""; usage; } >&2; exit 2 ;;
    *) inputs+=("$arg") ;;
  esac
done
mode=${VELTOR_RUN_MODE:-offline}
case $mode in
  offline) default_input=$root/scripts/example/example.pcap ;;
  lua) default_input=$root/scripts/example/feed.lua ;;
  *) echo "[main-job] VELTOR_RUN_MODE must be offline or lua, not \"$mode\"" >&2; exit 2 ;;
esac
capture=$(realpath "${inputs[0]:-$default_input}")
bin=$(realpath "${VELTOR_BIN:-$root/build/release/bin}")
# Only a directory the job made is removed at its end: one chosen by the user may hold more.
made_work=1
if [ -n "${VELTOR_MAIN_JOB_DIR:-}" ] && [ -e "$VELTOR_MAIN_JOB_DIR" ]; then made_work=0; fi
work=${VELTOR_MAIN_JOB_DIR:-$(mktemp -d /tmp/veltor-main-job.XXXXXX)}
mkdir -p "$work"
work=$(realpath "$work")
py=/usr/bin/python3
export VRPC_GEN=$work/vrpc
vrpc() { "$py" "$root/scripts/vrpc.py" "$@"; }

step=setup
step_log=
pids=()
say() { echo "[main-job] $*"; }
begin() { step=$1; step_log=${2:-}; say "$step"; }

finish() {
  local status=$?
  set +e
  if ((status != 0)); then
    say "FAILED at step: $step (exit $status)"
    if [ -n "$step_log" ]; then
      for f in $step_log; do
        [ -s "$f" ] || continue
        say "last lines of $f:"
        tail -n 20 "$f" | sed 's/^/    /'
      done
    fi
  fi
  stop_all
  if ((keep)); then
    say "scratch directory kept: $work"
  elif ((made_work)); then
    rm -rf -- "$work"
  else
    say "scratch directory $work existed before the job: left as it is"
  fi
  exit $status
}
trap finish EXIT
trap 'exit 130' INT TERM

# Whether process $1 is one of this job's programs: their command lines name files in the scratch directory. A
# program that ended, and was reaped, leaves its PID to be taken by any process since.
job_process() {
  local args
  mapfile -d '' args 2>/dev/null <"/proc/$1/cmdline" && [[ "${args[*]}" == *"$work/"* ]]
}

# REPLY: the PID in the file $1 while it is still one of this job's programs.
job_pid() {
  local pid=  # stays empty when the file goes between the look and the read
  [ -f "$1" ] || return 1
  read -r pid 2>/dev/null <"$1" || true  # a last line without its end is read all the same
  [ -n "$pid" ] && job_process "$pid" || return 1
  REPLY=$pid
}

# Ends the hub context's daemons, the engine and the agents, newest first; SIGKILL after a bounded wait.
stop_all() {
  local pidfile pid daemons=()
  # A daemon removes its PID file a moment before it ends (longer under the sanitizers, whose exit checks
  # run after it): the wait is for the processes the files named, not for the files.
  for pidfile in "$work"/run/*/*/run/*.pid; do
    job_pid "$pidfile" && kill -TERM "$REPLY" 2>/dev/null && daemons+=("$REPLY")
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do job_process "${pids[i]}" && kill -TERM "${pids[i]}" 2>/dev/null; done
  for _ in $(seq 100); do
    alive=0
    for pid in "${pids[@]}" "${daemons[@]}"; do job_process "$pid" && alive=1; done
    for pidfile in "$work"/run/*/*/run/*.pid; do
      job_pid "$pidfile" && alive=1
    done
    ((alive)) || break
    sleep 0.1
  done
  for pid in "${pids[@]}" "${daemons[@]}"; do job_process "$pid" && kill -KILL "$pid" 2>/dev/null; done
  for pidfile in "$work"/run/*/*/run/*.pid; do
    job_pid "$pidfile" && kill -KILL "$REPLY" 2>/dev/null
  done
  wait 2>/dev/null
  # What the daemons started and left running (a post-flush program of a daemon killed above, or one such a
  # program left behind) must not outlive the job, in a directory it is about to remove.
  left_programs
  [ -n "$REPLY" ] || return 0
  local left=
  for pid in $REPLY; do
    program_of "$pid"
    left+=" $PROGRAM (pid $pid)"
  done
  say "ending what the job's programs left running:$left"
  kill -TERM $REPLY 2>/dev/null
  for _ in $(seq 50); do
    left_programs
    [ -n "$REPLY" ] || return 0
    sleep 0.1
  done
  kill -KILL $REPLY 2>/dev/null
}

# PROGRAM: the name of the job's program that process $1 runs on the job's files (itself, or a script there run by
# its interpreter); empty for any other process. Read without a fork: the stop looks at every process.
program_of() {
  local args
  PROGRAM=
  mapfile -d '' args 2>/dev/null <"/proc/$1/cmdline" || return 0
  [[ "${args[*]}" == *"$work/"* ]] || return 0
  if [[ "${args[0]:-}" == "$bin/"* ]]; then
    PROGRAM=${args[0]#"$bin/"}
  elif [[ "${args[1]:-}" == "$bin/"* ]]; then
    PROGRAM=${args[1]#"$bin/"}
  fi
}

# REPLY: the PIDs of the processes that run one of the job's programs on its files.
left_programs() {
  local proc pid
  REPLY=
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    ((pid == $$ || pid == BASHPID)) && continue
    program_of "$pid"
    [ -n "$PROGRAM" ] && REPLY+=" $pid"
  done
}

# Waits until the file holds the text (at most SECONDS, default 20).
wait_for() {
  local file=$1 text=$2 seconds=${3:-20}
  for _ in $(seq $((seconds * 10))); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  say "no \"$text\" in $file after $seconds s"
  return 1
}

# One VRP request into the domain through the probe agent's requester; the reply's text on stdout, and on
# stderr as well when it is an error.
request() {
  local reply status=0
  reply=$(vrpc send "ipc://$work/sock/probe0.req" "$1" "${2:-30}") || status=$?
  ((status == 0)) || say "request refused: $reply" >&2
  echo "$reply"
  return $status
}

[ -r "$capture" ] || { say "no capture at $capture"; exit 1; }
for p in veltor veltor_flushd veltor_vrpd veltor_cp_router veltor_cp_config veltor_cp_hub veltor_cp_probe; do
  [ -x "$bin/$p" ] || { say "$bin/$p is not built (run scripts/setup.sh)"; exit 1; }
done
user="$(id -un).$(id -gn)"
# The engine takes its context from the path: .../veltor-probe/<domain>/<probe>/context_<name>/.
etc=$work/etc/veltor-probe/domain0

begin "1/6 certificates and configuration in $work"
mkdir -p "$etc/client_certs" "$work/log" "$work/run" "$work/sock" "$work/data" "$work/configdb"
vrpc cert "$etc" domain0 "domain-frontend=ipc://$work/sock/router-fe" "domain-backend=ipc://$work/sock/router-be" >/dev/null
for node in router0:router0 harouter0:router0 config0:config0 hub0:hub0 probe0:probe0; do
  vrpc cert "$etc" "${node%%:*}" "node-id=${node#*:}" >/dev/null
  cp "$etc/${node%%:*}.cert" "$etc/client_certs/"
done
cat >"$work/router.xml" <<EOF
<ZYDASurgeConfig>
  <Server><User>$user</User></Server>
  <Logging><Logdir>$work/log</Logdir><Logfile>router.log</Logfile><Loglevel>INFO</Loglevel></Logging>
  <Node><DomainRoot>$work/run</DomainRoot><ConfigRoot>$etc</ConfigRoot></Node>
  <DomainServices></DomainServices>
</ZYDASurgeConfig>
EOF
# One control-plane file per agent: NAME LOGFILE [extra XML].
agent_config() {
  cat >"$work/$1.xml" <<EOF
<ZYDASurgeConfig>
  <Node><User>$user</User><HeartbeatSecs>2</HeartbeatSecs><HeartbeatRetries>3</HeartbeatRetries>
    <DomainRoot>$work/run</DomainRoot><ConfigRoot>$etc</ConfigRoot><BinDir>$bin</BinDir><DataDir>$work/data</DataDir></Node>
  <Logging><Logdir>$work/log</Logdir><Logfile>$2</Logfile><Loglevel>INFO</Loglevel></Logging>
  <Domain><LocalReq>ipc://$work/sock/$1.req</LocalReq><LocalRep>ipc://$work/sock/$1.rep</LocalRep></Domain>
  ${3:-}
</ZYDASurgeConfig>
EOF
}
agent_config config0 config-???.log "<ConfigDB><RootDir>$work/configdb</RootDir><DataDir>$root/cplane/config/sql</DataDir></ConfigDB>"
agent_config hub0 cphub-???.log
agent_config probe0 cpprobe-???.log
# The hub context's flushers, one database instance each, are the engine's back ends (meter pipes, fed by key
# hash): as many as the machine has cores, at most the engine's 4. The pipeline's workers (its slabs in
# flight) are as many as the cores, at most 8: the benchmark's fastest configuration is 4 back ends and 8
# workers, and more workers than that only contend for the same cores with the back ends.
backends=$(nproc)
((backends <= 4)) || backends=4
workers=$(nproc)
((workers <= 8)) || workers=8
sed "s|</StatsEngine>|</StatsEngine>\n  <Tuning><InflightTokens>$workers</InflightTokens></Tuning>|" \
  "$root/scripts/example/veltorProbeConfig.xml" >"$work/data/veltorProbeConfig.xml"
grep -qF "<InflightTokens>$workers<" "$work/data/veltorProbeConfig.xml" ||
  { say "no StatsEngine line to set the workers after in scripts/example/veltorProbeConfig.xml"; exit 1; }
flushers=
for ((i = 0; i < backends; i++)); do
  flushers+="<Flusher><DBInstance>$i</DBInstance><Connection>ipc://VXCONTEXTROOT/run/flush$i</Connection></Flusher>"
done
sed "s|<Flusher><DBInstance>0</DBInstance><Connection>ipc://VXCONTEXTROOT/run/flush0</Connection></Flusher>|$flushers|" \
  "$root/scripts/example/veltorHubConfig.xml" >"$work/data/veltorHubConfig.xml"
grep -qF "run/flush$((backends - 1))<" "$work/data/veltorHubConfig.xml" ||
  { say "no flusher line to widen in scripts/example/veltorHubConfig.xml"; exit 1; }
# The domain file the probe's engines read: their node agent's request endpoint.
cat >"$etc/domain.xml" <<EOF
<ZYDASurgeConfig><Domain><LocalReq>ipc://$work/sock/probe0.req</LocalReq></Domain></ZYDASurgeConfig>
EOF

# A program that cannot start says why on its standard error, before it has a log.
begin "2/6 starting the router and the configuration, hub and probe agents" "$work/log/*.out $work/log/*/*.log"
"$bin/veltor_cp_router" -nodemon "$work/router.xml" router0 >"$work/log/router0.out" 2>&1 &
pids+=($!)
wait_for "$work/log/router0/rt-001.log" "Successfully registered this command responder"
for agent in config0:veltor_cp_config hub0:veltor_cp_hub probe0:veltor_cp_probe; do
  node=${agent%%:*}
  "$bin/${agent#*:}" -nodemon "$work/$node.xml" "$node" >"$work/log/$node.out" 2>&1 &
  pids+=($!)
done
for node in config0 hub0 probe0; do
  for _ in $(seq 200); do compgen -G "$work/log/$node/*.log" >/dev/null && break; sleep 0.1; done
  agent_log=$(compgen -G "$work/log/$node/*.log" | head -1) || { say "$node wrote no log within 20 s"; exit 1; }
  wait_for "$agent_log" "REGISTRATION SUCCESS"
done

begin "3/6 creating and starting the hub context \"main\"" "$work/log/hub0/*.log"
# The configuration node keeps the context's configuration database, which the hub and the engine download.
request "command: SUBSYSTEM_INIT destination_node: \"config0\"" >/dev/null
request "command: CONTEXT_CREATE_REQUEST destination_node: \"config0\" context_create_request { context_name: \"main\" }" >/dev/null
request "command: CONTEXT_CREATE_REQUEST destination_node: \"hub0\" context_create_request { context_name: \"main\" }" >/dev/null
request "command: CONTEXT_START_REQUEST destination_node: \"hub0\" context_start_request { context_name: \"main\" }" 60 >/dev/null
hubroot=$work/run/hub0/context_main
for f in flushd vrpd; do
  for _ in $(seq 200); do [ -s "$hubroot/run/$f.pid" ] && break; sleep 0.1; done
  [ -s "$hubroot/run/$f.pid" ] || { say "the hub context's $f did not start"; exit 1; }
done

# The state and start time of process $1 ("" once it is gone), read without a fork so that a busy machine
# cannot fail the look.
# A process that is exiting can show a stat line cut short: such a read is taken again.
proc_state() {
  local pid=$1 stat _
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    read -r stat 2>/dev/null <"/proc/$pid/stat" || break
    set -- ${stat##*) }
    if (($# >= 20)); then REPLY="$1 ${20}"; return 0; fi
  done
  REPLY=
}
# Running: alive, not a zombie its parent (the probe agent) has yet to reap, and still the process first seen
# under that PID, as PIDs are reused.
running() { proc_state "$1"; [ -n "$REPLY" ] && [ "${REPLY%% *}" != Z ] && [ "${REPLY#* }" = "$2" ]; }

engine_logs="$work/log/probe0/context_main/*.log"
flushd_logs="$work/log/hub0/context_main/*.log"
# Lines of the files matching the glob (0 before they exist).
count_lines() { { cat $2 2>/dev/null || true; } | grep -cF -- "$1" || true; }
# The lines of the engine's logs, from line $1 on.
engine_lines() { { cat $engine_logs 2>/dev/null || true; } | tail -n +"$1"; }

# Runs the probe context "main" on one input and waits for the engine to end: a capture in the offline run
# mode, or an input-filter script in the lua run mode ($2, default offline). A failed import ends the job with
# the engine's own error lines.
import_capture() {
  local before run_mode=${2:-offline} success="PCAP Import Success"
  [ "$run_mode" = lua ] && success="PipeLua :  pipeline run end, thread stopped "
  before=$(engine_lines 1 | wc -l)
  request "command: CONTEXT_START_REQUEST destination_node: \"probe0\" context_start_request { context_name: \"main\" run_mode: \"$run_mode\" daemon: false pcap_path: \"$1\" }" 120 >/dev/null
  local pidfile=$work/run/probe0/context_main/run/veltor.pid engine
  for _ in $(seq 100); do [ -s "$pidfile" ] && [ "$(cat "$pidfile")" != "${last_engine:-}" ] && break; sleep 0.1; done
  engine=$(cat "$pidfile" 2>/dev/null) && [ "$engine" != "${last_engine:-}" ] || { say "the engine did not start"; exit 1; }
  last_engine=$engine
  proc_state "$engine"
  local since=${REPLY#* } ended=
  # Polled finely: what the step takes after the last flush stored is read off these waits.
  for _ in $(seq 6000); do running "$engine" "$since" || { ended=1; break; }; sleep 0.02; done
  [ -n "$ended" ] || { say "the import did not end within 120 s"; exit 1; }
  run_log=$(engine_lines $((before + 1)))
  if ! grep -qF "$success" <<<"$run_log"; then
    say "the import of $(basename "$1") failed; the engine's errors:"
    { grep -E '(ERROR|FATAL)' <<<"$run_log" || true; } | sed 's/^/    /' | tail -n 20
    exit 1
  fi
}

# Waits until the flush daemon has stored every engine flush the engines sent (each back end's "GLOBALFLUSH
# POOL Run" is followed by its END_ENGINE_FLUSH; the daemon's flush timer line comes once the end is handled).
wait_for_flushes() {
  local sent stored
  sent=$(count_lines "GLOBALFLUSH POOL Run" "$engine_logs")
  for _ in $(seq 3000); do
    stored=$(count_lines "ENGINE_FLUSH:" "$flushd_logs")
    ((stored >= sent)) && return 0
    sleep 0.02
  done
  say "the flush daemon stored $stored of the $sent engine flushes sent within 60 s"
  exit 1
}

begin "4/6 creating the probe context \"main\" and registering its counter groups" "$work/log/probe0/*.log"
request "command: CONTEXT_CREATE_REQUEST destination_node: \"probe0\" context_create_request { context_name: \"main\" }" >/dev/null
step_log=$engine_logs
# A run on a capture without packets: the engine's plug-ins register their groups in the context's
# configuration on the configuration node, where their byte and packet meters are then made counters of
# volume (type 2) rather than rates, so that the hub stores exact totals.
empty=$work/data/empty.pcap
printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x01\x00\x00\x00' >"$empty"
import_capture "$empty"
contextdb=$work/configdb/domain0/context_main/profile0/VELTORCONFIG.SQDB
# Hosts (bytes, packets), Aggregates (bytes, packets), Apps (bytes), Mac (transmit, receive), HostsIPv6
# (bytes, packets) and ICMP Types (bytes, packets).
sqlite3 "$contextdb" "UPDATE VELTOR_CTL_COUNTERVARS SET VarType = 2 WHERE
  (ItemGUID = '{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}' AND SubItem IN (0, 3)) OR
  (ItemGUID = '{393B5EBC-AB41-4387-8F31-8077DB917336}' AND SubItem IN (0, 1)) OR
  (ItemGUID = '{C51B48D4-7876-479E-B0D9-BD9EFF03CE2E}' AND SubItem = 0) OR
  (ItemGUID = '{4B09BD22-3B99-40FC-8215-94A430EA0A35}' AND SubItem IN (0, 1)) OR
  (ItemGUID = '{9807E97A-6CD2-442F-BB18-8C104C8EB204}' AND SubItem IN (0, 3)) OR
  (ItemGUID = '{FA6466E2-EA6A-4E75-8F39-ADE7708C6F46}' AND SubItem IN (0, 1));
  SELECT changes();" | grep -qx 11 || { say "the counter groups' byte and packet meters are not in $contextdb"; exit 1; }

begin "5/6 importing $(basename "$capture") with $backends back ends and $workers pipeline workers" "$engine_logs"
started=$(date +%s.%N)
started_clock=$(date '+%H:%M:%S 0.%N')
import_capture "$capture" "$mode"
wait_for_flushes
elapsed=$(echo "$(date +%s.%N) - $started" | bc)
# What the engine took and dropped, in its own words.
if [ "$mode" = lua ]; then
  summary=$({ grep -h "script input ended: " <<<"$run_log" || true; } | tail -1)
  [[ $summary =~ ended:\ ([0-9]+)\ packets,\ first\ at\ ([0-9-]+),\ last\ at\ ([0-9-]+)\;\ ([0-9]+)\ dropped ]] ||
    { say "the engine's log holds no summary of the script's input"; exit 1; }
  packets=${BASH_REMATCH[1]} first=${BASH_REMATCH[2]} last=${BASH_REMATCH[3]} failed_steps=${BASH_REMATCH[4]}
  back=0 jump=0 bad=0 empty=0 skipped=0 cut=0
  read_mark="[FLUA] LUA include path"
else
  summary=$({ grep -h "Offline : imported " <<<"$run_log" || true; } | tail -1)
  [[ $summary =~ imported\ ([0-9]+)\ packets,\ ([0-9]+)\ bytes.*first\ packet\ at\ ([0-9-]+),\ last\ at\ ([0-9-]+)\;\ dropped\ ([0-9]+).*MaxJumpForwardSecs\ ([0-9]+)\),\ ([0-9]+)\ with\ a\ bad\ stamp.*,\ ([0-9]+)\ records\ of\ length\ 0,\ ([0-9]+)\ by\ SkipFirst\;\ ([0-9]+)\ records ]] ||
    { say "the engine's log holds no import summary"; exit 1; }
  packets=${BASH_REMATCH[1]} first=${BASH_REMATCH[3]} last=${BASH_REMATCH[4]}
  back=${BASH_REMATCH[5]} jump=${BASH_REMATCH[6]} bad=${BASH_REMATCH[7]} empty=${BASH_REMATCH[8]}
  skipped=${BASH_REMATCH[9]} cut=${BASH_REMATCH[10]} failed_steps=0
  read_mark="Offline : Processing file"
fi
# The seconds of the day of a log line's time; nothing for a line without one. Every look below that may find
# nothing finds it without ending the job under pipefail, so that the job then says what is missing.
line_second() { { grep -o '[0-9][0-9]:[0-9][0-9]:[0-9][0-9] [0-9]*\.[0-9]*' || true; } | head -1 |
  awk -F'[: ]' '{ split($4, f, "."); printf "%.6f", $1 * 3600 + $2 * 60 + $3 + ("0." f[2]) }'; }
if ! grep -qF "GLOBALFLUSH POOL Run" <<<"$run_log"; then
  # An import that took no packet has nothing to flush: the hub's tables stay empty.
  ((packets == 0)) || { say "the engine took $packets packets but sent no engine flush"; exit 1; }
  say "imported 0 packets in $(printf '%.1f' "$elapsed") s, engine start and end included; no packet taken, so no engine flush sent"
else
  # The whole import: from the engine's first look at the file to the flush daemon's end of the last engine
  # flush, by the times of their log lines (seconds of the day).
  read_at=$({ grep -m1 -F "$read_mark" <<<"$run_log" || true; } | line_second)
  [ -n "$read_at" ] || { say "the engine's log holds no \"$read_mark\" line of this import"; exit 1; }
  stored_at=$({ cat $flushd_logs 2>/dev/null || true; } | { grep -F "ENGINE_FLUSH:" || true; } | tail -1 | line_second)
  [ -n "$stored_at" ] || { say "the flush daemon's log holds no \"ENGINE_FLUSH:\" line"; exit 1; }
  whole=$(echo "r = $stored_at - $read_at; if (r < 0) r += 86400; r" | bc)
  say "imported $packets packets in $(printf '%.1f' "$elapsed") s, engine start and end included; $(echo "$packets / ($whole + 0.000001)" | bc) packets/s from the first packet read to the last engine flush stored"
  # What the step took beyond the import: before the engine read its first packet, and after the last flush stored.
  before_read=$(echo "r = $read_at - $(line_second <<<"$started_clock"); if (r < 0) r += 86400; r" | bc)
  say "$(printf '%.2f' "$whole") s from the first packet read to the last flush stored, $(printf '%.2f' "$before_read") s of the engine's start before it, $(printf '%.2f' "$(echo "$elapsed - $whole - $before_read" | bc)") s after it"
fi
# Every message of every engine flush, counted by the engine as it sent it and by the flush daemon as it took it.
sent=$({ cat $engine_logs || true; } | { grep -oE 'ENGINE FLUSH SENT \[[0-9]+\] [0-9]+ messages' || true; } | awk '{ n += $5 } END { print n + 0 }')
taken=$({ cat $flushd_logs || true; } | { grep -oE 'END-ENGINE-FLUSH .* messages=[0-9]+' || true; } | sed 's/.*messages=//' | awk '{ n += $1 } END { print n + 0 }')
((sent == taken)) || { say "the engine sent $sent flush messages over $backends back ends and the flush daemon took $taken"; exit 1; }
say "$sent flush messages sent over $backends back ends, all taken by the flush daemon"
((back == 0)) || say "the engine dropped $back packets stamped more than $jump s before the packets it had taken"
((bad == 0)) || say "the engine dropped $bad packets with a bad stamp, far from the packets around them or outside 1970-2106"
((empty == 0)) || say "the engine dropped $empty records of length 0, which hold no frame"
((skipped == 0)) || say "the engine discarded the first $skipped packets (SkipFirst)"
((cut == 0)) || say "$cut records longer than their snap length were cut to it"
# A directory's files the engine refused, each with its packets (where it could count them) and its reason.
grep -F "Offline : refused " <<<"$run_log" | sed 's/\x1b\[[0-9;]*m//g; s/.*Offline : refused /the engine refused /' |
  while read -r line; do say "$line"; done || true
# A file that ends inside its last record (cut short, as a capture whose writer was killed): its whole records
# were taken, that record dropped.
grep -F " whole records (" <<<"$run_log" |
  sed -nE 's/\x1b\[[0-9;]*m//g; s/.*Offline : (.*) is cut short after ([0-9]+) whole records \((.*)\); the record it ends in is dropped$/the engine dropped the last record of \1, cut short after \2 whole records (\3)/p' |
  while read -r line; do say "$line"; done || true
((failed_steps == 0)) || say "the input script's step() failed $failed_steps times; those packets were dropped"

begin "6/6 asking the query daemon what the hub stored" "$flushd_logs"
# The query daemon reads the groups and meters from the hub's copy of the context's configuration, which the
# configuration node pushes there after every change: wait until it holds what the node's copy holds.
hubdb=$hubroot/config/VELTORCONFIG.SQDB
for _ in $(seq 200); do
  [ "$(sqlite3 "$hubdb" .dump 2>/dev/null)" = "$(sqlite3 "$contextdb" .dump)" ] && break
  sleep 0.1
done
[ "$(sqlite3 "$hubdb" .dump 2>/dev/null)" = "$(sqlite3 "$contextdb" .dump)" ] ||
  { say "the hub's copy of the configuration did not receive the context's groups"; exit 1; }
vrpc report "ipc://$hubroot/run/vrp.sock" "$((first - 3600))" "$((last + 3600))" "$hubroot"
