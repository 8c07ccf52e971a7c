// Tests of the Intel HEX reader and writer behind the image converter.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image.h"
#include "image_test_util.h"
#include "intel_hex.h"

namespace {

// Drives hex_parse with hand-written records and hex_encode with built images. One table lists
// texts the parser must refuse, with the line and part of the message; the other lists texts it
// must accept, with the exact bytes as spans, each a run of defined bytes from one address.
// image_of spreads spans over a whole image, so first_difference also catches bytes defined where
// none belong. The encoder tests go the other way and parse the encoded text back, so they depend
// on the parser as well.
struct span {
  uint32_t address;
  std::vector<unsigned char> bytes;
};

hex_image image_of(const std::vector<span>& spans) {
  hex_image image = hex_empty_image();
  for (const span& s : spans) {
    for (size_t i = 0; i < s.bytes.size(); ++i) {
      // The presence flag and the byte are set together, since first_difference compares both.
      // There is no bounds check: a span must end below IMAGE_SIZE.
      image.present[s.address + i] = 1;
      image.bytes[s.address + i] = s.bytes[i];
    }
  }
  return image;
}

struct invalid_release {
  const char* why;
  // The last byte of a record brings its sum to 0 modulo 256: in :0400000001020304F2, 04 + 01 + 02
  // + 03 + 04 = 0x0E, and 0x0E + 0xF2 = 0x100. After editing a record, recompute this byte, or the
  // entry gains a second fault.
  const char* text;
  // Counted from 1. For a missing end record it is the last line of the text; for conflicting data
  // it is the later record, while the message names the earlier one.
  int line;
  const char* reason;  // must appear in the message
};

// Each has exactly one fault; the records around it are well formed.
const invalid_release kInvalidReleases[] = {
    {"no colon", "0400000001020304F2\n:00000001FF\n", 1, "line does not start with ':'"},
    {"leading space", " :0400000001020304F2\n:00000001FF\n", 1, "line does not start with ':'"},
    {"blank line before the end record", ":0400000001020304F2\n\n:00000001FF\n", 2,
     "line does not start with ':'"},
    {"letter outside hex", ":04000000010G0304F2\n:00000001FF\n", 1, "non-hex character 0x47 at column 13"},
    {"trailing space", ":0400000001020304F2 \n:00000001FF\n", 1, "non-hex character 0x20"},
    {"colon alone", ":0400000001020304F2\n:\n:00000001FF\n", 2, "record too short"},
    {"count 5, four data bytes", ":0500000001020304F1\n:00000001FF\n", 1,
     "byte count 5 disagrees with the record length of 18 hex digits"},
    {"count 3, four data bytes", ":0300000001020304F3\n:00000001FF\n", 1, "byte count 3 disagrees"},
    {"odd number of digits", ":040000000102030F2\n:00000001FF\n", 1, "disagrees"},
    {"checksum off by one", ":0400000001020304F3\n:00000001FF\n", 1,
     "bad checksum 0xF3 (expected 0xF2)"},
    {"checksum of the end record", ":0400000001020304F2\n:00000001FE\n", 2, "bad checksum"},
    {"record type 06", ":00000006FA\n:00000001FF\n", 1, "unknown record type 0x06"},
    {"linear address with one byte", ":0100000400FB\n:00000001FF\n", 1,
     "malformed extended linear address record"},
    {"linear address at offset 0x0010", ":020010040000EA\n:00000001FF\n", 1,
     "malformed extended linear address record"},
    {"segment address with three bytes", ":03000002000000FB\n:00000001FF\n", 1,
     "malformed extended segment address record"},
    {"start address with two bytes", ":020000050000F9\n:00000001FF\n", 1,
     "malformed start address record"},
    {"end record with a data byte", ":0100000100FE\n", 1, "malformed end-of-file record"},
    {"no end record", ":020000040000FA\n:0400000001020304F2\n", 2, "missing end-of-file record"},
    {"record after the end record", ":00000001FF\n:0400000001020304F2\n", 2,
     "text after the end-of-file record"},
    {"data at 0x36000, the image size", ":020000040003F7\n:01600000009F\n:00000001FF\n", 2,
     "data at address 0x36000 lies outside the image (0x0 to 0x35FFF)"},
    {"record starting at the last address, two bytes", ":020000040003F7\n:025FFF0001029D\n:00000001FF\n",
     2, "data at address 0x36000 lies outside"},
    {"linear address 0xFFFF0000", ":02000004FFFFFC\n:0400000001020304F2\n:00000001FF\n", 2,
     "lies outside the image"},
    {"segment address 0x3600 gives base 0x36000", ":020000023600C6\n:0400000001020304F2\n:00000001FF\n",
     2, "data at address 0x36000 lies outside"},
    {"two records give 0x00003 different bytes", ":0400000001020304F2\n:020002000305F4\n:00000001FF\n", 2,
     "address 0x3 given 0x05 here but 0x04 on line 1"},
    // The repeat on line 2 agrees, so the conflict is with the first definition.
    {"0x0 given 0x01 twice, then 0x02", ":0100000001FE\n:0100000001FE\n:0100000002FD\n:00000001FF\n", 3,
     "address 0x0 given 0x02 here but 0x01 on line 1"},
    {"0x10000 reached by linear then by segment address, different bytes",
     ":020000040001F9\n:01000000AA55\n:020000021000EC\n:01000000AB54\n:00000001FF\n", 4,
     "address 0x10000 given 0xAB here but 0xAA on line 2"},
    {"CRLF lines still counted one each", ":020000040000FA\r\n:0400000001020304F2\r\n:00000001FE\r\n", 3,
     "bad checksum"},
};

TEST(IntelHexParse, RejectsEachFaultAtItsLine) {
  for (const invalid_release& c : kInvalidReleases) {
    SCOPED_TRACE(c.why);
    hex_image image;
    hex_error error;
    // If a text is accepted, error has nothing to check, so the test stops here and the remaining
    // entries do not run.
    ASSERT_FALSE(hex_parse(c.text, image, error));
    EXPECT_EQ(c.line, error.line);
    // A substring match, so an entry can give just the telling part. For the record starting at
    // 0x35FFF that part is address 0x36000: the message names the first byte outside, not the
    // start of the record.
    EXPECT_NE(std::string::npos, error.reason.find(c.reason)) << "reason: " << error.reason;
  }
}

TEST(IntelHexParse, RejectsAnEmptyRelease) {
  // A truncated download must not become an empty image.
  hex_image image;
  hex_error error;
  EXPECT_FALSE(hex_parse("", image, error));
  // Compares the whole message, unlike the table above, which looks for a part of it.
  EXPECT_EQ("missing end-of-file record", error.reason);
  // Found by fuzzing: the empty file was blamed on line 0, and FILE:0 points nowhere.
  EXPECT_EQ(1, error.line);
  // Only the refusal is checked for these texts; their line and reason are left open.
  for (const char* text : {"\n", "\r\n\r\n"}) {
    EXPECT_FALSE(hex_parse(text, image, error)) << "blank lines only";
  }
}

struct valid_release {
  const char* why;
  // A linear address record gives the base shifted left by 16 bits, a segment address record by 4,
  // so 0x0001 in the first and 0x1000 in the second both mean 0x10000. With data offset 0x0010 the
  // latter gives 0x10010.
  const char* text;
  std::vector<span> defined;  // everything the image holds
};

// The entry that reaches the last address has base 0x30000 and offset 0x5FF0, so its 16 bytes fill
// 0x35FF0 to 0x35FFF. It is the accepted counterpart of the refused record that goes one byte
// further.
const valid_release kValidReleases[] = {
    {"linear address records", ":020000040000FA\n:0400000001020304F2\n:00000001FF\n", {{0x0, {1, 2, 3, 4}}}},
    {"no address record: base 0", ":0400000001020304F2\n:00000001FF\n", {{0x0, {1, 2, 3, 4}}}},
    {"CRLF line endings", ":020000040000FA\r\n:0400000001020304F2\r\n:00000001FF\r\n", {{0x0, {1, 2, 3, 4}}}},
    {"trailing blank lines", ":0400000001020304F2\n:00000001FF\n\n\r\n\n", {{0x0, {1, 2, 3, 4}}}},
    {"no newline after the end record", ":0400000001020304F2\n:00000001FF", {{0x0, {1, 2, 3, 4}}}},
    {"overlapping records with identical bytes", ":0400000001020304F2\n:020002000304F5\n:00000001FF\n",
     {{0x0, {1, 2, 3, 4}}}},
    {"segment address 0x1000 gives base 0x10000", ":020000021000EC\n:02001000AABB89\n:00000001FF\n",
     {{0x10010, {0xAA, 0xBB}}}},
    {"linear address 0x0003, data up to the last address",
     ":020000040003F7\n:105FF000101112131415161718191A1B1C1D1E1F29\n:00000001FF\n",
     {{0x35FF0, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E,
                 0x1F}}}},
    {"back to base 0 after a higher base",
     ":020000040001F9\n:01000000AA55\n:020000040000FA\n:011234005A5F\n:00000001FF\n",
     {{0x01234, {0x5A}}, {0x10000, {0xAA}}}},
    {"start segment and start linear address records ignored",
     ":0400000300001234B3\n:0400000001020304F2\n:04000005000001BD39\n:00000001FF\n", {{0x0, {1, 2, 3, 4}}}},
    {"lower-case hex digits", ":03002000abcdef76\n:00000001ff\n", {{0x20, {0xAB, 0xCD, 0xEF}}}},
    {"data record with no bytes", ":00004000C0\n:0400000001020304F2\n:00000001FF\n", {{0x0, {1, 2, 3, 4}}}},
};

