#!/usr/bin/env bash
# A throwaway desktop session on this machine, as a person would have one: a user account
# that may use sudo, an X server that wants its cookie (Xvfb -auth), a window manager
# (openbox), the user's session bus at /run/user/<uid>/bus and a notification daemon (dunst).
# Needs root. Debian packages only (scripts/install-deps.sh installs them).
#
#   desktop-session.sh [options] -- COMMAND...     start a session, run COMMAND as the user
#                                                  inside it, tear it down; COMMAND's exit code
#   desktop-session.sh start STATE [options]       start a session described by folder STATE
#   desktop-session.sh run STATE -- COMMAND...     run COMMAND as the user in that session
#   desktop-session.sh stop STATE                  end everything the start made
#
# Options: --home DIR (the user's home; made if missing; every folder above it must be
# searchable by others), --desktop-name NAME (the desktop folder in user-dirs.dirs,
# default "Desktop"), --user NAME (default kvd<pid>).
# Exit code 77 when not root or when a program the session needs is missing.
set -euo pipefail

die() { echo "desktop-session: $*" >&2; exit 1; }
skip() { echo "desktop-session: $*" >&2; exit 77; }

need_programs() {
  [ "$(id -u)" -eq 0 ] || skip "needs root (it adds a user account)"
  local missing=()
  for p in Xvfb xauth openbox dbus-daemon dunst dunstctl sudo setpriv useradd userdel visudo; do
    command -v "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] || skip "missing programs: ${missing[*]} (run scripts/install-deps.sh)"
}

# Runs a command as the session's user with exactly the session's environment.
as_user() {
  local state=$1; shift
  local -a envs
  mapfile -t envs <"$state/env"
  # shellcheck disable=SC1091
  . "$state/account"
  (cd "$HOME_DIR" && exec setpriv --reuid="$USER_ID" --regid="$GROUP_ID" --init-groups -- env -i "${envs[@]}" "$@")
}

wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

start_background() {  # start_background STATE NAME COMMAND...: as the user, pid kept in STATE/NAME.pid
  local state=$1 name=$2; shift 2
  as_user "$state" "$@" >"$state/$name.log" 2>&1 &
  echo $! >"$state/$name.pid"
}

cmd_start() {
  local state=$1; shift
  local user="kvd$$" home="" desktop_name="Desktop"
  while [ $# -gt 0 ]; do
    case $1 in
      --home) home=$2; shift 2 ;;
      --user) user=$2; shift 2 ;;
      --desktop-name) desktop_name=$2; shift 2 ;;
      *) die "unknown option $1" ;;
    esac
  done
  need_programs
  mkdir -p "$state"
  chmod 700 "$state"
  : >"$state/made"
  [ -n "$home" ] || { home="$state/home/$user"; chmod 711 "$state"; mkdir -p "$state/home"; chmod 755 "$state/home"; }

  id "$user" >/dev/null 2>&1 && die "user $user exists already"
  useradd --no-create-home --home-dir "$home" --shell /bin/bash --user-group "$user"
  echo "user $user" >>"$state/made"
  local uid gid
  uid=$(id -u "$user"); gid=$(id -g "$user")
  printf 'USER_NAME=%q\nUSER_ID=%q\nGROUP_ID=%q\nHOME_DIR=%q\n' "$user" "$uid" "$gid" "$home" >"$state/account"

  if [ ! -d "$home" ]; then
    mkdir -p "$home"
    echo "home $home" >>"$state/made"
  fi
  chown "$uid:$gid" "$home"
  chmod 700 "$home"

  # A person may use sudo; the sandbox root of the project's runs goes along with it.
  local sudoers="/etc/sudoers.d/kelvane-session-$user"
  printf '%s ALL=(ALL:ALL) NOPASSWD: ALL\nDefaults:%s env_keep += "KELVANE_ROOT"\n' "$user" "$user" >"$sudoers.tmp"
  chmod 440 "$sudoers.tmp"
  visudo -cqf "$sudoers.tmp" || { rm -f "$sudoers.tmp"; die "sudoers entry refused"; }
  mv "$sudoers.tmp" "$sudoers"
  echo "sudoers $sudoers" >>"$state/made"

  # The runtime folder a login would have made.
  local run="/run/user/$uid"
  if [ ! -d "$run" ]; then
    mkdir -p "$run"
    echo "runtime $run" >>"$state/made"
  fi
  chown "$uid:$gid" "$run"
  chmod 700 "$run"

  local display=""
  mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
  for n in $(seq 70 199); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
  done
  [ -n "$display" ] || die "no free display number"

  local bus="unix:path=$run/bus"
  cat >"$state/env" <<EOF
