// The device events of the kernel and of udev, read from a netlink socket.
#include "uevent.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

const char* station_udev_control = "/run/udev/control";

namespace {

// The multicast groups of NETLINK_KOBJECT_UEVENT.
constexpr unsigned GROUP_KERNEL = 1;
constexpr unsigned GROUP_UDEV = 2;

// udev's header in front of the properties of each of its messages; the
// fields are in the sender's byte order but for the magic, which is big-endian.
struct udev_header {
  char prefix[8];  // "libudev" and a NUL
  uint32_t magic;  // 0xfeedcafe
  uint32_t header_size;
  uint32_t properties_offset;
  uint32_t properties_length;
  uint32_t filter_subsystem_hash;
  uint32_t filter_devtype_hash;
  uint32_t filter_tag_bloom_high;
  uint32_t filter_tag_bloom_low;
};
constexpr uint32_t UDEV_MAGIC = 0xfeedcafe;

// KEY=VALUE strings, each ended by a NUL (the last one may be cut short).
void read_properties(const char* at, const char* end, station_uevent* event) {
  while (at < end) {
    const size_t length = strnlen(at, static_cast<size_t>(end - at));
    const std::string property(at, length);
    at += length + 1;
    const size_t equals = property.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = property.substr(0, equals);
    const std::string value = property.substr(equals + 1);
    if (key == "ACTION") {
      event->action = value;
    } else if (key == "SUBSYSTEM") {
      event->subsystem = value;
    } else if (key == "DEVNAME") {
      // The kernel names the node relative to /dev, udev with it.
      event->devname = value.rfind("/dev/", 0) == 0 ? value.substr(5) : value;
    }
  }
}

bool from_a_trusted_sender(const msghdr& message, const sockaddr_nl& sender) {
  // A socket other than netlink is one handed to the station by its tests.
  if (message.msg_namelen != sizeof sender || sender.nl_family != AF_NETLINK) return true;
  if (sender.nl_groups == GROUP_KERNEL) return sender.nl_pid == 0;
  // udev's messages come from udevd's socket, as root.
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&message), c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials;
      std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
      return credentials.uid == 0;
    }
  }
  return false;
}

}  // namespace

bool station_uevent_parse(const char* data, size_t size, station_uevent* event) {
  *event = station_uevent();
  if (size >= sizeof(udev_header) && std::memcmp(data, "libudev", 8) == 0) {
    udev_header header;
    std::memcpy(&header, data, sizeof header);
    if (ntohl(header.magic) != UDEV_MAGIC) return false;
    if (header.properties_offset < sizeof header || header.properties_offset > size ||
        header.properties_length > size - header.properties_offset) {
      return false;
    }
    read_properties(data + header.properties_offset, data + header.properties_offset + header.properties_length,
                    event);
  } else {
    // "ACTION@DEVPATH" first; the properties after it say it again.
    const size_t first = strnlen(data, size);
    if (first == size || std::memchr(data, '@', first) == nullptr) return false;
    read_properties(data + first + 1, data + size, event);
  }
  return !event->action.empty() && !event->subsystem.empty();
}

int station_uevent_open() {
  // udevd listens on this socket of its own while it runs.
  const bool udev_runs = access(station_udev_control, F_OK) == 0;
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return -1;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = udev_runs ? GROUP_UDEV : GROUP_KERNEL;
  const int on = 1;
  // Room for a burst: a hub of devices plugged in at once. Past the
  // system's limit only as root; a station that runs over takes the devices
  // it missed from sysfs.
  const int buffer = 1024 * 1024;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int station_uevent_receive(int fd, station_uevent* event) {
  char data[8192];
  sockaddr_nl sender{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec part = {data, sizeof data};
  msghdr message{};
  message.msg_name = &sender;
  message.msg_namelen = sizeof sender;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  for (;;) {
    message.msg_namelen = sizeof sender;
    message.msg_controllen = sizeof control;
    const ssize_t size = recvmsg(fd, &message, MSG_DONTWAIT);
    if (size < 0 && errno == EINTR) continue;
    if (size < 0 && errno == ENOBUFS) return -1;
    if (size <= 0) return 0;
    if ((message.msg_flags & MSG_TRUNC) || !from_a_trusted_sender(message, sender)) continue;
    if (station_uevent_parse(data, static_cast<size_t>(size), event)) return 1;
  }
}
