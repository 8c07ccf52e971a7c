// Tests of the image queries over the release embedded in the program.
//
// Release 8.43 (and the stand-in shipped in its place) defines one run of
// bytes, 0x00000 to 0x352E3; 0x352E4 to the end of the image is absent.
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "image.h"
#include "image_test_util.h"

namespace {

// Checks image_copy_block, image_has_data and image_is_blank against the parsed release file and
// against hand-picked ranges at the limits. Expected bytes come from release(), while most copies
// go through guarded_copy so that stray writes show. image_has_data takes an inclusive first and
// last address, whereas the other two take an address and a length, so rows of one table cannot be
// moved into another unchanged. The tests change no shared state and can run in any order.
constexpr int32_t BLOCK = 1024;
constexpr int32_t LAST_DEFINED = 0x352E3;
// 0x352E3 rounded down to a multiple of 0x400; the remainder, 0x2E3, is the offset of the last
// defined byte in this block.
constexpr int32_t LAST_BLOCK = 0x35000;  // the block that holds the end of the run

// image_copy_block into a buffer with guard bytes on both sides, so that a
// write outside out[0 .. length - 1] shows.
struct guarded_copy {
  static constexpr int GUARD = 16;
  // Must differ from 0xFF, which the copy writes for absent bytes; otherwise such a byte landing
  // in a guard would go unnoticed.
  static constexpr unsigned char GUARD_BYTE = 0x5A;
  std::vector<unsigned char> buffer;
  int32_t length;

