// The update: find the device and write every block of the image that holds firmware.
#pragma once

#include <cstdint>

// Bytes of device code space the block walk covers.
constexpr int32_t CODE_SPACE_SIZE = 262144;
// Image bytes per block; blocks start at multiples of it.
constexpr int32_t BLOCK_SIZE = 1024;
// Header ahead of the block data in each payload: 3 address bytes, then zeros.
constexpr int32_t PAYLOAD_HEADER_SIZE = 64;

// Runs the whole update and returns the exit status 0. A failure ends the
// process with status 1 instead, after its message and the hold.
int run_update();
