// Reads the scenario file that tells the stand-in DLLs which HID interfaces exist.
#include "scenario.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Splits the line in place with strtok, so the caller's buffer is changed and a device path cannot
// contain spaces. When it returns false, for a blank, comment or malformed line, the device has
// not been touched.
bool parse_line(char* line, ScenarioDevice* device) {
  const char* separators = " \t\r\n";
  char* path = std::strtok(line, separators);
  if (!path || path[0] == '#') return false;
  char* vendor = std::strtok(nullptr, separators);
  char* product = std::strtok(nullptr, separators);
  // A length equal to the array size is refused too, which leaves room for the terminator that
  // strcpy adds below.
  if (!vendor || !product || std::strlen(path) >= sizeof device->path) {
    standin_log("scenario: malformed line for %s", path);
    return false;
  }
  // The caller's array may be uninitialised, so both flags must start out false here.
  std::memset(device, 0, sizeof *device);
  std::strcpy(device->path, path);
  device->vendor_id = static_cast<unsigned short>(std::strtoul(vendor, nullptr, 16));
  device->product_id = static_cast<unsigned short>(std::strtoul(product, nullptr, 16));
  for (char* flag = std::strtok(nullptr, separators); flag; flag = std::strtok(nullptr, separators)) {
    if (std::strcmp(flag, "no-detail") == 0) {
      device->detail_fails = true;
    } else if (std::strcmp(flag, "no-attributes") == 0) {
      device->attributes_fail = true;
    } else {
      standin_log("scenario: unknown flag %s", flag);
    }
  }
  return true;
}

}  // namespace

int scenario_load(ScenarioDevice* devices, int capacity) {
  const char* name = std::getenv(SCENARIO_VARIABLE);
  if (!name) return 0;
  FILE* file = std::fopen(name, "r");
  if (!file) {
    standin_log("scenario: cannot open %s", name);
    return 0;
  }
  int count = 0;
  char line[512];
  while (count < capacity && std::fgets(line, sizeof line, file)) {
    // The count moves on only for an accepted line, so a skipped line's slot is reused and the
    // devices stay contiguous from index 0.
    if (parse_line(line, &devices[count])) ++count;
  }
  std::fclose(file);
  return count;
}

// Opens in append mode and closes again on each call, so no file handle is shared between calls.
void standin_log(const char* format, ...) {
  const char* name = std::getenv(STANDIN_LOG_VARIABLE);
  if (!name) return;
  FILE* file = std::fopen(name, "a");
  if (!file) return;
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(file, format, arguments);
  va_end(arguments);
  std::fputc('\n', file);
  std::fclose(file);
}