  guarded_copy(int32_t address, int32_t length) : length(length) {
    // A negative length would become a huge size_t, so it counts as 0 here and leaves 32 guard
    // bytes, while the copy below still gets the original value. The middle is filled with
    // GUARD_BYTE too, so a byte the copy skips reads 0x5A and not 0xFF.
    buffer.assign(static_cast<size_t>(length > 0 ? length : 0) + 2 * size_t{GUARD}, GUARD_BYTE);
    image_copy_block(address, length, buffer.data() + GUARD);
  }
  unsigned char operator[](int32_t i) const { return buffer[GUARD + i]; }
  bool guards_untouched() const {
    for (int i = 0; i < GUARD; ++i) {
      // Walks inward from both ends at once. The buffer has at least 32 bytes, so the two guards
      // never overlap.
      if (buffer[i] != GUARD_BYTE || buffer[buffer.size() - 1 - i] != GUARD_BYTE) return false;
    }
    return true;
  }
  int32_t count_of(unsigned char value) const {
    int32_t n = 0;
    for (int32_t i = 0; i < length; ++i) n += (*this)[i] == value;
    return n;
  }
};

const hex_image& release() {
  // Parsed on the first call and shared afterwards. If parsing fails, the failure is recorded in
  // the test that called first, and later tests compare with an empty image.
  static const hex_image image = parse_file_or_fail(RELEASE_HEX);
  return image;
}

TEST(ImageRelease, QueriesAgreeWithTheReleaseFileAtEveryAddress) {
  // The converter, the generated arrays and the queries together must give
  // back exactly what the release file says.
  const long at = first_difference(image_from_queries(), release());
  EXPECT_EQ(-1, at) << "the embedded image and " << RELEASE_HEX << " differ at address 0x"
                    << std::hex << at;
}

TEST(ImageRelease, LastBlockGivesTheTailOfTheRunThenFF) {
  const guarded_copy block(LAST_BLOCK, BLOCK);
  // 0x352E4 - 0x35000 = 0x2E4 = 740 defined bytes, which leaves 284 bytes of 0xFF in the block.
  const int32_t defined = LAST_DEFINED + 1 - LAST_BLOCK;
  ASSERT_EQ(740, defined);
  for (int32_t i = 0; i < defined; ++i) {
    ASSERT_EQ(release().bytes[LAST_BLOCK + i], block[i]) << "offset " << i;
  }
  for (int32_t i = defined; i < BLOCK; ++i) {
    ASSERT_EQ(0xFF, block[i]) << "offset " << i << " lies past the run and must read 0xFF";
  }
  EXPECT_TRUE(block.guards_untouched());
}

TEST(ImageRelease, CopyOfARangeNotWhollyInsideTheImageIsAllFF) {
  // Not clamped to the part that lies inside: such a block is never the
  // firmware's, so none of its bytes may be.
  struct {
    const char* why;
    int32_t address;
    // The range is address .. address + length - 1. For example 221000 + 1024 = 222024 overshoots
    // the image size of 221184, so even the 184 bytes inside must read 0xFF. In the overflow row a
    // sum formed in 32 bits could turn negative and seem to lie inside.
    int32_t length;
  } const cases[] = {
      {"runs past the end of the image", 221000, 1024},
      {"starts at the last block, one byte too long", LAST_BLOCK, IMAGE_SIZE - LAST_BLOCK + 1},
      {"starts at the first address past the image", IMAGE_SIZE, 16},
      {"negative address, range ends inside defined bytes", -16, 32},
      {"negative address a whole block long", -BLOCK, BLOCK},
      {"address + length overflows 32 bits", INT32_MAX - 3, 8},
      {"most negative address", INT32_MIN, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const guarded_copy copy(c.address, c.length);
    EXPECT_EQ(c.length, copy.count_of(0xFF));
    EXPECT_TRUE(copy.guards_untouched());
  }
}

TEST(ImageRelease, CopyOfZeroOrNegativeLengthWritesNothing) {
  for (int32_t length : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(length);
    for (int32_t address : {0, LAST_BLOCK, -1, IMAGE_SIZE}) {
      // The buffer is guards only here, so even one byte written at out[0] is caught.
      const guarded_copy copy(address, length);
      EXPECT_TRUE(copy.guards_untouched()) << "address " << address;
    }
  }
}

TEST(ImageRelease, CopyEndingExactlyAtTheImageEndIsInside) {
  // 0x36000 - 0x35000 = 4096 bytes, one fewer than the length rejected above; the two tests
  // together fix the upper limit exactly.
  const int32_t length = IMAGE_SIZE - LAST_BLOCK;
  const guarded_copy copy(LAST_BLOCK, length);
  EXPECT_EQ(0, std::memcmp(&copy.buffer[guarded_copy::GUARD], &release().bytes[LAST_BLOCK],
                           static_cast<size_t>(length)));
  EXPECT_TRUE(copy.guards_untouched());
}

TEST(ImageRelease, HasDataOverInclusiveRanges) {
  struct {
    const char* why;
    int32_t first;
    // Inclusive, so the greatest valid value is IMAGE_SIZE - 1. With IMAGE_SIZE the whole range is
    // refused, and the answer is false although 740 defined bytes lie in it.
    int32_t last;
    bool expected;
  } const cases[] = {
      {"the last block holds the end of the run", LAST_BLOCK, LAST_BLOCK + BLOCK - 1, true},
      {"the block after it is absent", 0x35400, 0x357FF, false},
      {"the first address", 0, 0, true},
      {"the last defined byte alone", LAST_DEFINED, LAST_DEFINED, true},
      {"range whose last address is the last defined byte", 0x35100, LAST_DEFINED, true},
      {"first address past the run, to the image end", LAST_DEFINED + 1, IMAGE_SIZE - 1, false},
      {"last address is the image size", LAST_BLOCK, IMAGE_SIZE, false},
      {"last address far past the image", 0, INT32_MAX, false},
      {"first after last", 0x100, 0xFF, false},
      {"first after last, both in defined bytes", LAST_BLOCK + 1, LAST_BLOCK, false},
      {"negative first", -1, 0x100, false},
      {"most negative first", INT32_MIN, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.expected, image_has_data(c.first, c.last)) << c.first << " .. " << c.last;
  }
}

TEST(ImageRelease, IsBlankOverRanges) {
  struct {
    const char* why;
    int32_t address;
    int32_t length;
    // True also covers ranges not wholly inside the image, matching the 0xFF that a copy of them
    // gives. Address -1 with length 1024 reaches defined bytes 0 to 1022 and still counts as
    // blank, so true alone does not show that a range is valid.
    bool expected;
  } const cases[] = {
      {"length 0 at defined bytes", 0x100, 0, true},
      {"length 0 at address 0", 0, 0, true},
      {"the last block holds non-0xFF bytes", LAST_BLOCK, BLOCK, false},
      {"the first block", 0, BLOCK, false},
      {"absent bytes only", 0x35400, BLOCK, true},
      {"absent bytes up to the image end", LAST_DEFINED + 1, IMAGE_SIZE - LAST_DEFINED - 1, true},
      {"negative address over defined bytes", -1, BLOCK, true},
      {"runs past the image end", 0x35C00, BLOCK + 1, true},
      {"defined bytes, but runs past the image end", LAST_BLOCK, IMAGE_SIZE, true},
      {"address + length overflows 32 bits", 0x100, INT32_MAX, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.expected, image_is_blank(c.address, c.length)) << c.address << ", " << c.length;
  }
}

TEST(ImageRelease, EveryBlockUpToTheLastHoldsDataAndIsNotBlank) {
  // With nothing defined past the run (below), this also says that no block
  // holding defined bytes is blank: the updater sends every block of the run.
  for (int32_t block = 0; block <= LAST_BLOCK; block += BLOCK) {
    EXPECT_TRUE(image_has_data(block, block + BLOCK - 1)) << "block at 0x" << std::hex << block;
    EXPECT_FALSE(image_is_blank(block, BLOCK)) << "block at 0x" << std::hex << block;
  }
}

TEST(ImageRelease, DefinesOneRunFromZeroTo352E3) {
  int32_t first_absent = -1;
  int32_t defined_after = -1;
  for (int32_t a = 0; a < IMAGE_SIZE; ++a) {
    const bool present = image_has_data(a, a);
    // Keeps only the first absent address; a defined byte met after it means a second run and ends
    // the scan.
    if (!present && first_absent < 0) first_absent = a;
    if (present && first_absent >= 0) {
      defined_after = a;
      break;
    }
  }
  EXPECT_EQ(217828, first_absent) << "the run ends before 0x352E3 or goes on past it";
  EXPECT_EQ(-1, defined_after) << "a byte is defined past the run, at 0x" << std::hex << defined_after;
}

TEST(ImageRelease, BeginsWithTheInitialStackAndResetWords) {
  unsigned char head[8];
  image_copy_block(0, 8, head);
  // Little-endian: bytes BD 01 00 00 give 0x000001BD. Each byte is widened to uint32_t first, so
  // that shifting by 24 cannot reach the sign bit of an int.
  const auto word = [&](int i) {
    return uint32_t{head[i]} | uint32_t{head[i + 1]} << 8 | uint32_t{head[i + 2]} << 16 |
           uint32_t{head[i + 3]} << 24;
  };
  EXPECT_EQ(0x20008000u, word(0));
  EXPECT_EQ(0x000001BDu, word(4));
}

}  // namespace
