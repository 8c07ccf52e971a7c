// Benchmark yardstick: one 1,024-byte block copied with memcpy, counted by callgrind as the updater is.
#include <cstring>

namespace {

unsigned char image[216 * 1024];
unsigned char block[1024];

}  // namespace

// Kept out of line so that callgrind counts each copy as one call of its own.
__attribute__((noinline)) void copy_1024(unsigned char* out, const unsigned char* in) {
  std::memcpy(out, in, 1024);
}

int main() {
  // One copy per block of the image, as the writing phase does.
  for (int i = 0; i < 216; ++i) copy_1024(block, image + i * 1024);
  return block[17];
}