TEST(IntelHexParse, AcceptsEachVariantWithExactlyItsBytes) {
  for (const valid_release& c : kValidReleases) {
    SCOPED_TRACE(c.why);
    hex_image image;
    hex_error error;
    ASSERT_TRUE(hex_parse(c.text, image, error)) << error.line << ": " << error.reason;
    // The expected image is built over the full address range, so a byte the parser defines
    // outside the listed spans fails just as a missing one does.
    const long at = first_difference(image_of(c.defined), image);
    EXPECT_EQ(-1, at) << "differs at address 0x" << std::hex << at;
  }
}

// Splits encoded text into records and checks what every Intel HEX reader
// relies on: at most 16 data bytes, no data record running past a 64 KiB
// boundary (readers disagree on whether the offset wraps there), one end
// record, last.
void expect_well_formed_encoding(const std::string& text) {
  ASSERT_FALSE(text.empty());
  // The loop relies on this: without a final newline, find would return npos, pos would wrap to 0
  // and the loop would never end.
  ASSERT_EQ('\n', text.back());
  size_t pos = 0;
  int ends = 0;
  std::string last;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    last = text.substr(pos, end - pos);
    pos = end + 1;
    // A colon and five bytes (count, two of offset, type, checksum) make 11 characters, so the
    // fixed columns read below exist.
    ASSERT_GE(last.size(), 11u) << last;
    const unsigned count = std::stoul(last.substr(1, 2), nullptr, 16);
    const unsigned offset = std::stoul(last.substr(3, 4), nullptr, 16);
    const unsigned type = std::stoul(last.substr(7, 2), nullptr, 16);
    if (type == 0x00) {
      EXPECT_GE(16u, count) << last;
      // Ending exactly at the boundary is allowed: offset 0xFFF8 with 8 bytes gives 0x10000, but
      // with 16 it gives 0x10008 and fails.
      EXPECT_GE(0x10000u, offset + count) << last;
    }
    ends += type == 0x01;
  }
  EXPECT_EQ(1, ends);
  // last still holds the final line. Together with the count of one, this shows that no end record
  // comes earlier.
  EXPECT_EQ(":00000001FF", last);
}

