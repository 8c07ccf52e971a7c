// Reading and writing Intel HEX firmware releases, for the build-time converter.
#pragma once

#include <string>
#include <vector>

// A sparse image of the IMAGE_SIZE addresses, as the converter builds it.
struct hex_image {
  std::vector<unsigned char> present;  // 1 where defined
  std::vector<unsigned char> bytes;    // 0xFF where absent
};

struct hex_error {
  int line = 0;  // 1-based line of the input the reason is about
  std::string reason;
};

// An image with no address defined.
hex_image hex_empty_image();

// Parses a whole release. On failure, image is unspecified and error says
// where and why; nothing is accepted from a release with any fault in it.
bool hex_parse(const std::string& text, hex_image& image, hex_error& error);

// Encodes an image as Intel HEX: extended linear address records, 16 data
// bytes per record at most, an end-of-file record.
std::string hex_encode(const hex_image& image);

// The C++ source that defines the two image arrays for the program.
std::string hex_image_source(const hex_image& image, const std::string& release_name);
