// The attached devices of the identity, named by where they are plugged in.
#pragma once

#include <string>
#include <vector>

struct station_device {
  unsigned number = 0;   // N of hidrawN
  std::string node;      // its device file, /dev/hidrawN
  std::string port;      // the USB port, as sysfs names it ("3-1", "1-1.4"); empty when not found
  std::string serial;    // the device's serial number (HID_UNIQ); empty when it has none
  std::string instance;  // the HID device's name, new at every plug-in ("0003:16C0:0478.000A")
  int open_error = 0;    // 0 when this user may open the node for writing, else the errno of the refusal
};

// hidrawN, when it is a device of the identity.
bool station_probe(unsigned number, station_device* device);

// Every attached device of the identity, ordered by USB port.
std::vector<station_device> station_find_devices();

// Whether text is a USB port name: a bus number, a dash and port numbers
// joined by dots ("3-1", "1-1.4"), each without a leading zero.
bool station_is_port_name(const std::string& text);

// Text from a device fit to show on a terminal: anything but printable
// ASCII becomes '?', so that a serial number cannot move the cursor or
// change the terminal's settings.
std::string station_printable(const std::string& text);

// A value the program echoes (a command line's option or file name, a
// serial number asked for): printable as above, and a long one cut to its
// start and its length, so that a message stays readable.
std::string station_echoed(const std::string& text);
