// Tests of the image queries over fixtures/sparse.hex, an image with gaps.
//
// The fixture defines, and nothing else:
//   0x00010 .. 0x0001F  sixteen 0xFF bytes (block 0 holds only 0xFF)
//   0x00800 .. 0x00803  01 02 03 04
//   0x00808 .. 0x0080B  05 06 07 08       (a gap of four bytes before)
//   0x00810             FF
//   0x35FFC .. 0x35FFF  AA BB CC DD       (the last four addresses of the image)
// Block 1 (0x00400 .. 0x007FF) holds no defined byte.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "image.h"
#include "image_test_util.h"

namespace {

std::vector<unsigned char> copy(int32_t address, int32_t length) {
  std::vector<unsigned char> out(static_cast<size_t>(length), 0x5A);
  image_copy_block(address, length, out.data());
  return out;
}

std::vector<unsigned char> all_ff(int32_t length) {
  return std::vector<unsigned char>(static_cast<size_t>(length), 0xFF);
}

TEST(ImageSparse, QueriesAgreeWithTheFixtureFileAtEveryAddress) {
  const long at = first_difference(image_from_queries(), parse_file_or_fail(SPARSE_HEX));
  EXPECT_EQ(-1, at) << "the converted fixture differs from " << SPARSE_HEX << " at address 0x"
                    << std::hex << at;
}

TEST(ImageSparse, BlockWhoseOnlyDefinedBytesAreFFIsBlankButHoldsData) {
  EXPECT_TRUE(image_has_data(0x000, 0x3FF));
  EXPECT_TRUE(image_is_blank(0x000, 1024));
  EXPECT_EQ(all_ff(1024), copy(0x000, 1024));
  // A single defined 0xFF byte next to data.
  EXPECT_TRUE(image_has_data(0x810, 0x810));
  EXPECT_TRUE(image_is_blank(0x810, 1));
}

TEST(ImageSparse, RangeWithNoDefinedByteHasNoDataAndIsBlank) {
  EXPECT_FALSE(image_has_data(0x400, 0x7FF));
  EXPECT_TRUE(image_is_blank(0x400, 1024));
  EXPECT_EQ(all_ff(1024), copy(0x400, 1024));
  // The gap inside block 2.
  EXPECT_FALSE(image_has_data(0x804, 0x807));
  EXPECT_TRUE(image_is_blank(0x804, 4));
}

TEST(ImageSparse, CopyPutsFFInTheGaps) {
  const std::vector<unsigned char> expected = {
      0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF,  // gap at 0x804
      0x05, 0x06, 0x07, 0x08, 0xFF, 0xFF, 0xFF, 0xFF,  // gap at 0x80C
      0xFF, 0xFF,                                      // defined 0xFF, then absent
  };
  EXPECT_EQ(expected, copy(0x800, static_cast<int32_t>(expected.size())));
  const std::vector<unsigned char> block = copy(0x800, 1024);
  EXPECT_EQ(expected, std::vector<unsigned char>(block.begin(), block.begin() + 18));
  EXPECT_EQ(all_ff(1024 - 18), std::vector<unsigned char>(block.begin() + 18, block.end()));
  EXPECT_FALSE(image_is_blank(0x800, 1024));
}

TEST(ImageSparse, HasDataFindsABytePresentOnlyAtAnEndOfTheRange) {
  EXPECT_TRUE(image_has_data(0x804, 0x808)) << "present only at last";
  EXPECT_TRUE(image_has_data(0x803, 0x807)) << "present only at first";
  EXPECT_TRUE(image_has_data(0x400, 0x800)) << "block 1 and the first byte of block 2";
  EXPECT_FALSE(image_is_blank(0x804, 5)) << "non-0xFF byte only at the last address";
}

TEST(ImageSparse, BytesAtTheVeryEndOfTheImage) {
  const std::vector<unsigned char> tail = copy(0x35C00, 1024);
  EXPECT_EQ((std::vector<unsigned char>{0xFF, 0xAA, 0xBB, 0xCC, 0xDD}),
            std::vector<unsigned char>(tail.end() - 5, tail.end()));
  EXPECT_TRUE(image_has_data(IMAGE_SIZE - 1, IMAGE_SIZE - 1));
  EXPECT_FALSE(image_is_blank(IMAGE_SIZE - 4, 4));
  EXPECT_FALSE(image_is_blank(0x35C00, 1024));
}

TEST(ImageSparse, RangeRunningPastTheEndIgnoresTheDefinedBytesInsideIt) {
  // The last four addresses hold data, yet a range that goes one byte past
  // the image is treated as wholly outside it.
  EXPECT_EQ(all_ff(1024), copy(0x35C01, 1024));
  EXPECT_EQ(all_ff(5), copy(IMAGE_SIZE - 4, 5));
  EXPECT_TRUE(image_is_blank(IMAGE_SIZE - 4, 5));
  EXPECT_TRUE(image_is_blank(0x35C01, 1024));
  EXPECT_FALSE(image_has_data(IMAGE_SIZE - 4, IMAGE_SIZE));
}

}  // namespace
