// A DLL that only tells that it was loaded: built as a planted hid.dll and setupapi.dll.
//
// When a process loads it, it writes "<its own path>.loaded" holding the
// path of that process's exe. It exports nothing, so a program that took it
// for the system's library would find none of the functions it asks for.
#include <windows.h>

namespace {

void leave_marker(HINSTANCE self) {
  char marker[MAX_PATH + 16];
  const DWORD length = GetModuleFileNameA(self, marker, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  lstrcpyA(marker + length, ".loaded");
  char exe[MAX_PATH];
  const DWORD exe_length = GetModuleFileNameA(nullptr, exe, MAX_PATH);
  // Only kernel32 is used here: DllMain runs under the loader lock.
  HANDLE file = CreateFileA(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, exe, exe_length, &written, nullptr);
  CloseHandle(file);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) leave_marker(self);
  return TRUE;
}
