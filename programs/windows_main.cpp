// Entry point of the ZRM362/374/386/398 firmware updater.
#include "update.h"

int main() { return run_update(); }
