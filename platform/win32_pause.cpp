// Pauses and the final hold on Windows (and on the simulation of it).
#include "console.h"
#include "win32.h"

// The console window closes when the program ends, and with it every
// message: it is held open for ten minutes so that the user can read them.
const double HOLD_SECONDS = 600;

void pause_seconds(double seconds) { Sleep(static_cast<DWORD>(seconds * 1000)); }
