# The steps of a case in an ARM machine, for busybox sh: the job script that
# arm_machine.py writes into the case's folder (/results in the guest) reads
# this and calls them. Each device's folder there gets node (its hidraw
# node), uevent (that node's device's), pid and what usbvm_device writes;
# each run's files come from usbvm_run. The host checks them all.

# The names of the hidraw nodes in sysfs, each followed by a space.
hidraw_nodes() {
  for path in /sys/class/hidraw/hidraw*; do
    [ -e "$path" ] && printf '%s ' "${path##*/}"
  done
}

# plugged NAME INDEX RULE...: once the job made gadget NAME in configfs,
# binds it to dummy_udc.INDEX, waits for its new hidraw node and starts the
# device end on it.
plugged() {
  name=$1 index=$2
  shift 2
  gadget=/sys/kernel/config/usb_gadget/$name
  out=/results/$name
  before=" $(hidraw_nodes)"
  echo "dummy_udc.$index" >"$gadget/UDC"
  node=
  tries=0
  while [ -z "$node" ]; do
    for n in $(hidraw_nodes); do
      case $before in *" $n "*) ;; *) node=$n && break ;; esac
    done
    tries=$((tries + 1))
    [ $tries -lt 1000 ] || { echo "$name: no hidraw node after binding to dummy_udc.$index"; return 1; }
    [ -n "$node" ] || sleep 0.02
  done
  # devtmpfs makes the node a moment after sysfs shows it.
  while [ ! -e "/dev/$node" ]; do sleep 0.01; done
  echo "/dev/$node" >"$out/node"
  cat "/sys/class/hidraw/$node/device/uevent" >"$out/uevent"
  number=$(cat "$gadget/functions/hid.0/dev")
  hidg=
  for dev in /sys/class/hidg/hidg*/dev; do
    [ "$(cat "$dev")" = "$number" ] && hidg=/dev/$(basename "$(dirname "$dev")")
  done
  [ -n "$hidg" ] || { echo "$name: no /dev/hidg node with device number $number"; return 1; }
  "$DEVICE_PROGRAM" "$hidg" "$gadget/UDC" "$out" "$@" </dev/null &
  echo $! >"$out/pid"
  tries=0
  until grep -q '^[0-9.]* ready' "$out/log.txt" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 1000 ] || { echo "$name: the device end did not start"; return 1; }
    sleep 0.02
  done
  echo "$name at /dev/$node, its device end on $hidg"
}

# run NUMBER UID ACCESS DEVICE...: the updater as UID (0: root); ACCESS is
# the device whose node an ACL gives to UID first, or -. The nodes of the
# DEVICEs still there are watched for opens.
run() {
  number=$1 uid=$2 access=$3
  shift 3
  options=
  [ "$access" = - ] || options="-a $(cat "/results/$access/node")"
  for name; do
    node=$(cat "/results/$name/node")
    [ -e "$node" ] && options="$options -w $node"
  done
  echo "run $number as uid $uid: $options"
  # shellcheck disable=SC2086 # the options are words
  "$RUN_PROGRAM" "/results/run$number" "$uid" $options -- "$UPDATER"
}

# settled NAME REPORT: waits (up to the kernel's 5 s and 8 s more) until the
# device end has said how much of report REPORT came before the kernel gave up.
settled() {
  tries=0
  until grep -qE "^[0-9.]+ report $2( taken|: [0-9]+ bytes of it had come)" "/results/$1/log.txt"; do
    tries=$((tries + 1))
    [ $tries -lt 65 ] || return 0
    sleep 0.2
  done
}

# finished: ends every device end.
finished() {
  for pid in /results/*/pid; do
    [ -f "$pid" ] && kill "$(cat "$pid")" 2>/dev/null
  done
  sleep 0.5
  sync
}
