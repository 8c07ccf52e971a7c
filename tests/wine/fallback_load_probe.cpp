// Probe for the Windows 7 fallback of the platform library: its loader, with LOAD_LIBRARY_SEARCH_SYSTEM32 refused.
//
// Windows 7 without KB2533623 fails LoadLibraryExA with that flag; Wine
// accepts it, so the shipping exe never takes the fallback there. This
// program links the same platform library as the exe and points its own
// import of LoadLibraryExA at a stand-in that refuses the flag as such a
// Windows 7 does and passes every other call on. Nothing changes in the
// library or in the exe. Then it calls one function of each library
// through the platform library, which loads them, and prints:
//
//   LoadLibraryExA NAME FLAGS refused|loaded|failed   each call the library made, FLAGS in hex
//   system directory PATH
//   NAME: PATH                                        the module of that name in the process
//   HID GUID {...}                                    what HidD_GetHidGuid gave
//   SetupDiGetClassDevsA ok|failed (error N)
//
// Exit status 0 when it got to the end, 1 when the import was not found.
#include <cstdio>
#include <cstring>

#include "win32.h"

namespace {

using load_library_ex = HMODULE(WINAPI*)(LPCSTR, HANDLE, DWORD);
load_library_ex real_load_library_ex = nullptr;

HMODULE WINAPI load_library_ex_as_on_windows_7(LPCSTR name, HANDLE file, DWORD flags) {
  if (flags & LOAD_LIBRARY_SEARCH_SYSTEM32) {
    std::printf("LoadLibraryExA %s 0x%lx refused\n", name, flags);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HMODULE module = real_load_library_ex(name, file, flags);
  std::printf("LoadLibraryExA %s 0x%lx %s\n", name, flags, module ? "loaded" : "failed");
  return module;
}

// Points this exe's import of kernel32's LoadLibraryExA at the stand-in.
bool patch_import() {
  auto* base = reinterpret_cast<unsigned char*>(GetModuleHandleA(nullptr));
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return false;
  for (auto* dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); dll->Name; ++dll) {
    if (lstrcmpiA(reinterpret_cast<char*>(base + dll->Name), "kernel32.dll") != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->OriginalFirstThunk);
    auto* addresses = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++addresses) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<char*>(by_name->Name), "LoadLibraryExA") != 0) continue;
      DWORD protection = 0;
      if (!VirtualProtect(&addresses->u1.Function, sizeof addresses->u1.Function, PAGE_READWRITE, &protection))
        return false;
      real_load_library_ex = reinterpret_cast<load_library_ex>(addresses->u1.Function);
      addresses->u1.Function = reinterpret_cast<ULONG_PTR>(&load_library_ex_as_on_windows_7);
      VirtualProtect(&addresses->u1.Function, sizeof addresses->u1.Function, protection, &protection);
      return true;
    }
  }
  return false;
}

void print_module(const char* name) {
  HMODULE module = GetModuleHandleA(name);
  char path[MAX_PATH] = "";
  if (module) GetModuleFileNameA(module, path, MAX_PATH);
  std::printf("%s: %s\n", name, module ? path : "not loaded");
}

}  // namespace

int main() {
  if (!patch_import()) {
    std::printf("this exe does not import LoadLibraryExA from kernel32.dll\n");
    return 1;
  }
  GUID guid = {};
  HidD_GetHidGuid(&guid);
  HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  const DWORD set_error = GetLastError();

  char system_directory[MAX_PATH] = "";
  GetSystemDirectoryA(system_directory, MAX_PATH);
  std::printf("system directory %s\n", system_directory);
  print_module("hid.dll");
  print_module("setupapi.dll");
  std::printf("HID GUID {%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}\n", guid.Data1, guid.Data2,
              guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
              guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  if (set == INVALID_HANDLE_VALUE) {
    std::printf("SetupDiGetClassDevsA failed (error %lu)\n", set_error);
  } else {
    std::printf("SetupDiGetClassDevsA ok\n");
    SetupDiDestroyDeviceInfoList(set);
  }
  return 0;
}
