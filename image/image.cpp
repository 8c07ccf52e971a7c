// Queries over the embedded firmware image.
#include "image.h"

#include <cstring>

#include "image_data.h"

namespace {

// Whether address .. address + length - 1 lies wholly inside the image.
// Computed in 64 bits so that no argument can overflow the sum.
bool inside_image(int32_t address, int32_t length) {
  return address >= 0 && int64_t{address} + length <= IMAGE_SIZE;
}

}  // namespace

void image_copy_block(int32_t address, int32_t length, unsigned char* out) {
  if (length <= 0) return;
  if (!inside_image(address, length)) {
    std::memset(out, 0xFF, static_cast<size_t>(length));
    return;
  }
  // image_bytes already holds 0xFF wherever the release defines no byte, so a
  // range inside the image copies as it stands.
  std::memcpy(out, image_bytes + address, static_cast<size_t>(length));
}

bool image_has_data(int32_t first, int32_t last) {
  if (first < 0 || first > last || last >= IMAGE_SIZE) return false;
  for (int32_t a = first; a <= last; ++a) {
    if (image_present[a]) return true;
  }
  return false;
}

bool image_is_blank(int32_t address, int32_t length) {
  if (length == 0 || !inside_image(address, length)) return true;
  for (int32_t a = address; a < address + length; ++a) {
    if (image_present[a] && image_bytes[a] != 0xFF) return false;
  }
  return true;
}
