// The two arrays behind the image queries, generated from the firmware release.
#pragma once

#include "image.h"

// 1 where the release defines the address, 0 where it does not.
extern const unsigned char image_present[IMAGE_SIZE];
// The defined byte, 0xFF where the address is absent.
extern const unsigned char image_bytes[IMAGE_SIZE];
