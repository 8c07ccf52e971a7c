// Helpers shared by the image tests: reading a release file and comparing images.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "image.h"
#include "intel_hex.h"

// The whole file as bytes; empty (and a test failure) when it cannot be read.
inline std::string read_file_or_fail(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return std::string();
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The image the reader makes of the release at path; a test failure if it
// does not parse.
inline hex_image parse_file_or_fail(const std::string& path) {
  hex_image image;
  hex_error error;
  if (!hex_parse(read_file_or_fail(path), image, error)) {
    ADD_FAILURE() << path << ":" << error.line << ": " << error.reason;
    return hex_empty_image();
  }
  return image;
}

// The first address at which the two images differ (in presence or byte),
// or -1 when they agree everywhere.
inline long first_difference(const hex_image& a, const hex_image& b) {
  for (long i = 0; i < IMAGE_SIZE; ++i) {
    if (a.present[i] != b.present[i] || a.bytes[i] != b.bytes[i]) return i;
  }
  return -1;
}

// The image as the embedded queries see it, one address at a time.
inline hex_image image_from_queries() {
  hex_image image = hex_empty_image();
  for (int32_t a = 0; a < IMAGE_SIZE; ++a) {
    image.present[a] = image_has_data(a, a) ? 1 : 0;
    image_copy_block(a, 1, &image.bytes[a]);
  }
  return image;
}
