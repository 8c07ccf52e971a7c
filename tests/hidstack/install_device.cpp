// install_device.exe: adds and removes the root devices that zrmhid.sys serves, through SetupAPI.
//
//   install_device install INF (INSTANCE_ID VID PID FOLDER)...
//   install_device remove INSTANCE_ID...
//   install_device unplug INSTANCE_ID FILE SECONDS
//
// install makes each root device (INSTANCE_ID such as ROOT\VID_16C0&PID_0478\0000;
// Wine derives the HID device path from it), gives it the hardware ID of
// zrmhid.inf and, in its Device Parameters key, the identity its driver
// reports (VID, PID in hex) and the folder where the driver keeps its files
// (FOLDER, a Windows path); then it installs the INF's driver for them.
// remove takes devices away as an unplug does: their driver gets a surprise
// removal and a removal. unplug removes the device as soon as FILE exists
// (its driver makes it when it holds a report to be lost by an unplug), and
// fails when it does not within SECONDS: started before the updater, it is
// quick enough for a write that waits only 250 ms. Prints one line per
// step; status 0 when all worked.
// In a 64-bit prefix it must be the 64-bit build: the driver and the
// SetupAPI calls are then 64-bit.

// windows.h first: setupapi.h needs its types.
// clang-format off
#include <windows.h>
#include <setupapi.h>
#include <newdev.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char HARDWARE_ID[] = "ZRM_TEST\\VIRTUAL_HID";
const GUID HID_CLASS = {0x745a17a0, 0x74d3, 0x11d0, {0xb6, 0xfe, 0x00, 0xa0, 0xc9, 0x0f, 0x57, 0xda}};

bool fail(const char* what, const char* device) {
  std::printf("%s failed for %s (error %lu)\n", what, device, GetLastError());
  return false;
}

bool set_parameters(HDEVINFO set, SP_DEVINFO_DATA* info, const char* id, DWORD vid, DWORD pid,
                    const char* folder) {
  HKEY key = SetupDiCreateDevRegKeyA(set, info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
  if (key == INVALID_HANDLE_VALUE) return fail("SetupDiCreateDevRegKeyA", id);
  // The driver opens it with ZwCreateFile: an NT path.
  std::string nt_folder = std::string("\\??\\") + folder;
  bool ok = RegSetValueExA(key, "VendorID", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&vid), sizeof vid) == 0 &&
            RegSetValueExA(key, "ProductID", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pid), sizeof pid) == 0 &&
            RegSetValueExA(key, "Folder", 0, REG_SZ, reinterpret_cast<const BYTE*>(nt_folder.c_str()),
                           static_cast<DWORD>(nt_folder.size() + 1)) == 0;
  RegCloseKey(key);
  return ok || fail("RegSetValueExA", id);
}

bool add_device(const char* id, DWORD vid, DWORD pid, const char* folder) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(&HID_CLASS, nullptr);
  if (set == INVALID_HANDLE_VALUE) return fail("SetupDiCreateDeviceInfoList", id);
  SP_DEVINFO_DATA info;
  info.cbSize = sizeof info;
  // A REG_MULTI_SZ: the ID, then an empty string.
  char hardware_ids[sizeof HARDWARE_ID + 1] = {};
  std::memcpy(hardware_ids, HARDWARE_ID, sizeof HARDWARE_ID);
  bool ok = (SetupDiCreateDeviceInfoA(set, id, &HID_CLASS, nullptr, nullptr, 0, &info) ||
             fail("SetupDiCreateDeviceInfoA", id)) &&
            (SetupDiSetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID,
                                               reinterpret_cast<const BYTE*>(hardware_ids), sizeof hardware_ids) ||
             fail("SetupDiSetDeviceRegistryPropertyA", id)) &&
            (SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &info) || fail("DIF_REGISTERDEVICE", id)) &&
            set_parameters(set, &info, id, vid, pid, folder);
  if (ok) std::printf("registered %s as %04lx:%04lx, files in %s\n", id, vid, pid, folder);
  SetupDiDestroyDeviceInfoList(set);
  return ok;
}

