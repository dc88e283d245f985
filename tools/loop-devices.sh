# Sourced by the host scripts that attach loop devices (tools/kiptor-demo,
# scripts/bench). start_loop_session NAME makes a scratch folder in $work
# (under $TMPDIR, default /tmp) and arranges that, on exit and on interrupt,
# every device attached here is detached and the folder removed.
# attach FILE VARIABLE [NODE] attaches FILE and stores in VARIABLE a block
# node of the device made in $work (named NODE, by default as the device),
# so that kiptor writes through a path of the session's own, never one under
# /dev.

start_loop_session() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")"
  loop_devices=()
  trap detach_loop_devices EXIT
  trap 'exit 130' INT TERM
}

detach_loop_devices() {
  for device in "${loop_devices[@]+"${loop_devices[@]}"}"; do
    losetup -d "$device" 2>/dev/null || true
  done
  rm -rf "$work"
}

attach() {
  local device node
  device="$(losetup -f --show "$1")"
  loop_devices+=("$device")
  node="$work/${3:-${device##*/}}"
  # stat prints the major and the minor as two words, in hex, as mknod takes them
  # shellcheck disable=SC2046
  mknod -m 600 "$node" b $(stat -c '0x%t 0x%T' "$device")
  printf -v "$2" '%s' "$node"
}
