// The HID interfaces that the stand-in setupapi.dll and hid.dll present, read from a scenario file.
#pragma once

#include <windows.h>

// The environment variable naming the scenario file (a Windows path). Each
// line is "DEVICE_PATH VENDOR_ID PRODUCT_ID [no-detail] [no-attributes]" with
// the IDs in hex; blank lines and lines starting with # are skipped.
#define SCENARIO_VARIABLE "ZRM_TEST_SCENARIO"
// When set, the stand-ins append one line per call to the file it names.
#define STANDIN_LOG_VARIABLE "ZRM_TEST_STANDIN_LOG"

constexpr int SCENARIO_MAX_DEVICES = 16;

struct ScenarioDevice {
  char path[MAX_PATH];
  unsigned short vendor_id;
  unsigned short product_id;
  bool detail_fails;
  bool attributes_fail;
};

// Reads the scenario into DEVICES; the number read, 0 when there is no scenario.
int scenario_load(ScenarioDevice* devices, int capacity);

// Appends one printf-style line to the stand-in log, when one is asked for.
void standin_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
