// Finding the devices of the identity in sysfs and naming each by its USB port and serial number.
#include "devices.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_link.h"
#include "hidraw.h"

namespace {

// The HID_UNIQ line of the HID device's uevent: the serial number the
// device reports, empty when it has none.
std::string serial_of(unsigned number) {
  char path[512];
  std::snprintf(path, sizeof path, "%s/hidraw%u/device/uevent", hidraw_class_dir, number);
  FILE* file = std::fopen(path, "re");
  if (!file) return std::string();
  std::string serial;
  char line[512];
  constexpr char KEY[] = "HID_UNIQ=";
  while (std::fgets(line, sizeof line, file)) {
    if (std::strncmp(line, KEY, sizeof KEY - 1) != 0) continue;
    serial = line + sizeof KEY - 1;
    while (!serial.empty() && serial.back() == '\n') serial.pop_back();
    break;
  }
  std::fclose(file);
  return serial;
}

// The HID device sits in a USB interface ("3-1:1.0"), which sits in the USB
// device named by its port ("3-1"): the name stays with the socket, where
// hidraw numbers go to whichever device comes next.
std::string port_of(unsigned number) {
  char link[512];
  std::snprintf(link, sizeof link, "%s/hidraw%u/device", hidraw_class_dir, number);
  char target[PATH_MAX];
  if (!realpath(link, target)) return std::string();
  char* slash = std::strrchr(target, '/');
  if (!slash) return std::string();
  *slash = '\0';
  slash = std::strrchr(target, '/');
  std::string interface = slash ? slash + 1 : target;
  const size_t colon = interface.find(':');
  if (colon == std::string::npos) return std::string();
  interface.resize(colon);
  return station_is_port_name(interface) ? interface : std::string();
}

// The numbers of a port name, for ordering "1-2" before "1-10".
std::vector<unsigned long> port_numbers(const std::string& port) {
  std::vector<unsigned long> numbers;
  const char* at = port.c_str();
  while (*at) {
    char* stop = nullptr;
    numbers.push_back(std::strtoul(at, &stop, 10));
    at = *stop ? stop + 1 : stop;
  }
  return numbers;
}

}  // namespace

bool station_is_port_name(const std::string& text) {
  // bus "-" port ("." port)*, each a decimal number
  const size_t dash = text.find('-');
  if (dash == 0 || dash == std::string::npos || dash + 1 == text.size()) return false;
  for (size_t i = 0; i < dash; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  // The kernel numbers buses and ports from 1 and writes no leading zero:
  // "01-001" or "1-0" can never match a device.
  if (text[0] == '0') return false;
  bool after_separator = true;
  for (size_t i = dash + 1; i < text.size(); ++i) {
    if (text[i] == '.') {
      if (after_separator) return false;
      after_separator = true;
    } else if (text[i] >= '0' && text[i] <= '9') {
      if (after_separator && text[i] == '0') return false;
      after_separator = false;
    } else {
      return false;
    }
  }
  return !after_separator && text.size() < 64;
}

std::string station_printable(const std::string& text) {
  std::string shown = text;
  for (char& c : shown) {
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  return shown;
}

std::string station_echoed(const std::string& text) {
  constexpr size_t MOST = 100;
  constexpr size_t KEPT = 60;
  if (text.size() <= MOST) return station_printable(text);
  return station_printable(text.substr(0, KEPT)) + "... (" + std::to_string(text.size()) + " characters)";
}

bool station_probe(unsigned number, station_device* device) {
  if (!hidraw_has_identity(number, DEVICE_VENDOR_ID, DEVICE_PRODUCT_ID)) return false;
  char instance[64];
  if (!hidraw_instance(number, instance, sizeof instance)) return false;
  device->number = number;
  device->node = std::string(hidraw_dev_dir) + "/hidraw" + std::to_string(number);
  device->port = port_of(number);
  device->serial = serial_of(number);
  device->instance = instance;
  // The kernel's own check of an open for reading and writing, with the
  // ids the run will have (its mode, ACLs such as udev's uaccess, the device
  // cgroup, a security module's inode check), without the open: an open of
  // a hidraw node takes the lock every write holds, and while another
  // device has stopped reading it would wait for that device and hold every
  // other device's writes up behind it.
  device->open_error = faccessat(AT_FDCWD, device->node.c_str(), R_OK | W_OK, AT_EACCESS) == 0 ? 0 : errno;
  return true;
}

std::vector<station_device> station_find_devices() {
  std::vector<station_device> devices;
  for (const unsigned number : hidraw_numbers()) {
    station_device device;
    if (station_probe(number, &device)) devices.push_back(device);
  }
  std::stable_sort(devices.begin(), devices.end(), [](const station_device& a, const station_device& b) {
    return port_numbers(a.port) < port_numbers(b.port);
  });
  return devices;
}
