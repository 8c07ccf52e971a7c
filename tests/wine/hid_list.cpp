// Probe: lists the HID interfaces the prefix's own SetupAPI presents, and what opening each gives.
//
// The no-device tests run the updater where Wine's HID stack lists devices of
// other identities; this shows they are there. One line an interface:
// "PATH open ok vid VVVV pid PPPP", "PATH open ok attributes failed (error N)"
// or "PATH open failed (error N)"; then "N interfaces".

// windows.h first: setupapi.h needs its types.
// clang-format off
#include <windows.h>
#include <setupapi.h>
// clang-format on

extern "C" {
#include <hidsdi.h>
}

#include <cstdio>
#include <cstdlib>

namespace {

void describe(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data) {
  // Expected to fail for lack of room: this call only tells the size needed.
  DWORD required = 0;
  SetupDiGetDeviceInterfaceDetailA(set, data, nullptr, 0, &required, nullptr);
  if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
    std::printf("(no detail, error %lu)\n", GetLastError());
    return;
  }
  auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::calloc(1, required));
  if (!detail) return;
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  if (!SetupDiGetDeviceInterfaceDetailA(set, data, detail, required, nullptr, nullptr)) {
    std::printf("(no detail, error %lu)\n", GetLastError());
    std::free(detail);
    return;
  }
  // The same open as the updater's.
  HANDLE handle =
      CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    std::printf("%s open failed (error %lu)\n", detail->DevicePath, GetLastError());
    std::free(detail);
    return;
  }
  HIDD_ATTRIBUTES attributes;
  attributes.Size = sizeof attributes;
  if (HidD_GetAttributes(handle, &attributes)) {
    std::printf("%s open ok vid %04x pid %04x\n", detail->DevicePath, attributes.VendorID,
                attributes.ProductID);
  } else {
    std::printf("%s open ok attributes failed (error %lu)\n", detail->DevicePath, GetLastError());
  }
  CloseHandle(handle);
  std::free(detail);
}

}  // namespace

int main() {
  GUID guid;
  HidD_GetHidGuid(&guid);
  HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    std::printf("SetupDiGetClassDevsA failed (error %lu)\n", GetLastError());
    return 1;
  }
  DWORD index = 0;
  for (;; ++index) {
    SP_DEVICE_INTERFACE_DATA data;
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data)) break;
    describe(set, &data);
  }
  SetupDiDestroyDeviceInfoList(set);
  std::printf("%lu interfaces\n", index);
  return 0;
}
