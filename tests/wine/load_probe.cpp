// Probe for the planted-DLL test: loads each DLL named on its command line the plain way.
//
// LoadLibraryA with a bare name searches the exe's own folder first, so run
// from a folder holding planted DLLs it shows that they would be picked up
// by any program that does not restrict the search. Prints one line a name:
// "NAME: PATH" of the module loaded, or "NAME: not loaded (error N)".
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    HMODULE module = LoadLibraryA(argv[i]);
    if (!module) {
      std::printf("%s: not loaded (error %lu)\n", argv[i], GetLastError());
      continue;
    }
    char path[MAX_PATH] = "";
    GetModuleFileNameA(module, path, MAX_PATH);
    std::printf("%s: %s\n", argv[i], path);
  }
  return 0;
}
