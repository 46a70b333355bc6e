#!/usr/bin/env bash
# Runs the local stack: installs what is missing, builds the programs the
# stack runs, starts the database front on its embedded storage, places the
# root module with kavro-place from the committed HEAD (exported into the
# state folder as the engine source), applies the root's schema on a run
# over a placed root (kavro apply), then runs kavro_dedidiv, kavro_mcp and
# the web app server (kavro-place serve) until Ctrl-C. A database front that
# ends is started again (a placement or apply it failed is run again); any
# other program that ends stops the stack, named, before or after the stack
# says it runs.
#
# Settings (environment): SURREAL_BIND (127.0.0.1:8000), MCP_BIND
# (127.0.0.1:7878), KAVRO_WEB_BIND (the web app's loopback bind,
# 127.0.0.1:17880), SURREAL_USER (root), SURREAL_PASS (else generated once),
# SURREAL_LOG (info), KAVRO_DB_SYNC (how often the storage is flushed to
# the disk: a duration over 100 ms, every, or never; 1s),
# KAVRO_ROOT_ADMIN_EMAIL (admin@kavro.localhost),
# KAVRO_LOCAL_STATE (the state folder, .kavro-local),
# KAVRO_MODULE_APP_ORIGIN (the origin of each module's web app, with
# {module} for the module's keys; http://{module}.localhost:<web port>),
# KAVRO_LOCAL_SOURCE_REPOSITORY (the engine source's repository when the
# checkout's origin is no https://, ssh:// or git@ address; see
# scripts/engine-snapshot.sh), KAVRO_WEB_APP_TOOLCHAIN_ROOT (a private
# folder holding the web app toolchain instead of the placement's own).
# An address with port 0 takes a free port (one nobody has reserved in
# KAVRO_PORT_RESERVATIONS, the test suite's folder of port reservations, when
# it is set). KAVRO_LOCAL_RESET=1 deletes
# only the state's database storage, and only while no stack of that state
# runs; it names the child modules' folders it leaves. KAVRO_LOCAL_PREBUILT names a build folder whose programs are used as
# they are, with no set-up and no build (the stack test runs the test build
# this way).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
checkout="$PWD"

# What this script says goes to the terminal. It never ends the script: a
# write that fails (a log or a terminal on a full disk, a pipe whose reader
# has gone) is let go, so the stack outlives a disk that fills. (SIGPIPE is
# ignored in a subshell only: the programs start with it as it was.)
say() { (trap '' PIPE && printf 'run-local: %s\n' "$*" >&2 2> /dev/null) || true; }
# A line for a program's log, or for the terminal when the log cannot take it.
note_in_log() { # log text
  printf '\nrun-local: %s\n' "$2" >> "$1" 2> /dev/null || say "$2"
}
# The end of a program's log, on the terminal.
show_log_end() { # log
  (trap '' PIPE && tail -n 20 "$1" >&2 2> /dev/null) || true
}

# A program is known by its pid and the moment it started (field 22 of
# /proc/PID/stat, in clock ticks after boot): bash frees an ended child's pid
# as soon as it reaps it, and on a busy machine the kernel hands the number
# to another process within minutes. A pid that started at another moment
# is another process's: it is never signalled, nor taken for the program.
# Reads the state, parent and start of process `pid` into proc_state,
# proc_parent and proc_since (empty when there is no such process).
read_process() { # pid
  local stat fields
  proc_state="" proc_parent="" proc_since=""
  read -r stat 2> /dev/null < "/proc/$1/stat" || return 0
  read -ra fields <<< "${stat##*) }"
  proc_state="${fields[0]}" proc_parent="${fields[1]}" proc_since="${fields[19]}"
}
# Whether `pid` is still the program that started at `since` (a zombie not
# yet reaped included).
is_program() { # pid since
  [ -n "$1" ] && [ -n "$2" ] || return 1
  read_process "$1"
  [ "$proc_since" = "$2" ]
}
# Whether the program has ended: gone, its pid another process's, or a
# zombie not yet reaped. (A child the shell has reaped already is one
# `wait -n` never reports.)
ended() { # pid since
  ! is_program "$1" "$2" || [ "$proc_state" = Z ]
}
# Sends `signal` to the program if it is still that one, or with `group` to
# the process group it leads; fails when it is not.
signal_program() { # signal pid since [group]
  is_program "$2" "$3" || return 1
  if [ -n "${4:-}" ]; then kill -s "$1" -- "-$2" 2> /dev/null; else kill -s "$1" "$2" 2> /dev/null; fi
}
# Sets child_since to the start of this shell's child `pid`, just started in
# the background; empty when it ended and was reaped first (its number may
# be another's by now).
read_child() { # pid
  read_process "$1"
  child_since=""
  [ "$proc_parent" != "$BASHPID" ] || child_since="$proc_since"
}

