// SetupAPI and HID entry points that load setupapi.dll and hid.dll from the Windows system directory.
//
// Linking the import libraries would let the loader search the exe's own
// folder first, so a program run from Downloads could pick up a planted
// setupapi.dll. Here each call loads the library from the system directory
// only, once, and calls the real function. If the library or the function is
// missing the call fails the way "no device found" fails; GetLastError then
// gives the loader's reason.
#include <cstring>

#include "win32.h"

namespace {

struct system_library {
  const char* name;
  HMODULE module;
  bool tried;
  DWORD load_error;
};

system_library setupapi_library = {"setupapi.dll", NULL, false, ERROR_SUCCESS};
system_library hid_library = {"hid.dll", NULL, false, ERROR_SUCCESS};

HMODULE load_from_system_directory(const char* name) {
  HMODULE module = LoadLibraryExA(name, NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module != NULL) {
    return module;
  }
  // Windows 7 without KB2533623 does not know LOAD_LIBRARY_SEARCH_SYSTEM32
  // and fails with ERROR_INVALID_PARAMETER; an absolute path works everywhere.
  // LOAD_WITH_ALTERED_SEARCH_PATH makes the library's own dependencies come
  // from the system directory too.
  char path[MAX_PATH];
  UINT length = GetSystemDirectoryA(path, MAX_PATH);
  size_t name_length = std::strlen(name);
  if (length == 0 || length + 1 + name_length >= MAX_PATH) {
    return NULL;
  }
  path[length] = '\\';
  std::memcpy(path + length + 1, name, name_length + 1);
  return LoadLibraryExA(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// The address of NAME in LIBRARY, or null with the reason in GetLastError.
template <typename Function>
Function find_function(system_library& library, const char* name) {
  if (!library.tried) {
    library.tried = true;
    library.module = load_from_system_directory(library.name);
    library.load_error = library.module == NULL ? GetLastError() : ERROR_SUCCESS;
  }
  if (library.module == NULL) {
    SetLastError(library.load_error);
    return NULL;
  }
  FARPROC address = GetProcAddress(library.module, name);
  // Through void (*)() because GCC warns about casts between unrelated function types.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

}  // namespace

extern "C" {

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* class_guid, PCSTR enumerator, HWND parent, DWORD flags) {
  auto real = find_function<decltype(&SetupDiGetClassDevsA)>(setupapi_library, "SetupDiGetClassDevsA");
  if (real == NULL) {
    return INVALID_HANDLE_VALUE;
  }
  return real(class_guid, enumerator, parent, flags);
}

WINBOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* class_guid,
                                           DWORD index, PSP_DEVICE_INTERFACE_DATA interface_data) {
  auto real =
      find_function<decltype(&SetupDiEnumDeviceInterfaces)>(setupapi_library, "SetupDiEnumDeviceInterfaces");
  if (real == NULL) {
    return FALSE;
  }
  return real(set, device, class_guid, index, interface_data);
}

WINBOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interface_data,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detail_size,
                                                PDWORD required_size, PSP_DEVINFO_DATA device) {
  auto real = find_function<decltype(&SetupDiGetDeviceInterfaceDetailA)>(setupapi_library,
                                                                         "SetupDiGetDeviceInterfaceDetailA");
  if (real == NULL) {
    return FALSE;
  }
  return real(set, interface_data, detail, detail_size, required_size, device);
}

WINBOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  auto real = find_function<decltype(&SetupDiDestroyDeviceInfoList)>(setupapi_library,
                                                                     "SetupDiDestroyDeviceInfoList");
  if (real == NULL) {
    return FALSE;
  }
  return real(set);
}

void NTAPI HidD_GetHidGuid(LPGUID guid) {
  auto real = find_function<decltype(&HidD_GetHidGuid)>(hid_library, "HidD_GetHidGuid");
  if (real == NULL) {
    // A zero GUID names no interface class, so the search finds nothing.
    std::memset(guid, 0, sizeof(*guid));
    return;
  }
  real(guid);
}

BOOLEAN NTAPI HidD_GetAttributes(HANDLE device, PHIDD_ATTRIBUTES attributes) {
  auto real = find_function<decltype(&HidD_GetAttributes)>(hid_library, "HidD_GetAttributes");
  if (real == NULL) {
    return FALSE;
  }
  return real(device, attributes);
}

}  // extern "C"
