// Build-time converter: turns an Intel HEX firmware release into the image source.
//
// Usage: hex2image RELEASE.hex OUTPUT.cpp
// A release with any fault fails the build with FILE:LINE: reason, and the
// output is written only once the whole release has been read, so a broken
// release can never leave a half-written image behind. A failed conversion
// also deletes the output of an earlier run, so that no build can go on to
// compile the image of an older release.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "intel_hex.h"

namespace {

bool read_file(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  text = content.str();
  return !in.bad();
}

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes to a temporary file beside the output, then renames it into place.
bool write_file_atomically(const std::string& path, const std::string& content) {
  const std::string temp = path + ".tmp";
  std::FILE* out = std::fopen(temp.c_str(), "wb");
  if (!out) return false;
  const bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
  if (std::fclose(out) != 0 || !written) {
    std::remove(temp.c_str());
    return false;
  }
  std::remove(path.c_str());  // rename does not replace an existing file everywhere
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: hex2image RELEASE.hex OUTPUT.cpp\n");
    return 2;
  }
  const char* release = argv[1];
  const char* output = argv[2];
  std::string text;
  if (!read_file(release, text)) {
    std::fprintf(stderr, "%s: cannot read: %s\n", release, std::strerror(errno));
    std::remove(output);
    return 1;
  }
  hex_image image;
  hex_error error;
  if (!hex_parse(text, image, error)) {
    std::fprintf(stderr, "%s:%d: %s\n", release, error.line, error.reason.c_str());
    std::remove(output);
    return 1;
  }
  if (!write_file_atomically(output, hex_image_source(image, base_name(release)))) {
    std::fprintf(stderr, "%s: cannot write: %s\n", output, std::strerror(errno));
    std::remove(output);
    return 1;
  }
  return 0;
}
