// Writes the image arrays linked into this program to a file, for the test
// that holds them against an independent reader of the release.
//
// Usage: image_arrays_dump OUTPUT   (image_present, then image_bytes)
#include <cstdio>

#include "image_data.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: image_arrays_dump OUTPUT\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  const auto size = static_cast<size_t>(IMAGE_SIZE);
  const bool written = std::fwrite(image_present, 1, size, out) == size && std::fwrite(image_bytes, 1, size, out) == size;
  return std::fclose(out) == 0 && written ? 0 : 1;
}
