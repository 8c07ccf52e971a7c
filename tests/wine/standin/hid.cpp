// Stand-in hid.dll for the Wine tests: gives the scenario's vendor and product IDs for an open device path.
#include <windows.h>

extern "C" {
#include <hidsdi.h>
}

#include <cwctype>

#include "scenario.h"

namespace {

const GUID hid_guid = {0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

const char pipe_prefix[] = "\\\\.\\pipe\\";

// The client handle of \\.\pipe\NAME reports its file name as \NAME (on
// Windows and on Wine). Pipe names do not depend on case.
bool handle_is_path(const wchar_t* handle_name, const char* path) {
  const size_t prefix_length = sizeof pipe_prefix - 1;
  if (_strnicmp(path, pipe_prefix, prefix_length) != 0 || handle_name[0] != L'\\') return false;
  const char* name = path + prefix_length;
  size_t i = 0;
  for (; name[i] != '\0'; ++i) {
    const wchar_t c = handle_name[i + 1];
    if (c == L'\0' || c > 0x7f || std::towlower(c) != std::towlower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return handle_name[i + 1] == L'\0';
}

}  // namespace

extern "C" {

void NTAPI HidD_GetHidGuid(LPGUID guid) {
  standin_log("HidD_GetHidGuid");
  *guid = hid_guid;
}

BOOLEAN NTAPI HidD_GetAttributes(HANDLE handle, PHIDD_ATTRIBUTES attributes) {
  union {
    FILE_NAME_INFO info;
    char bytes[sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(wchar_t)];
  } name;
  // One wchar_t of room is kept back for the terminator the query does not write.
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, &name, sizeof name - sizeof(wchar_t))) {
    standin_log("HidD_GetAttributes: no file name (error %lu)", GetLastError());
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  name.info.FileName[name.info.FileNameLength / sizeof(wchar_t)] = L'\0';

  ScenarioDevice devices[SCENARIO_MAX_DEVICES];
  const int count = scenario_load(devices, SCENARIO_MAX_DEVICES);
  for (int i = 0; i < count; ++i) {
    if (!handle_is_path(name.info.FileName, devices[i].path)) continue;
    standin_log("HidD_GetAttributes %s -> %04x:%04x%s", devices[i].path, devices[i].vendor_id,
                devices[i].product_id, devices[i].attributes_fail ? " (fails)" : "");
    if (devices[i].attributes_fail) {
      SetLastError(ERROR_GEN_FAILURE);
      return FALSE;
    }
    attributes->Size = sizeof(HIDD_ATTRIBUTES);
    attributes->VendorID = devices[i].vendor_id;
    attributes->ProductID = devices[i].product_id;
    attributes->VersionNumber = 0x0100;
    return TRUE;
  }
  standin_log("HidD_GetAttributes: %ls is not in the scenario", name.info.FileName);
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}

}  // extern "C"
