# Sourced by the host scripts that attach loop devices (tools/kiptor-demo,
# scripts/bench). start_loop_session NAME makes a scratch folder in $work
# (under $TMPDIR, default /tmp) and arranges that, on exit and on interrupt,
# every device attached here is detached and the folder removed. attach FILE VARIABLE attaches FILE and
# stores the device in VARIABLE.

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
  local device
  device="$(losetup -f --show "$1")"
  loop_devices+=("$device")
  printf -v "$2" '%s' "$device"
}