# The folder of the checkout whose run-local.sh started the program, while
# that script still runs (the programs are its children); nothing for a
# program a run killed outright left behind.
running_stack_checkout() { # pid
  local parent
  parent="$(awk '/^PPid:/ {print $2}' "/proc/$1/status" 2> /dev/null)" || return 0
  [ -n "$parent" ] && grep -qa 'run-local\.sh' "/proc/$parent/cmdline" 2> /dev/null || return 0
  readlink "/proc/$parent/cwd" 2> /dev/null || true
}
# A program of an earlier run that still runs holds the ports and the storage.
# For a reset it is the stack running now, whose database the reset would
# delete under it; for a start, the stack running now, or what a run killed
# outright left.
refuse_running_stack() { # pid_file [reset]
  [ -s "$1" ] || return 0
  local name pid since running
  while read -r name pid since; do
    # A list an earlier version wrote names no start: its pid alone.
    if { [ -n "$since" ] && is_program "$pid" "$since"; } || { [ -z "$since" ] && kill -0 "$pid" 2> /dev/null; }; then
      if [ -n "${2:-}" ]; then
        say "$name of the local stack is running (pid $pid, listed in ${1#"$checkout"/}); stop the stack (Ctrl-C where it runs) before a reset"
      elif running="$(running_stack_checkout "$pid")" && [ -n "$running" ]; then
        if [ "$running" = "$(pwd -P)" ]; then running="this checkout"; else running="the checkout $running"; fi
        say "the local stack of $running is running ($name pid $pid, listed in ${1#"$checkout"/}); stop it (Ctrl-C where it runs) before starting it again"
      else
        say "$name of an earlier run still runs (pid $pid, listed in ${1#"$checkout"/}); stop it first"
      fi
      exit 1
    fi
  done < "$1"
}
if [ -n "${KAVRO_LOCAL_RESET:-}" ]; then
  reset_state="${KAVRO_LOCAL_STATE:-$checkout/.kavro-local}"
  refuse_running_stack "$reset_state/stack.pids" reset
  rm -rf -- "$reset_state/db" "$reset_state/db.moving" "$reset_state/db.kavro-reserve" "$reset_state/db.front"
  say "deleted the database storage ${reset_state#"$checkout"/}/db; the module files in ${reset_state#"$checkout"/}/root stay, and the next run places the root into a new database over them"
  if [ -e "$reset_state/db.surrealkv" ]; then
    say "the surrealkv storage the move to rocksdb kept stays in ${reset_state#"$checkout"/}/db.surrealkv: delete it once you no longer need it"
  fi
  # The new database knows no child module; their folders stay with the
  # files, and a child of one of their names is made only once it is gone.
  children=()
  for folder in "$reset_state/root/system/modules"/*/; do
    [ -d "$folder" ] && [ ! -L "${folder%/}" ] && children+=("system/modules/$(basename "$folder")")
  done
  if ((${#children[@]})); then
    say "the folders of the child modules stay too (${children[*]}), but the new database knows none of those modules: to make a child of one of their names again, first move its folder out of ${reset_state#"$checkout"/}/root"
  fi
  exit 0
fi

# A stack of this state that runs is told of at once, before a build or
# the set-up spends minutes on what it cannot start.
refuse_running_stack "${KAVRO_LOCAL_STATE:-$checkout/.kavro-local}/stack.pids"

if [ -n "${KAVRO_LOCAL_PREBUILT:-}" ]; then
  build_dir="$(cd "$KAVRO_LOCAL_PREBUILT" && pwd)"
else
  scripts/setup.sh
  # Only the programs the stack runs, optimised, in a folder of their own so
  # they never take turns with the test command's build in build/.
  build_dir="$checkout/${KAVRO_BUILD_DIR:-build-local}"
  programs="kavro_mcp kavro_dedidiv kavro_place kavro_cli deruvudira"
  if [ ! -f "$build_dir/build.ninja" ]; then
    say "first run: building $programs (RelWithDebInfo) into ${build_dir#"$checkout"/}/."
    say "this compiles the shared library and the programs once: about 5 minutes on 8 idle cores, 10 to 14 on 2;"
    say "later runs rebuild only what changed."
  else
    say "building $programs (RelWithDebInfo, ${build_dir#"$checkout"/}/; only what changed)"
  fi
  KAVRO_BUILD_TYPE=RelWithDebInfo KAVRO_BUILD_DIR="$build_dir" KAVRO_BUILD_TARGETS="$programs" \
    scripts/build.sh -DKAVRO_BUILD_TESTS=OFF -DKAVRO_BUILD_BENCHMARKS=OFF
fi
mcp_program="$build_dir/services/mcp/kavro_mcp"
dedidiv_program="$build_dir/dedidiv/kavro_dedidiv"
place_program="$build_dir/local-stack/kavro-place"
cli_program="$build_dir/cli/kavro"
deruvudira_program="$build_dir/tools/deruvudira/deruvudira"
for p in "$mcp_program" "$dedidiv_program" "$place_program" "$cli_program" "$deruvudira_program"; do
  [ -x "$p" ] || { say "missing program $p"; exit 1; }
done

state="${KAVRO_LOCAL_STATE:-$checkout/.kavro-local}"
mkdir -p "$state/log"
state="$(cd "$state" && pwd)"
chmod 700 "$state"
module_root="$state/root"
mkdir -p "$module_root"

# Secrets are made on the first run and kept beside the data, readable by
# the owner only; none of them is built in.
secret_file() { # name bytes
  local file="$state/$1"
  if [ ! -s "$file" ]; then
    (umask 077 && head -c "$2" /dev/urandom | base64 | tr -d '/+=\n' > "$file")
  fi
  chmod 600 "$file"
  printf '%s' "$file"
}
db_pass_file="$state/db-password"
if [ -n "${SURREAL_PASS:-}" ]; then
  (umask 077 && printf '%s' "$SURREAL_PASS" > "$db_pass_file")
fi
db_pass_file="$(secret_file db-password 24)"
client_secret_file="$(secret_file mcp-client-secret 48)"
# The administrator's password, made once; it reaches kavro-place in its
# environment only.
admin_pass_file="$state/admin-password"
if [ ! -s "$admin_pass_file" ]; then
  (umask 077 && head -c 18 /dev/urandom | base64 | tr -d '/+=\n' > "$admin_pass_file" && echo >> "$admin_pass_file")
fi
chmod 600 "$admin_pass_file"
# The administrator's address is chosen on the first run and kept.
if [ ! -s "$state/admin-email" ]; then
  printf '%s\n' "${KAVRO_ROOT_ADMIN_EMAIL:-admin@kavro.localhost}" > "$state/admin-email"
fi
KAVRO_ROOT_ADMIN_EMAIL="$(cat "$state/admin-email")"
export KAVRO_ROOT_ADMIN_EMAIL

# An address with port 0 gets a free port of its host, chosen here, so the
# addresses the programs are told of each other are known before they start.
# It is taken below the ephemeral range, which outgoing connections draw
# their ports from, so none of them takes it before its program binds it; a
# program that still finds its port taken when it starts (another program
# chose it meanwhile) is started again on another one (start_program).
# With KAVRO_PORT_RESERVATIONS (the test suite's folder of port
# reservations), a chosen port is one nobody holds a reservation of, and its
# reservation is taken and held for the stack's life (its programs hold it
# too): a port a test holds while its program is down is never taken.
ephemeral_low="$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2> /dev/null || echo 32768)"
# Takes the reservation of `port`; fails when another holds it.
reserve_port() { # port
  [ -n "${KAVRO_PORT_RESERVATIONS:-}" ] || return 0
  local fd
  { exec {fd}<> "$KAVRO_PORT_RESERVATIONS/$1.lock"; } 2> /dev/null || return 1
  flock -n "$fd" || {
    exec {fd}>&-
    return 1
  }
}
# Sets chosen_bind to the address `bind`, its port chosen when it is 0.
choose_bind() { # host:port [ports to avoid...]
  local bind="$1"
  shift
  chosen_bind="$bind"
  [ "${bind##*:}" = 0 ] || return 0
  local host="${bind%:*}" port avoid=("$@") tries=0
  while true; do
    if ! port="$(node scripts/choose-port.js "$host" "$ephemeral_low" "${avoid[@]}")"; then
      say "$port"
      exit 1
    fi
    reserve_port "$port" && break
    # Reserved by another since the choice.
    avoid+=("$port")
    if ((++tries >= 16)); then
      say "no port below $ephemeral_low on $host that nobody has reserved in $KAVRO_PORT_RESERVATIONS"
      exit 1
    fi
  done
  chosen_bind="$host:$port"
}
ports_of() { local bind; for bind in "$@"; do printf '%s ' "${bind##*:}"; done; }
choose_bind "${SURREAL_BIND:-127.0.0.1:8000}"
surreal_bind="$chosen_bind"
choose_bind "${MCP_BIND:-127.0.0.1:7878}" $(ports_of "$surreal_bind")
mcp_bind="$chosen_bind"
choose_bind "${KAVRO_WEB_BIND:-127.0.0.1:17880}" $(ports_of "$surreal_bind" "$mcp_bind")
web_bind="$chosen_bind"
# Which ports this script chose, and so may choose again.
chosen() { [ "${1##*:}" = 0 ] && echo 1 || echo 0; }
chosen_surreal="$(chosen "${SURREAL_BIND:-}")"
chosen_mcp="$(chosen "${MCP_BIND:-}")"
chosen_web="$(chosen "${KAVRO_WEB_BIND:-}")"
surreal_user="${SURREAL_USER:-root}"
endpoint="http://$surreal_bind"

# A stack of an earlier run that was killed outright may still hold the
# ports and the storage.
refuse_running_stack "$state/stack.pids"
# Every address is checked before anything starts: a second stack on busy
# ports would otherwise reach the first one's database.
if ! bind_faults="$(node - "SURREAL_BIND=$surreal_bind" "MCP_BIND=$mcp_bind" "KAVRO_WEB_BIND=$web_bind" \
  < scripts/check-binds.js)"; then
  while IFS= read -r fault; do say "$fault"; done <<< "$bind_faults"
  exit 1
fi

# The settings every program reads. Process variables win over the
# environment file, which may add others (KAVRO_LOG, AI settings, ...).
export KAVRO_ENV_FILE="$state/kavro.env"
export KAVRO_CUSTOMER=local-stack
export MODULE_ROOT="$module_root"
export SURREAL_USER="$surreal_user"
SURREAL_PASS="$(cat "$db_pass_file")"
export SURREAL_PASS
export SURREAL_ENDPOINT="$endpoint"
export SURREAL_NAMESPACE=root
export SURREAL_DATABASE=main
export NO_COLOR=1
if command -v bwrap > /dev/null; then
  # Debian's bubblewrap carries its security fixes under an older number.
  KAVRO_BWRAP_MIN_VERSION="$(bwrap --version | awk '{print $2}')"
  export KAVRO_BWRAP_MIN_VERSION
fi
# A local model server on this machine is reachable in the local stack.
export KAVRO_OUTBOUND_ALLOW_PRIVATE="${KAVRO_OUTBOUND_ALLOW_PRIVATE:-1}"
# The versions of what is installed here stand for the pinned ones.
export SURREAL_BIN="$checkout/tools/surreal/surreal"
KAVRO_SURREAL_VERSION="$("$SURREAL_BIN" version | awk '{print $1}')"
export KAVRO_SURREAL_VERSION
export DERUVUDIRA_BINARY="$deruvudira_program"
KAVRO_DERUVUDIRA_VERSION="$("$deruvudira_program" --version | awk '{print $2}')"
export KAVRO_DERUVUDIRA_VERSION

# The settings the programs run with, for `kavro user-add`, `apply` and
# `shell` run in this checkout (or with --state): the database password by
# reference to its 0600 file, never itself. Written again when a program is
# started on another port.
stack_env="$state/stack.env"
write_stack_env() {
  (
    umask 077
    cat > "$stack_env.tmp" << EOF
# Written by scripts/run-local.sh at each start; kavro reads it.
KAVRO_ENV_FILE=$KAVRO_ENV_FILE
KAVRO_CUSTOMER=$KAVRO_CUSTOMER
MODULE_ROOT=$MODULE_ROOT
SURREAL_ENDPOINT=$SURREAL_ENDPOINT
SURREAL_USER=$SURREAL_USER
SURREAL_PASS_FILE=$db_pass_file
SURREAL_NAMESPACE=$SURREAL_NAMESPACE
SURREAL_DATABASE=$SURREAL_DATABASE
SURREAL_BIN=$SURREAL_BIN
KAVRO_SURREAL_VERSION=$KAVRO_SURREAL_VERSION
DERUVUDIRA_BINARY=$DERUVUDIRA_BINARY
KAVRO_DERUVUDIRA_VERSION=$KAVRO_DERUVUDIRA_VERSION
MCP_BIND=$mcp_bind
KAVRO_WEB_BIND=$web_bind
EOF
    mv "$stack_env.tmp" "$stack_env"
  )
}
write_stack_env

# The engine source: the committed HEAD with the root and core packages.
engine_source="$state/engine-source"
scripts/engine-snapshot.sh "$engine_source"
if [ -n "$(git status --porcelain --untracked-files=no 2> /dev/null)" ]; then
  say "the checkout has uncommitted changes; they are not placed (HEAD $(git rev-parse --short HEAD) is)"
fi
export KAVRO_SOURCE_REPOSITORY="$engine_source"
placement_dir="$module_root/.kavro-placement"
toolchain_root="${KAVRO_WEB_APP_TOOLCHAIN_ROOT:-$placement_dir/build-toolchain}"

# Each program runs in a session of its own, so Ctrl-C reaches only this
# script, which stops the services before the database they write to.
pids=()
since=()
names=()
logs=()
pid_file="$state/stack.pids"
# Set while stack.pids lags behind the programs (its disk was full): each
# look at the programs tries again.
pid_file_behind=0
write_pid_file() {
  local i listed=""
  for i in "${!pids[@]}"; do
    [ -z "${pids[$i]}" ] || listed+="${names[$i]} ${pids[$i]} ${since[$i]}"$'\n'
  done
  if { printf '%s' "$listed" > "$pid_file.tmp" && mv "$pid_file.tmp" "$pid_file"; } 2> /dev/null; then
    ((!pid_file_behind)) || say "${pid_file#"$checkout"/} lists the programs again"
    pid_file_behind=0
  else
    rm -f "$pid_file.tmp" 2> /dev/null || true
    ((pid_file_behind)) || say "${pid_file#"$checkout"/} could not be written (is its disk full?); it lists the programs as they were until it can"
    pid_file_behind=1
  fi
}
launch() { # log program args... (sets launched and launched_since)
  local log="$1"
  shift
  setsid "$@" >> "$log" 2>&1 < /dev/null &
  launched="$!"
  read_child "$launched"
  launched_since="$child_since"
}
start() { # name log program args...
  local name="$1" log="$2"
  shift 2
  # Each run starts its logs afresh, so a wait for a line sees only this run.
  # The file is made here, before the program starts in the background: a
  # wait that reads it at once then finds it empty rather than missing.
  : > "$log"
  launch "$log" "$@"
  pids+=("$launched")
  since+=("$launched_since")
  names+=("$name")
  logs+=("$log")
  write_pid_file
}
# What a program does while it stops, as the terminal says it.
stopping_text() { # name
  case "$1" in
    web-app) printf 'stopping the web app server' ;;
    kavro_mcp) printf 'stopping kavro_mcp: closing open connections, finishing requests in flight' ;;
    database) printf 'stopping the database front' ;;
    *) printf 'stopping %s' "$1" ;;
  esac
}
# The start-up step running beside the front, in a session of its own, which
# a Ctrl-C at the terminal does not reach.
step_pid=""
step_since=""
# How long the database front may take to stop before it is killed. Its own
# stop ends within some twenty seconds whatever its calls do; one that hangs
# (stopped by a signal, or wedged) would keep its storage and its port from
# the next run.
front_stop_seconds=45
# Set when a program did not end cleanly as it was stopped: an exit status
# other than 0, or a signal other than the SIGTERM it was sent.
stopped_uncleanly=0
stop_all() {
  local i status deadline
  if is_program "$step_pid" "$step_since"; then
    signal_program TERM "$step_pid" "$step_since" group || true
    wait "$step_pid" 2> /dev/null || true
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    if is_program "${pids[$i]}" "${since[$i]}"; then
      say "$(stopping_text "${names[$i]}")"
      signal_program TERM "${pids[$i]}" "${since[$i]}" || true
      if [ "${names[$i]}" = database ]; then
        deadline=$((SECONDS + front_stop_seconds))
        while ! ended "${pids[$i]}" "${since[$i]}" && ((SECONDS < deadline)); do sleep 0.2; done
        if ! ended "${pids[$i]}" "${since[$i]}"; then
          say "the database front had not ended ${front_stop_seconds} s after it was asked to stop; killing it"
          signal_program KILL "${pids[$i]}" "${since[$i]}" || true
        fi
      fi
      status=0
      wait "${pids[$i]}" 2> /dev/null || status=$?
      # Ended as asked: by itself, or by the SIGTERM it was sent (a program
      # that leaves the signal to end it, as the web app server does).
      if ((status != 0 && status != 128 + 15)); then
        stopped_uncleanly=1
        say "${names[$i]} did not stop cleanly ($(end_text "$status")). The end of ${logs[$i]#"$checkout"/}:"
        show_log_end "${logs[$i]}"
      fi
    fi
  done
  rm -f "$pid_file"
}
on_signal() {
  trap '' INT TERM
  say "stopping"
  stop_all
  if ((stopped_uncleanly)); then
    say "stopped, not cleanly: see above"
    exit 1
  fi
  say "stopped"
  exit 0
}
trap on_signal INT TERM
trap stop_all EXIT
: > "$pid_file"

# Whether the socket listening on `port` belongs to the program `pid` or to
# a process it started. A program that answers on the port is not known to
# be this one until then: another program may have taken the port first and
# answer as it would (another stack's service, say), while this one has yet
# to bind it and fail.
holds_listener() { # pid port
  [ -n "$1" ] || return 1
  local listening pid
  listening="$(awk -v port="$(printf ':%04X' "$2")" \
    'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == port { print "socket:[" $10 "]" }' \
    /proc/net/tcp /proc/net/tcp6 2> /dev/null)"
  [ -n "$listening" ] || return 1
  local todo=("$1") held
  while ((${#todo[@]})); do
    pid="${todo[0]}"
    todo=("${todo[@]:1}")
    # Read whole before it is searched: a grep that stops at its first match
    # would end a find still writing, and the pipe would then fail.
    held="$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 -lname 'socket:*' -printf '%l\n' 2> /dev/null || true)"
    [ -n "$held" ] && grep -qxF -f <(printf '%s\n' "$listening") <<< "$held" && return 0
    # shellcheck disable=SC2207 # pids, one word each
    todo+=($(cat /proc/"$pid"/task/*/children 2> /dev/null))
  done
  return 1
}
# Whether the program of place `i` holds the listener on `port`, and was
# still that program after its sockets were read.
place_holds_listener() { # i port
  holds_listener "${pids[$1]}" "$2" && is_program "${pids[$1]}" "${since[$1]}"
}
# How a program ended, from its exit status.
end_text() { # status
  if (($1 > 128)); then printf 'killed by signal %s' "$(kill -l "$(($1 - 128))" 2> /dev/null || echo "$(($1 - 128))")"; else printf 'exit status %s' "$1"; fi
}

