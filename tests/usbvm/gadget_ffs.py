"""USB HID devices on FunctionFS in the test machine, for cases of more than four at once.

The configfs HID function (usb_f_hid) has four minors, so a fifth gadget's
function fails with ENODEV. A FunctionFS function (usb_f_fs) has no such
limit: usbvm_ffs_device serves the same interface, HID descriptor and
report descriptor from user space and reads the interrupt OUT endpoint.
Each gadget binds to a controller of its own (dummy_udc.K), whose host side
is dummy_hcd.K: that is how a gadget's hidraw node is found, since the
nodes' numbers come out in no order when several are plugged in at once.
"""
import glob
import os
import subprocess
import time

from gadget import CONFIGFS, read, report_descriptor, write

FFS_MOUNTS = "/run/usbvm-ffs"


def load_module():
    """usb_f_fs from the host's modules of the same kernel (the initramfs holds only what every case needs)."""
    if not os.path.isdir("/sys/module/usb_f_fs"):
        subprocess.run(["modprobe", "usb_f_fs"], check=True, stdin=subprocess.DEVNULL)


class FfsGadget:
    """One USB HID device of the identity: NAME in configfs with a FunctionFS function, on dummy_udc.INDEX;
    SERIAL its serial number, none where empty."""

    def __init__(self, name, index, serial, vid=0x16C0, pid=0x0478, output_size=1088):
        self.name, self.index, self.serial, self.vid, self.pid = name, index, serial, vid, pid
        self.descriptor = report_descriptor(output_size)
        self.dir = os.path.join(CONFIGFS, name)
        self.udc_file = os.path.join(self.dir, "UDC")
        self.mount = os.path.join(FFS_MOUNTS, name)
        function = f"{self.dir}/functions/ffs.{name}"
        os.makedirs(f"{self.dir}/strings/0x409")
        for key, value in (("idVendor", f"0x{vid:04x}"), ("idProduct", f"0x{pid:04x}"), ("bcdDevice", "0x0100"),
                           ("bcdUSB", "0x0200"), ("strings/0x409/manufacturer", "usbvm"),
                           ("strings/0x409/product", name), ("strings/0x409/serialnumber", serial)):
            # No serial number string at all where it is empty, as many a device has none.
            if value:
                write(f"{self.dir}/{key}", value)
        os.makedirs(f"{self.dir}/configs/c.1/strings/0x409")
        write(f"{self.dir}/configs/c.1/strings/0x409/configuration", "hid")
        write(f"{self.dir}/configs/c.1/MaxPower", "100")
        os.makedirs(function)
        os.symlink(function, f"{self.dir}/configs/c.1/ffs.{name}")
        os.makedirs(self.mount, exist_ok=True)
        subprocess.run(["mount", "-t", "functionfs", name, self.mount], check=True, stdin=subprocess.DEVNULL)
        self.process = None
        self.node = self.port = None

    @property
    def hid_id(self):
        return f"0003:0000{self.vid:04X}:0000{self.pid:04X}"

    def start(self, program, folder, rules):
        """Starts the device end, which gives the function its descriptors (a gadget binds only then)."""
        os.makedirs(folder, exist_ok=True)
        log = os.path.join(folder, "log.txt")
        self.process = subprocess.Popen([program, self.mount, self.udc_file, folder, self.descriptor.hex(), *rules],
                                        stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not (os.path.exists(log) and any(line.split(" ", 1)[1].startswith("ready")
                                               for line in open(log).read().splitlines())):
            assert time.monotonic() < deadline and self.process.poll() is None, \
                f"{self.name}: the device end did not start (status {self.process.poll()})"
            time.sleep(0.02)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self.process = None

    def bound(self):
        return bool(read(self.udc_file))

    def bind(self):
        """Plugs it in; wait_node then finds its node."""
        write(self.udc_file, f"dummy_udc.{self.index}")

    def unbind(self):
        write(self.udc_file, "\n")

    def find_node(self):
        """(node, port) of this gadget's hidraw node, from the host controller in its sysfs path; or None."""
        for path in glob.glob("/sys/class/hidraw/hidraw*"):
            # A node listed may be gone a moment later (another gadget unplugged).
            try:
                parts = os.path.realpath(path, strict=True).split("/")
            except OSError:
                continue
            if f"dummy_hcd.{self.index}" not in parts:
                continue
            at = parts.index(f"dummy_hcd.{self.index}")
            # .../dummy_hcd.K/usbB/B-1/B-1:1.0/0003:16C0:0478.NNNN/hidraw/hidrawN
            return f"/dev/{os.path.basename(path)}", parts[at + 2]
        return None

    def wait_node(self, timeout=30):
        """Waits for the hidraw node of this gadget, plugged in (its uevent says its HID_ID); (node, port)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.find_node()
            if found and os.path.exists(found[0]):
                uevent = read(f"/sys/class/hidraw/{os.path.basename(found[0])}/device/uevent")
                assert f"HID_ID={self.hid_id}" in uevent.split("\n"), f"{found[0]}: {uevent}"
                self.node, self.port = found
                return found
            time.sleep(0.02)
        raise AssertionError(f"{self.name}: no hidraw node within {timeout} s of binding to dummy_udc.{self.index}")

    def wait_gone(self, timeout=20):
        deadline = time.monotonic() + timeout
        while self.find_node():
            assert time.monotonic() < deadline, f"{self.name}: its hidraw node still there {timeout} s after unplugging"
            time.sleep(0.02)
