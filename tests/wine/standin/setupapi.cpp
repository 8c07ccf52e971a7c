// Stand-in setupapi.dll for the Wine tests: lists the HID interfaces of the scenario file.
#define _SETUPAPI_
// windows.h first: setupapi.h needs its types.
// clang-format off
#include <windows.h>
#include <setupapi.h>
// clang-format on

#include <cstddef>
#include <cstring>

#include "scenario.h"

namespace {

// The interface class of HID devices, as HidD_GetHidGuid gives it.
const GUID hid_guid = {0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

const DWORD set_magic = 0x5a524d53;

// What an HDEVINFO from this DLL points to. The scenario is read once, when the set is made, so
// enumeration and detail calls index the same list; only the first count entries are filled.
struct DeviceSet {
  DWORD magic;
  int count;
  ScenarioDevice devices[SCENARIO_MAX_DEVICES];
};

// Null and INVALID_HANDLE_VALUE are ruled out before magic is read through the pointer. It sets no
// error code; each caller picks its own.
DeviceSet* as_set(HDEVINFO handle) {
  auto* set = static_cast<DeviceSet*>(handle);
  if (handle == INVALID_HANDLE_VALUE || !set || set->magic != set_magic) return nullptr;
  return set;
}

}  // namespace

extern "C" {

// A request for another class, with an enumerator or without DIGCF_DEVICEINTERFACE still gets a
// valid set, only an empty one. The caller owns the set and releases it with
// SetupDiDestroyDeviceInfoList.
HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* class_guid, PCSTR enumerator, HWND, DWORD flags) {
  auto* set = new DeviceSet();
  set->magic = set_magic;
  const bool wanted =
      class_guid && IsEqualGUID(*class_guid, hid_guid) && !enumerator && (flags & DIGCF_DEVICEINTERFACE) != 0;
  set->count = wanted ? scenario_load(set->devices, SCENARIO_MAX_DEVICES) : 0;
  standin_log("SetupDiGetClassDevsA flags=0x%lx hid=%d -> %d interfaces", flags, wanted ? 1 : 0, set->count);
  return set;
}

WINBOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA, const GUID* class_guid,
                                           DWORD index, PSP_DEVICE_INTERFACE_DATA data) {
  standin_log("SetupDiEnumDeviceInterfaces index=%lu", index);
  DeviceSet* set = as_set(handle);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // With two devices, indexes 0 and 1 succeed and 2 gives ERROR_NO_MORE_ITEMS, which ends a
  // caller's loop.
  if (!class_guid || !IsEqualGUID(*class_guid, hid_guid) || index >= static_cast<DWORD>(set->count)) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  data->InterfaceClassGuid = hid_guid;
  data->Flags = SPINT_ACTIVE;
  // Carries the device's position to the detail call, counted from 1 so that a zeroed record is
  // recognised as invalid: index 0 is stored as 1 and read back as devices[0].
  data->Reserved = index + 1;
  return TRUE;
}

WINBOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detail_size,
                                                PDWORD required_size, PSP_DEVINFO_DATA) {
  standin_log("SetupDiGetDeviceInterfaceDetailA size=%lu", detail_size);
  DeviceSet* set = as_set(handle);
  if (!set || !data || data->Reserved == 0 || data->Reserved > static_cast<ULONG_PTR>(set->count)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const ScenarioDevice& device = set->devices[data->Reserved - 1];
  if (device.detail_fails) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  // Counted from the offset of DevicePath because sizeof the record may include padding. The
  // offset is 4, so a path of 20 characters needs 4 + 20 + 1 = 25 bytes.
  const DWORD needed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + std::strlen(device.path) + 1;
  // Set before the buffer checks, so a first call with no buffer and size 0 learns the size even
  // though it fails with ERROR_INSUFFICIENT_BUFFER.
  if (required_size) *required_size = needed;
  if (!detail && detail_size != 0) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (!detail || detail_size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // SetupAPI insists on the fixed size of the record here: 5 in a 32-bit process.
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  std::strcpy(detail->DevicePath, device.path);
  return TRUE;
}

WINBOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
  standin_log("SetupDiDestroyDeviceInfoList");
  DeviceSet* set = as_set(handle);
  if (!set) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  set->magic = 0;
  delete set;
  return TRUE;
}

}  // extern "C"
