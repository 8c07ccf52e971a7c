// Queries over the firmware image embedded in the program.
#pragma once

#include <cstdint>

// Number of device addresses the image covers, 0x00000 to 0x35FFF.
constexpr int32_t IMAGE_SIZE = 221184;

// Writes the image's bytes for address .. address + length - 1 to out,
// 0xFF where the image has no byte. A range that does not lie wholly inside
// the image gives only 0xFF.
void image_copy_block(int32_t address, int32_t length, unsigned char* out);

// True when some address of the inclusive range first .. last holds a byte.
bool image_has_data(int32_t first, int32_t last);

// True when the range holds no defined byte other than 0xFF.
bool image_is_blank(int32_t address, int32_t length);