bool install(int count, char** args, const char* inf) {
  for (int i = 0; i + 3 < count; i += 4) {
    if (!add_device(args[i], std::strtoul(args[i + 1], nullptr, 16), std::strtoul(args[i + 2], nullptr, 16),
                    args[i + 3]))
      return false;
  }
  char inf_path[MAX_PATH];
  if (!GetFullPathNameA(inf, sizeof inf_path, inf_path, nullptr)) return fail("GetFullPathNameA", inf);
  BOOL reboot = FALSE;
  if (!UpdateDriverForPlugAndPlayDevicesA(nullptr, HARDWARE_ID, inf_path, INSTALLFLAG_FORCE, &reboot))
    return fail("UpdateDriverForPlugAndPlayDevicesA", inf_path);
  std::printf("installed %s\n", inf_path);
  return true;
}

// The device ID names, in a set of its own; INVALID_HANDLE_VALUE when there is none.
HDEVINFO open_device(const char* id, SP_DEVINFO_DATA* info) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) {
    fail("SetupDiCreateDeviceInfoList", id);
    return set;
  }
  info->cbSize = sizeof *info;
  if (!SetupDiOpenDeviceInfoA(set, id, nullptr, 0, info)) {
    fail("SetupDiOpenDeviceInfoA", id);
    SetupDiDestroyDeviceInfoList(set);
    return INVALID_HANDLE_VALUE;
  }
  return set;
}

bool remove_opened(HDEVINFO set, SP_DEVINFO_DATA* info, const char* id) {
  bool ok = SetupDiCallClassInstaller(DIF_REMOVE, set, info) || fail("DIF_REMOVE", id);
  if (ok) std::printf("removed %s\n", id);
  SetupDiDestroyDeviceInfoList(set);
  return ok;
}

bool remove_device(const char* id) {
  SP_DEVINFO_DATA info;
  HDEVINFO set = open_device(id, &info);
  return set != INVALID_HANDLE_VALUE && remove_opened(set, &info, id);
}

// Removes the device once FILE exists, polling every millisecond. The
// device is looked up beforehand: the removal has to come within the
// program's 250 ms wait for the write.
bool unplug_when(const char* id, const char* file, unsigned long seconds) {
  SP_DEVINFO_DATA info;
  HDEVINFO set = open_device(id, &info);
  if (set == INVALID_HANDLE_VALUE) return false;
  std::printf("waiting for %s\n", file);
  std::fflush(stdout);
  DWORD start = GetTickCount();
  while (GetFileAttributesA(file) == INVALID_FILE_ATTRIBUTES) {
    if (GetTickCount() - start > seconds * 1000) {
      std::printf("%s did not appear within %lu s\n", file, seconds);
      SetupDiDestroyDeviceInfoList(set);
      return false;
    }
    Sleep(1);
  }
  DWORD seen = GetTickCount();
  bool ok = remove_opened(set, &info, id);
  std::printf("removal took %lu ms\n", GetTickCount() - seen);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 7 && std::strcmp(argv[1], "install") == 0 && (argc - 3) % 4 == 0)
    return install(argc - 3, argv + 3, argv[2]) ? 0 : 1;
  if (argc >= 3 && std::strcmp(argv[1], "remove") == 0) {
    bool ok = true;
    for (int i = 2; i < argc; ++i) ok = remove_device(argv[i]) && ok;
    return ok ? 0 : 1;
  }
  if (argc == 5 && std::strcmp(argv[1], "unplug") == 0)
    return unplug_when(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10)) ? 0 : 1;
  std::fprintf(stderr,
               "usage: install_device install INF (INSTANCE_ID VID PID FOLDER)...\n"
               "       install_device remove INSTANCE_ID...\n"
               "       install_device unplug INSTANCE_ID FILE SECONDS\n");
  return 2;
}