# The database front, once it has served: when it ends (a full disk can make
# its engine abort) it is started again, after a pause that grows from 1 s
# to 30 s while it keeps ending within 10 s of its start (a storage it cannot
# open yet), and the other programs reconnect to it. Any other program that
# ends stops the stack.
database_command=()
database_serves=0
database_restart_at=0
database_pause=1
database_started_at=0
restart_database_when_due() {
  [ -z "${pids[0]}" ] || return 0
  ((SECONDS >= database_restart_at)) || return 0
  note_in_log "${logs[0]}" "starting the database front again"
  # The password reaches the front in its environment only, as at the start;
  # the variable is as it was after (a step still starting needs it).
  SURREAL_PASS="$(cat "$db_pass_file")" launch "${logs[0]}" "${database_command[@]}"
  pids[0]="$launched"
  since[0]="$launched_since"
  database_started_at=$SECONDS
  write_pid_file
  say "started the database front again (pid ${pids[0]})"
}
# Exit statuses that a `wait -n` collected, by pid.
declare -A end_status=()
# Notices every program that has ended, whenever it ended.
watch_programs() {
  local i status
  ((!pid_file_behind)) || write_pid_file
  for i in "${!pids[@]}"; do
    [ -n "${pids[$i]}" ] || continue
    # A program that may lose its port as it starts is judged by await.
    ((i != starting)) || continue
    ended "${pids[$i]}" "${since[$i]}" || continue
    if [ -n "${end_status[${pids[$i]}]:-}" ]; then
      status="${end_status[${pids[$i]}]}"
      # The number may come round to a later program.
      unset "end_status[${pids[$i]}]"
    else
      status=0
      wait "${pids[$i]}" 2> /dev/null || status=$?
    fi
    if ((i == 0 && database_serves)); then
      if ((SECONDS - database_started_at >= 10)); then database_pause=1; fi
      # The front learns at its next start how this one ended: a fault holds
      # away the members whose calls it was running, a stop from outside
      # nobody. A line that cannot be written (a full disk) is let go.
      { mkdir -p "$state/db.front" && end_text "$status" > "$state/db.front/ended"; } 2> /dev/null || true
      say "the database front ended ($(end_text "$status")); starting it again in ${database_pause} s. The end of ${logs[0]#"$checkout"/}:"
      show_log_end "${logs[0]}"
      pids[0]=""
      write_pid_file
      database_restart_at=$((SECONDS + database_pause))
      database_pause=$((database_pause * 2 > 30 ? 30 : database_pause * 2))
      continue
    fi
    say "${names[$i]} ended on its own ($(end_text "$status")); stopping the others. The end of ${logs[$i]#"$checkout"/}:"
    show_log_end "${logs[$i]}"
    exit 1
  done
  restart_database_when_due
}

