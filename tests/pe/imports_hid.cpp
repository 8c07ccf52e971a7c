// A program that imports hid.dll the ordinary way: the PE check must reject it.
#include <windows.h>
extern "C" {
#include <hidsdi.h>
}

int main() {
  GUID guid;
  HidD_GetHidGuid(&guid);
  return static_cast<int>(guid.Data1 & 1);
}
