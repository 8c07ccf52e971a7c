// Entry point of the updater for Linux: without options the one update of
// the first device found, as the program for Windows; with them, the station.
#include "station.h"
#include "update.h"

int main(int argc, char** argv) { return argc <= 1 ? run_update() : station_main(argc, argv); }
