// Fuzz target for hex_parse: any text is either rejected with a reason or
// gives a well-formed image that survives hex_encode and a second parse.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image.h"
#include "intel_hex.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "hex_parse_fuzz: %s\n", what);
  std::abort();
}

void check_well_formed(const hex_image& image) {
  if (image.present.size() != static_cast<size_t>(IMAGE_SIZE) ||
      image.bytes.size() != static_cast<size_t>(IMAGE_SIZE)) {
    broken("accepted image does not have exactly IMAGE_SIZE entries");
  }
  for (size_t a = 0; a < image.present.size(); ++a) {
    if (image.present[a] > 1) broken("present[] holds a value other than 0 and 1");
    if (!image.present[a] && image.bytes[a] != 0xFF) broken("an absent address is not 0xFF");
  }
}

// Every address defined and 0x00, so that a parse which keeps anything of
// the image it was given shows up as a difference.
hex_image full_image() {
  hex_image image;
  image.present.assign(IMAGE_SIZE, 1);
  image.bytes.assign(IMAGE_SIZE, 0x00);
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  hex_image image;
  hex_error error;
  if (!hex_parse(text, image, error)) {
    if (error.reason.empty()) broken("rejected without a reason");
    if (error.line < 1) broken("rejected at a line before the first");
    return 0;
  }
  check_well_formed(image);

  const std::string encoded = hex_encode(image);
  hex_image again = full_image();
  hex_error again_error;
  if (!hex_parse(encoded, again, again_error)) broken("the encoding of an accepted image is rejected");
  if (again.present != image.present || again.bytes != image.bytes) {
    broken("encoding and parsing again changed the image");
  }
  return 0;
}