// Encodes the image, checks the records, and parses them back to the same image.
void expect_round_trip(const hex_image& image) {
  const std::string text = hex_encode(image);
  // A failed ASSERT in the helper returns only from the helper, so the parse below still runs and
  // may report more.
  expect_well_formed_encoding(text);
  hex_image again;
  hex_error error;
  ASSERT_TRUE(hex_parse(text, again, error)) << error.line << ": " << error.reason;
  const long at = first_difference(image, again);
  EXPECT_EQ(-1, at) << "differs at address 0x" << std::hex << at;
}

TEST(IntelHexEncode, ShippedReleaseRoundTrips) { expect_round_trip(parse_file_or_fail(RELEASE_HEX)); }

TEST(IntelHexEncode, SparseImageRoundTrips) {
  // The 17 bytes at 0x00100 need a second record for the byte at 0x00110. The 16 at 0x0FFF8 must
  // split into 8 and 8 at 0x10000, with a new base between them. The 0xFF pair survives only if
  // the encoder goes by presence and not by byte value.
  const hex_image image = image_of({
      {0x00000, {0x00}},                                 // a single byte
      {0x00100, std::vector<unsigned char>(17, 0x42)},   // one byte more than a record holds
      {0x00200, {0xFF, 0xFF}},                           // defined 0xFF stays defined
      {0x0FFF8, std::vector<unsigned char>(16, 0x99)},   // runs across the 64 KiB boundary
      {0x20000, {0x7E}},                                 // first byte of a 64 KiB segment
      {0x35FFE, {0xCA, 0xFE}},                           // the last two addresses
  });
  expect_round_trip(image);
}

TEST(IntelHexEncode, EmptyImageIsTheEndRecordAlone) {
  // With nothing defined, not even an address record may be written.
  EXPECT_EQ(":00000001FF\n", hex_encode(hex_empty_image()));
}

}  // namespace