# Waits until `test` succeeds, failing when a program ends (the database
# front apart once it serves) or `seconds` pass (generous: a program that is
# still starting on a loaded machine is no fault).
await() { # what log seconds test...
  local what="$1" log="$2" seconds="$3"
  shift 3
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    if lost_its_port; then return 2; fi
    watch_programs
    if ((SECONDS > deadline)); then
      say "$what did not become ready within $seconds s; see ${log#"$checkout"/}"
      exit 1
    fi
    sleep 0.2
  done
}

# A program started on a port this script chose can still find the port
# taken when it binds (another program chose the same one meanwhile). While
# `starting` names the place of such a program, await returns 2 once it has
# ended saying so, and serve_on_chosen_port starts it again on another port.
starting=-1
starting_from=0
lost_its_port() {
  ((starting >= 0)) && [ -n "${pids[$starting]}" ] && ended "${pids[$starting]}" "${since[$starting]}" || return 1
  # Node and the C++ programs word it alike. A program that ended for
  # another reason is left to watch_programs.
  if ! tail -c +"$((starting_from + 1))" "${logs[$starting]}" | grep -qi 'address already in use'; then
    starting=-1
    return 1
  fi
  wait "${pids[$starting]}" 2> /dev/null || true
  pids[$starting]=""
  write_pid_file
}
# Starts `name` in place `i`: a new place with its log begun afresh, or the
# place it had, its log kept. A port this script chose may be given up
# (`movable`): the log is then watched from here for its loss.
start_in() { # i movable name log program args...
  local i="$1" movable="$2" name="$3" log="$4"
  shift 4
  starting=-1
  if ((movable)); then
    starting="$i"
    starting_from="$(stat -c %s "$log" 2> /dev/null || echo 0)"
  fi
  if ((i == ${#pids[@]})); then
    start "$name" "$log" "$@"
    starting_from=0
  else
    launch "$log" "$@"
    pids[$i]="$launched"
    since[$i]="$launched_since"
    write_pid_file
  fi
}
# Ends the program of place `i`, which is started again after.
stop_place() { # i
  signal_program TERM "${pids[$1]}" "${since[$1]}" || true
  wait "${pids[$1]}" 2> /dev/null || true
  pids[$1]=""
  write_pid_file
}
# Runs `starter` (which starts a program in place `i` and waits until it
# serves, as await: 2 when the program lost its port first) until it serves,
# each time the port was taken on another port this script chooses, at most
# five times. `variable` names the address the program listens on.
serve_on_chosen_port() { # i chosen variable what starter
  local i="$1" chosen="$2" variable="$3" what="$4" starter="$5" tries=0 status old next
  while true; do
    status=0
    "$starter" "$i" "$chosen" || status=$?
    starting=-1
    ((status == 2)) || return "$status"
    old="${!variable}"
    if ((++tries >= 5)); then
      say "$what could not listen on $old, nor on the ports chosen before: other programs took each; the end of ${logs[$i]#"$checkout"/}:"
      tail -n 20 "${logs[$i]}" >&2
      exit 1
    fi
    choose_bind "${old%:*}:0" $(ports_of "$surreal_bind" "$mcp_bind" "$web_bind")
    next="$chosen_bind"
    printf -v "$variable" '%s' "$next"
    say "$what could not listen on $old, which another program took as it started; starting it on $next"
    write_stack_env
  done
}

# The database's storage is rocksdb, in db/. A state of an earlier version
# keeps it on surrealkv storage there, which lost rows written in batches of
# a thousand when it was opened again: its data moves to rocksdb before
# anything uses it. It is copied into db.moving, which is opened again and
# compared with the earlier storage table by table and row by row; only
# then does db become db.surrealkv (kept for the operator to delete) and
# db.moving become db. A move that ends half-way leaves db as it was, and
# the next run moves it again from the start.
# Whether a folder holds a surrealkv storage (rocksdb keeps no such files).
is_surrealkv() { # folder
  [ ! -f "$1/CURRENT" ] && { [ -e "$1/manifest" ] || [ -d "$1/wal" ] || [ -d "$1/sstables" ]; }
}
move_earlier_storage() {
  local db="$state/db" moving="$state/db.moving" kept="$state/db.surrealkv" log="$state/log/move.log" pid status=0
  # A move that was compared and whose earlier storage was set aside, but
  # that ended before the new storage took its place.
  if [ ! -e "$db" ] && [ -f "$moving/CURRENT" ] && [ -e "$kept" ]; then
    mv -- "$moving" "$db"
    say "the database's move to rocksdb had been compared but not yet put in place: it is now in ${db#"$checkout"/}"
    return
  fi
  is_surrealkv "$db" || return 0
  if [ -e "$kept" ]; then
    say "${db#"$checkout"/} is a surrealkv storage to move to rocksdb, but ${kept#"$checkout"/}, where it would be kept, exists already: move that away first"
    exit 1
  fi
  rm -rf -- "$moving"
  say "moving the database from its earlier surrealkv storage to rocksdb: every row is copied into ${moving#"$checkout"/}, which is then opened again and compared with ${db#"$checkout"/} table by table and row by row (see ${log#"$checkout"/})"
  # Listed while it runs, so a run started beside it refuses to start.
  : > "$log"
  launch "$log" env SURREAL_BUCKET_FOLDER_ALLOWLIST="$module_root" \
    tools/surreal/surreal move-storage "surrealkv://$db" "rocksdb://$moving"
  pid="$launched"
  pids=("$pid")
  since=("$launched_since")
  names=(storage-move)
  logs=("$log")
  write_pid_file
  wait "$pid" || status=$?
  pids=()
  since=()
  names=()
  logs=()
  write_pid_file
  if ((status != 0)); then
    rm -rf -- "$moving"
    say "the database's move to rocksdb failed ($(end_text "$status")): ${db#"$checkout"/} is as it was, and the next run moves it again from the start. The end of ${log#"$checkout"/}:"
    show_log_end "$log"
    exit 1
  fi
  mv -- "$db" "$kept"
  mv -- "$moving" "$db"
  while IFS= read -r line; do say "$line"; done < <(grep -E '^(moved |[0-9]+ accesses have new signing keys)' "$log")
  say "the database is now on rocksdb in ${db#"$checkout"/}; its earlier surrealkv storage is kept in ${kept#"$checkout"/}: delete it once you no longer need it"
}
move_earlier_storage

# A new database (after a reset) gets its root placed afresh over the module
# files that are there; the placement an earlier database's root left beside
# them belongs to that root and goes, the fetched web app toolchain apart.
if [ ! -e "$state/db" ] && [ -d "$placement_dir/root-placement" ]; then
  for entry in "$placement_dir"/* "$placement_dir"/.[!.]*; do
    if [ -e "$entry" ] || [ -L "$entry" ]; then
      [ "$entry" = "$placement_dir/build-toolchain" ] || rm -rf -- "$entry"
    fi
  done
  say "the database is new: the root is placed into it over the module files in ${module_root#"$checkout"/}/, which stay"
fi

# The storage flushes its log to the disk once a second instead of at every
# commit: a flush at every commit made a bot turn take a fifth longer and
# the watcher's first pass of a module nearly three times as long. The front
# hands each commit to the system before it answers and flushes the log
# itself (tools/surreal/src/storage/log_sync.mjs), so a stopped or killed front loses
# nothing; a crash of the machine may lose the last second.
db_sync="${KAVRO_DB_SYNC:-1s}"
say "database front on $endpoint (storage ${state#"$checkout"/}/db, flushed to the disk: $db_sync)"
front_ready() { tools/surreal/surreal isready --endpoint "$endpoint" > /dev/null 2>&1; }
# The front last seen serving (its pid and start): one started again since
# is waited for before a step that needs it.
front_serving=""
front_serves() {
  front_ready && place_holds_listener 0 "${surreal_bind##*:}" && front_serving="${pids[0]} ${since[0]}"
}
await_front_again() {
  [ "${pids[0]} ${since[0]}" != "$front_serving" ] || return 0
  await "the database front" "$state/log/db.log" 180 front_serves
}
start_database() { # place movable
  endpoint="http://$surreal_bind"
  export SURREAL_ENDPOINT="$endpoint"
  # The front's state (the members' calls in flight, the accounts it holds)
  # beside its storage; the watcher's and the service's own module
  # accounts are the system's and never held.
  database_command=(env SURREAL_BUCKET_FOLDER_ALLOWLIST="$module_root"
    KAVRO_FRONT_STATE_DIR="$state/db.front" KAVRO_FRONT_SYSTEM_ACCESSES=module_service
    tools/surreal/surreal start --bind "$surreal_bind" --user "$surreal_user" --log "${SURREAL_LOG:-info}"
    "rocksdb://$state/db?sync=$db_sync")
  start_in "$1" "$2" database "$state/log/db.log" "${database_command[@]}"
  database_started_at=$SECONDS
  await "the database front" "$state/log/db.log" 180 front_serves
}
serve_on_chosen_port "${#pids[@]}" "$chosen_surreal" surreal_bind "the database front" start_database
database_serves=1

# Runs a step in the background, its output into `log`, while the front is
# watched: a front that ends meanwhile ends the step at once, which has then
# failed (it would only wait for the front until it gave up). The step runs
# in a session of its own, so that ending it ends what it started: the
# command is `setsid program…`, or a function that execs one (place_root).
# The shell's own notice of a program that ended stays off the terminal: the
# script tells of it in its words.
step_beside_front() { # log command...
  local log="$1" front="${pids[0]}" front_since="${since[0]}" status=0
  shift
  "$@" >> "$log" 2>&1 < /dev/null &
  step_pid="$!"
  read_child "$step_pid"
  step_since="$child_since"
  {
    while ! ended "$step_pid" "$step_since"; do
      if ended "$front" "$front_since"; then
        note_in_log "$log" "the database front ended during this step; the step was stopped"
        signal_program TERM "$step_pid" "$step_since" group || true
        break
      fi
      sleep 0.2
    done
    wait "$step_pid" || status=$?
  } 2> /dev/null
  step_pid=""
  step_since=""
  return "$status"
}

# Runs a start-up step that works on the database (the placement, the schema
# apply), its output into `log`. A front that ends meanwhile is named and
# started again, as it is later, and a step that failed then is run again
# once the front serves (as the next run of this script would run it), at
# most five times; a step that fails otherwise stops the stack.
front_step() { # what log command...
  local what="$1" log="$2" tries=0 front
  shift 2
  : > "$log"
  while true; do
    front="${pids[0]} ${since[0]}"
    if step_beside_front "$log" "$@"; then
      watch_programs
      await_front_again
      return 0
    fi
    watch_programs
    if [ "${pids[0]} ${since[0]}" = "$front" ] || ((++tries >= 5)); then
      say "$what failed; the end of ${log#"$checkout"/}:"
      show_log_end "$log"
      exit 1
    fi
    await_front_again
    say "$what failed while the database front was away; trying again"
  done
}

if [ ! -f "$toolchain_root/config.json" ]; then
  say "first run: kavro-place fetches the web app's packages (pnpm, about 73 MB) into ${toolchain_root#"$checkout"/} and builds the web app"
fi
# The pinned pnpm first, so the toolchain copies it instead of downloading.
# The administrator's password reaches kavro-place alone.
place_root() {
  KAVRO_ROOT_ADMIN_PASSWORD="$(head -n 1 "$admin_pass_file")" \
    PATH="$checkout/tools/web-app-toolchain/node_modules/.bin:$PATH" exec setsid "$place_program"
}
front_step "placing the root" "$state/log/place.log" place_root
grep -v '^applied ' "$state/log/place.log" || true
# kavro-place applies the root's schema only when it places the root. A run
# over a placed root has just brought the root's module files (the kernel
# schema among them) up to the engine source; the schema apply, with its
# migration files, brings the database after them, so a stack made by an
# earlier checkout takes its kernel changes in place. The services start
# only on a database that matches the schema they were built with.
if ! grep -q '^placed root instance; ' "$state/log/place.log"; then
  front_step "applying the root's schema" "$state/log/apply.log" setsid "$cli_program" apply
  grep -v '^applied ' "$state/log/apply.log" || true
fi
# Shown by the run that seeds the administrator with it, which is not always
# the run that made it: a first run can stop before the placement (a busy
# port), and a reset seeds the administrator again.
if grep -q '^placed root instance; ' "$state/log/place.log"; then
  say "administrator password (kept in ${admin_pass_file#"$checkout"/}): $(head -n 1 "$admin_pass_file")"
fi

start kavro_dedidiv "$state/log/dedidiv.log" "$dedidiv_program"
export MCP_OAUTH_CLIENT_ID=kavro-local
# The web app signs in at the service from its own origin. A child module
# is made from what the root placement published: the served source, the
# child generations beside it and the engine source; its web app is built
# over a package store kept in the placement's web-app-builds.
# Each module's app is served on a host of its own under localhost (a
# browser takes every *.localhost for this machine): no module's app shares
# storage, frames or cookies with another's.
module_host='{module}.localhost'
module_app_origin="${KAVRO_MODULE_APP_ORIGIN:-}"
service_place=${#pids[@]}
service_told_web=""
# Ready once it answers, as the web app server is: what its log keeps
# depends on KAVRO_LOG. Bounded, as isready is.
service_ready() { # place
  curl -fs --max-time 5 -o /dev/null "http://$mcp_bind/.well-known/oauth-authorization-server" &&
    place_holds_listener "$1" "${mcp_bind##*:}"
}
start_service() { # place movable
  export MCP_BIND="$mcp_bind"
  export KAVRO_MODULE_APP_ORIGIN="${module_app_origin:-http://$module_host:${web_bind##*:}}"
  MCP_OAUTH_CLIENT_SECRET="$(cat "$client_secret_file")"
  export MCP_OAUTH_CLIENT_SECRET
  service_told_web="$web_bind"
  MCP_APP_ORIGIN="http://$web_bind" MCP_ALLOWED_ORIGINS="http://$web_bind" \
    KAVRO_WEB_APP_TOOLCHAIN="$toolchain_root/config.json" \
    KAVRO_CORE_SPA_SOURCE="$placement_dir/core-spa-source.json" \
    KAVRO_CHILD_GENERATIONS="$placement_dir/child-generations" \
    KAVRO_WEB_APP_BUILDS="$placement_dir/web-app-builds" \
    start_in "$1" "$2" kavro_mcp "$state/log/mcp.log" "$mcp_program"
  local status=0
  await kavro_mcp "$state/log/mcp.log" 180 service_ready "$1" || status=$?
  unset MCP_OAUTH_CLIENT_SECRET
  return "$status"
}
serve_on_chosen_port "$service_place" "$chosen_mcp" mcp_bind kavro_mcp start_service

# The browser is given the service's own address as MCP and issuer URL;
# the app server relays the sign-in and MCP paths to it as well. Its
# config.js names the database front as the database address (the web app
# itself reaches its module through the service's appRpcUrl).
# Bounded, as isready is: a program that took the port may never answer.
web_ready() { # place
  curl -fs --max-time 5 -o /dev/null "http://$web_bind/config.js" && place_holds_listener "$1" "${web_bind##*:}"
}
start_web() { # place movable
  # The service was told the web app's address: a new one is told to a
  # service started again.
  if [ "$service_told_web" != "$web_bind" ]; then
    say "starting kavro_mcp again, for the web app's new address"
    stop_place "$service_place"
    serve_on_chosen_port "$service_place" "$chosen_mcp" mcp_bind kavro_mcp start_service
  fi
  KAVRO_MCP_URL="http://$mcp_bind" KAVRO_PUBLIC_MCP_URL="http://$mcp_bind" KAVRO_PUBLIC_ORIGIN="http://$web_bind" \
    KAVRO_PUBLIC_SURREAL_URL="ws://$surreal_bind" \
    KAVRO_WEB_BIND="$web_bind" \
    start_in "$1" "$2" web-app "$state/log/web.log" "$place_program" serve
  await "the web app server" "$state/log/web.log" 120 web_ready "$1"
}
serve_on_chosen_port "${#pids[@]}" "$chosen_web" web_bind "the web app server" start_web
unset SURREAL_PASS

# Said only when every program is up at this moment: one that has ended
# since the script last looked stops the stack here, named, and a front
# that ended is waited for until it serves again.
watch_programs
await_front_again
# The front says in its log when its disk goes under the margin it keeps
# free and when there is room again (tools/surreal/src/disk_guard.mjs): the
# last such line since it last started tells whether it refuses writes now.
disk_word="$(awk '/ INFO keeping .* free on the storage.s disk / { said = "" }
  / WARN the database.s disk is (full|nearly full): / { said = $0 }
  / INFO the database.s disk has room again: / { said = "" }
  END { sub(/^[^ ]* WARN /, "", said); print said }' "${logs[0]}" 2> /dev/null || true)"
if [ -n "$disk_word" ]; then
  say "the database's disk is under the room its front keeps free, so the database takes no writes of notes, accounts or settings until there is room again (the front: $disk_word); free space on that disk, and writes are taken again on their own"
fi
admin_email="$KAVRO_ROOT_ADMIN_EMAIL"
cat << EOF
Kavro is running.
  web app:        http://$web_bind/
  MCP endpoint:   http://$mcp_bind/mcp
  sign in as:     $admin_email, password in ${admin_pass_file#"$checkout"/}
  database:       $endpoint (user $surreal_user, password in ${db_pass_file#"$checkout"/})
  module files:   ${module_root#"$checkout"/}/
  logs:           ${state#"$checkout"/}/log/
Press Ctrl-C to stop.
EOF

# Until Ctrl-C, or until a program other than the database front ends. A
# pause of a second between looks, cut short when a child ends.
while true; do
  watch_programs
  running_pids=()
  for pid in "${pids[@]}"; do [ -z "$pid" ] || running_pids+=("$pid"); done
  sleep 1 &
  gone=""
  status=0
  wait -n -p gone "${running_pids[@]}" "$!" 2> /dev/null || status=$?
  [ -z "$gone" ] || end_status[$gone]=$status
done
