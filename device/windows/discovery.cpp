// Finding the device among the present HID interfaces.
#include <cstdlib>
#include <cstring>

#include "device.h"

namespace {

// Opens the interface at the enumeration index when it has the identity
// asked for; nullptr when it does not, or cannot be read or opened.
HANDLE open_if_identity(HDEVINFO set, GUID* hid_guid, DWORD index, uint16_t vendor_id,
                        uint16_t product_id, bool* more) {
  SP_DEVICE_INTERFACE_DATA interface_data;
  std::memset(&interface_data, 0, sizeof interface_data);
  interface_data.cbSize = sizeof interface_data;
  if (!SetupDiEnumDeviceInterfaces(set, nullptr, hid_guid, index, &interface_data)) {
    *more = false;
    return nullptr;
  }

  // Expected to fail for lack of room: this call only tells the size needed.
  DWORD required = 0;
  SetupDiGetDeviceInterfaceDetailA(set, &interface_data, nullptr, 0, &required, nullptr);
  // A size too small for even the fixed part means the query gave none.
  if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return nullptr;
  auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::malloc(required));
  if (!detail) return nullptr;
  std::memset(detail, 0, required);
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  if (!SetupDiGetDeviceInterfaceDetailA(set, &interface_data, detail, required, nullptr, nullptr)) {
    std::free(detail);
    return nullptr;
  }

  HANDLE handle = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  std::free(detail);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;

  HIDD_ATTRIBUTES attributes;
  std::memset(&attributes, 0, sizeof attributes);
  attributes.Size = sizeof attributes;
  if (!HidD_GetAttributes(handle, &attributes) || attributes.VendorID != vendor_id ||
      attributes.ProductID != product_id) {
    CloseHandle(handle);
    return nullptr;
  }
  return handle;
}

}  // namespace

HANDLE find_hid_device(uint16_t vendor_id, uint16_t product_id) {
  GUID hid_guid;
  HidD_GetHidGuid(&hid_guid);
  HDEVINFO set = SetupDiGetClassDevsA(&hid_guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return nullptr;

  HANDLE found = nullptr;
  bool more = true;
  for (DWORD index = 0; more && !found; ++index) {
    found = open_if_identity(set, &hid_guid, index, vendor_id, product_id, &more);
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}