HOME=$home
USER=$user
LOGNAME=$user
SHELL=/bin/bash
PATH=/usr/local/bin:/usr/bin:/bin
LANG=${LANG:-C.UTF-8}
DISPLAY=$display
XAUTHORITY=$home/.Xauthority
XDG_RUNTIME_DIR=$run
XDG_SESSION_TYPE=x11
XDG_CURRENT_DESKTOP=Openbox
DBUS_SESSION_BUS_ADDRESS=$bus
EOF

  # The user's folders as a desktop's first login leaves them.
  as_user "$state" mkdir -p "$home/.config" "$home/$desktop_name"
  as_user "$state" sh -c "printf 'XDG_DESKTOP_DIR=\"\$HOME/%s\"\n' \"\$1\" >\"\$HOME/.config/user-dirs.dirs\"" sh "$desktop_name"

  # The X server accepts only clients that hold the cookie in the user's XAUTHORITY.
  local cookie
  cookie=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  as_user "$state" xauth -q -f "$home/.Xauthority" add "$display" MIT-MAGIC-COOKIE-1 "$cookie" 2>/dev/null
  echo "display $display" >>"$state/made"
  start_background "$state" xvfb Xvfb "$display" -auth "$home/.Xauthority" -nolisten tcp -screen 0 1280x800x24
  wait_for 10 test -S "/tmp/.X11-unix/X${display#:}" || die "the X server did not start: $(cat "$state/xvfb.log")"
  wait_for 10 as_user "$state" xauth -f "$home/.Xauthority" list "$display" || die "no cookie"

  start_background "$state" dbus dbus-daemon --session --nofork --nopidfile --address="$bus"
  wait_for 10 test -S "$run/bus" || die "the session bus did not start: $(cat "$state/dbus.log")"

  start_background "$state" openbox openbox
  start_background "$state" dunst dunst
  wait_for 10 as_user "$state" dunstctl is-paused || die "the notification daemon does not answer: $(cat "$state/dunst.log")"
  echo "desktop-session: user $user (uid $uid) on $display, bus $bus"
}

kill_pid_file() {
  local f=$1 pid
  [ -f "$f" ] || return 0
  pid=$(cat "$f")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$f"
}

cmd_stop() {
  local state=$1
  [ -f "$state/made" ] || die "$state is not a session"
  for name in dunst openbox dbus xvfb; do kill_pid_file "$state/$name.pid"; done
  if [ -f "$state/account" ]; then
    # shellcheck disable=SC1091
    . "$state/account"
    # Whatever else runs as the throwaway user (programs the tests started for the person).
    local pids=() p
    for p in /proc/[0-9]*; do
      [ "$(stat -c %u "$p" 2>/dev/null)" = "$USER_ID" ] && pids+=("${p#/proc/}")
    done
    if [ "${#pids[@]}" -gt 0 ]; then
      kill -9 "${pids[@]}" 2>/dev/null || true
      # userdel refuses a user whose processes still run.
      for _ in $(seq 50); do
        local alive=0
        for p in "${pids[@]}"; do [ -e "/proc/$p" ] && alive=1; done
        [ "$alive" -eq 0 ] && break
        sleep 0.1
      done
    fi
  fi
  local kind what
  tac "$state/made" | while read -r kind what; do
    case $kind in
      user) userdel "$what" || echo "desktop-session: user $what was not removed" >&2 ;;
      home) rm -rf --one-file-system "$what" ;;
      sudoers) rm -f "$what" ;;
      runtime) rm -rf --one-file-system "$what" ;;
      display) rm -f "/tmp/.X11-unix/X${what#:}" "/tmp/.X${what#:}-lock" ;;
    esac
  done
  rm -rf --one-file-system "$state"
}

case ${1:-} in
  start) [ $# -ge 2 ] || die "usage: start STATE [options]"; state=$2; shift 2; cmd_start "$state" "$@" ;;
  run)
    [ $# -ge 3 ] || die "usage: run STATE -- COMMAND..."
    state=$2; shift 2; [ "${1:-}" = "--" ] && shift
    as_user "$state" "$@" ;;
  stop) [ $# -ge 2 ] || die "usage: stop STATE"; cmd_stop "$2" ;;
  *)
    opts=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do opts+=("$1"); shift; done
    [ "${1:-}" = "--" ] || die "usage: $0 [options] -- COMMAND..."
    shift
    need_programs
    state=$(mktemp -d /tmp/kelvane-session-XXXXXX)
    trap 'cmd_stop "$state"' EXIT
    cmd_start "$state" "${opts[@]}"
    set +e
    as_user "$state" "$@"
    rc=$?
    set -e
    exit "$rc"
    ;;
esac
