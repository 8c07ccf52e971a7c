"""USB HID gadgets in the test machine: configfs set-up on dummy_hcd's controllers, and the hidraw node each one gets.

Each gadget has one HID function (usb_f_hid) and binds to a controller of
its own (dummy_hcd with num=N makes dummy_udc.0 to .N-1, each its own bus),
so several devices can be there at once. The host side enumerates it at
high speed and usbhid binds to it; hid-generic gives it a hidraw node.
"""
import glob
import os
import time

CONFIGFS = "/sys/kernel/config/usb_gadget"


def report_descriptor(output_size):
    """A vendor-page collection with a 1-byte input report and one OUTPUT_SIZE-byte output report, no report IDs."""
    return bytes([
        0x06, 0x00, 0xFF,  # usage page: vendor defined
        0x09, 0x01,        # usage 1
        0xA1, 0x01,        # collection: application
        0x15, 0x00,        # logical minimum 0
        0x26, 0xFF, 0x00,  # logical maximum 255
        0x75, 0x08,        # report size: 8 bits
        0x95, 0x01,        # report count 1
        0x09, 0x02,        # usage 2
        0x81, 0x02,        # input: data, variable, absolute
        0x96, output_size & 0xFF, output_size >> 8,  # report count
        0x09, 0x03,        # usage 3
        0x91, 0x02,        # output: data, variable, absolute
        0xC0,              # end collection
    ])


def setup_steps(name, index, vid, pid, report_length, no_out_endpoint, output_size):
    """What makes the gadget in configfs, in order: ("mkdir", PATH), ("write", PATH, VALUE) with VALUE a str
    or bytes, ("symlink", PATH, TARGET). An ARM machine's job script takes the same steps in busybox sh."""
    top = os.path.join(CONFIGFS, name)
    function = f"{top}/functions/hid.0"
    steps = [("mkdir", top)]
    steps += [("write", f"{top}/{key}", value) for key, value in
              (("idVendor", f"0x{vid:04x}"), ("idProduct", f"0x{pid:04x}"), ("bcdDevice", "0x0100"),
               ("bcdUSB", "0x0200"))]
    steps.append(("mkdir", f"{top}/strings/0x409"))
    steps += [("write", f"{top}/strings/0x409/{key}", value) for key, value in
              (("manufacturer", "usbvm"), ("product", name), ("serialnumber", f"{index:04d}"))]
    steps += [("mkdir", f"{top}/configs/c.1/strings/0x409"),
              ("write", f"{top}/configs/c.1/strings/0x409/configuration", "hid"),
              ("write", f"{top}/configs/c.1/MaxPower", "100"), ("mkdir", function)]
    steps += [("write", f"{function}/{key}", value) for key, value in
              (("protocol", "0"), ("subclass", "0"), ("report_length", str(report_length)),
               ("report_desc", report_descriptor(output_size)))]
    if no_out_endpoint:
        steps.append(("write", f"{function}/no_out_endpoint", "1"))
    steps.append(("symlink", f"{top}/configs/c.1/hid.0", function))
    return steps


def write(path, value):
    with open(path, "wb" if isinstance(value, bytes) else "w") as f:
        f.write(value)


def read(path):
    with open(path) as f:
        return f.read().strip()


class Gadget:
    """One USB HID device: NAME in configfs, bound to controller dummy_udc.INDEX.

    report_length is also the size of the interrupt endpoints' packets and of
    the gadget's OUT requests: 1,024 or 64 work at high speed (1,088 does
    not: the host clamps it to 1,024 and the configuration fails).
    no_out_endpoint=True sends output reports as SET_REPORT on the control
    endpoint instead, where the host never waits for the device.
    """

    def __init__(self, name, index, vid=0x16C0, pid=0x0478, report_length=1024, no_out_endpoint=False,
                 output_size=1088):
        self.name, self.index, self.vid, self.pid = name, index, vid, pid
        self.dir = os.path.join(CONFIGFS, name)
        self.udc_file = os.path.join(self.dir, "UDC")
        self.function = f"{self.dir}/functions/hid.0"
        for step, path, *value in setup_steps(name, index, vid, pid, report_length, no_out_endpoint, output_size):
            if step == "mkdir":
                os.makedirs(path, exist_ok=True)
            elif step == "write":
                write(path, value[0])
            else:
                os.symlink(value[0], path)
        self.hidraw = None

    @property
    def hid_id(self):
        return f"0003:0000{self.vid:04X}:0000{self.pid:04X}"

    def hidg(self):
        """The device end's node, /dev/hidgN, found by its device number."""
        number = read(f"{self.function}/dev")
        for path in glob.glob("/sys/class/hidg/hidg*/dev"):
            if read(path) == number:
                return "/dev/" + os.path.basename(os.path.dirname(path))
        raise AssertionError(f"{self.name}: no /dev/hidg node with device number {number}")

    def bind(self, timeout=20):
        """Plugs the gadget in and waits for its hidraw node: /dev/hidrawN, the one that was not there before."""
        before = set(hidraw_nodes())
        write(self.udc_file, f"dummy_udc.{self.index}")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            new = [n for n in hidraw_nodes() if n not in before]
            if new:
                node = new[0]
                uevent = read(f"/sys/class/hidraw/{node}/device/uevent")
                assert f"HID_ID={self.hid_id}" in uevent.split("\n"), f"{node}: {uevent}"
                # devtmpfs makes the node a moment after sysfs shows it.
                while not os.path.exists(f"/dev/{node}") and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.hidraw = f"/dev/{node}"
                return self.hidraw
            time.sleep(0.02)
        raise AssertionError(f"{self.name}: no hidraw node within {timeout} s of binding to dummy_udc.{self.index}")


def hidraw_nodes():
    """The hidraw nodes in sysfs, in ascending number."""
    names = [os.path.basename(p) for p in glob.glob("/sys/class/hidraw/hidraw*")]
    return sorted(names, key=lambda n: int(n[len("hidraw"):]))
