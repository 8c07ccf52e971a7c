#!/bin/busybox sh
# The guest's first process: loads the modules, puts the host's root under a
# RAM overlay, and runs the case's guest script in it; then powers off.
#
# The kernel hands its unknown name=value parameters to init as environment
# variables: usbvm_out is the host folder, shared writable, that holds the
# job (job.json) and takes the results; usbvm_guest the guest script, a
# host path; in an ARM machine, usbvm_job the job script in that folder.
/bin/busybox mkdir -p /proc /sys /dev /host /ram /root
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

fail() {
  echo "usbvm init: $*"
  echo "$*" >/dev/kmsg
  poweroff -f
}

# The order matters: each module's dependencies come before it. hid-generic
# is what makes a plain HID device a hidraw node; dummy_hcd gets one
# controller per device a case may need at once.
for module in $(cat /modules.order); do
  args=
  [ "$module" = dummy_hcd ] && args="num=${usbvm_controllers:-3}"
  insmod "/modules/$module.ko" $args || fail "insmod $module failed"
done

# The host's / read-only over 9p.
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /host || fail "no host share"
[ -n "$usbvm_out" ] || fail "no usbvm_out on the kernel command line"

# An ARM machine runs none of the host's programs: busybox runs the job that
# usbvm.py wrote into the case's folder (arm_machine.py), on our static ARM
# programs of the build under /host, and the host checks what it leaves.
if [ -n "$usbvm_job" ]; then
  mount -t configfs configfs /sys/kernel/config
  mkdir -p /results
  mount -t 9p -o trans=virtio,version=9p2000.L,cache=none,msize=512000 results /results || fail "no results share"
  echo "usbvm init: ready after $(cut -d' ' -f1 /proc/uptime) s"
  sh "/results/$usbvm_job"
  echo "usbvm init: job ended with status $?"
  sync
  poweroff -f
fi

# The host's / is writable in RAM through the overlay, so the guest runs the
# host's build, Python and Wine and writes nothing back.
mount -t tmpfs -o size=75% tmpfs /ram
mkdir -p /ram/upper /ram/work
mount -t overlay -o lowerdir=/host,upperdir=/ram/upper,workdir=/ram/work overlay /root || fail "no overlay"
mount -t proc proc /root/proc
mount -t sysfs sysfs /root/sys
mount -t devtmpfs devtmpfs /root/dev
mkdir -p /root/dev/pts /root/dev/shm
mount -t devpts -o newinstance,ptmxmode=0666 devpts /root/dev/pts
ln -sf pts/ptmx /root/dev/ptmx 2>/dev/null
mount -t tmpfs tmpfs /root/dev/shm
# /tmp stays the overlay's: a clone and its build trees may live there, and
# the guest's own files in it go to RAM like everything else it writes.
mount -t tmpfs tmpfs /root/run
mount -t configfs configfs /root/sys/kernel/config
# The results share, at the same path as on the host.
mkdir -p "/root$usbvm_out"
mount -t 9p -o trans=virtio,version=9p2000.L,cache=none,msize=512000 results "/root$usbvm_out" ||
  fail "no results share"

echo "usbvm init: ready after $(cut -d' ' -f1 /proc/uptime) s"
# A case that needs systemd itself makes it this process instead (usbvm_systemd
# is systemd_init.sh), which powers off when the guest script ends.
[ -n "$usbvm_systemd" ] && exec chroot /root /bin/sh "$usbvm_systemd" "$usbvm_guest" "$usbvm_out/job.json"
chroot /root /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  /usr/bin/python3 -B "$usbvm_guest" "$usbvm_out/job.json"
echo "usbvm init: guest script ended with status $?"
sync
poweroff -f
