// The kernel's and udev's device events, as the station hears of devices plugged in and out.
#pragma once

#include <cstddef>
#include <string>

struct station_uevent {
  std::string action;     // "add", "remove", ...
  std::string subsystem;  // "hidraw", ...
  std::string devname;    // the node's name without /dev/: "hidraw3"
};

// udevd's control socket, there while udevd runs ("/run/udev/control").
// Tests point it at a file of their own.
extern const char* station_udev_control;

// A socket on the kernel's device events: udev's own, sent once udev has
// applied its rules to a device (its permissions set), where udevd runs;
// else the kernel's. -1 with errno when none could be opened.
int station_uevent_open();

// Reads the message waiting on fd into event: 1 when it is a device event,
// 0 when there was none; -1 when messages were lost (the socket's buffer
// ran over), and what was missed is to be found in sysfs. A message that is
// not a device event, or that came neither from the kernel nor from udev
// running as root, is skipped: the sender is checked, as udev itself does.
int station_uevent_receive(int fd, station_uevent* event);

// One message, as the kernel ("add@/devices/...\0KEY=VALUE\0...") or udev
// (a "libudev" header, then KEY=VALUE\0...) sends it.
bool station_uevent_parse(const char* data, size_t size, station_uevent* event);
