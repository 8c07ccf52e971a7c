#!/bin/sh
# The first process of a machine whose case needs systemd itself (a unit of
# the package, enabled and started as an owner does): init.sh runs this in
# the guest's root, as process 1, instead of the guest script. It writes a
# target of the case's own, which starts the guest script as a service once
# journald and udevd run and powers the machine off when it ends, and makes
# systemd process 1 on it. Nothing else of the host's units starts but what
# the units started pull in.
#
# Usage: systemd_init.sh GUEST_SCRIPT JOB_JSON
set -e
guest=$1
job=$2
units=/etc/systemd/system

# The host's mounts are not this machine's, nor is the host's container.
: >/etc/fstab
rm -f /.dockerenv
mkdir -p "$units"
# What the early boot would start but journald and udevd is masked: the
# machine has nothing for it to do, and some of it walks the host's files
# over 9p (systemd-tmpfiles-setup took over 300 s on two busy cores).
keep=" systemd-journald.service systemd-journald.socket systemd-journald-dev-log.socket systemd-udevd.service \
systemd-udevd-control.socket systemd-udevd-kernel.socket "
for wants in /lib/systemd/system/*.target.wants /etc/systemd/system/*.target.wants; do
  case "$wants" in */multi-user.target.wants | */graphical.target.wants | */default.target.wants) continue ;; esac
  for unit in "$wants"/*; do
    name=${unit##*/}
    case "$keep" in *" $name "*) continue ;; esac
    [ -e "$unit" ] || [ -L "$unit" ] || continue
    ln -sf /dev/null "$units/$name"
  done
done
cat >"$units/usbvm.target" <<EOF
[Unit]
Description=The USB tier's case
Requires=usbvm-guest.service
After=usbvm-guest.service
AllowIsolate=yes
EOF
cat >"$units/usbvm-guest.service" <<EOF
[Unit]
Description=The USB tier's guest script
DefaultDependencies=no
Wants=systemd-journald.service systemd-udevd.service
After=systemd-journald.service systemd-udevd.service
SuccessAction=poweroff-force
FailureAction=poweroff-force

[Service]
Type=oneshot
Environment=PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
ExecStart=/usr/bin/python3 -B $guest $job
TimeoutStartSec=infinity
StandardOutput=journal+console
StandardError=journal+console
EOF
echo "usbvm systemd init: systemd as process 1 after $(cut -d' ' -f1 /proc/uptime) s"
exec /lib/systemd/systemd --unit=usbvm.target --log-target=console --show-status=false
