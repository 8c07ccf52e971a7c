// Tests of hex2image, the build-time converter, run as the build runs it.
//
// A failed conversion exits non-zero, says FILE:LINE: reason on stderr and
// leaves no output: not a half-written one, and not the output of an earlier
// successful run either, since the build would go on to compile that image of
// an older release into the program.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "image_test_util.h"
#include "intel_hex.h"
#include "run_program.h"

namespace {

struct failing_release {
  const char* why;
  const char* text;
  int line;
  const char* reason;  // the whole reason as printed
};

const failing_release kFailingReleases[] = {
    {"bad checksum on line 3", ":020000040000FA\n:0400000001020304F2\n:0408080005060708D3\n:00000001FF\n", 3,
     "bad checksum 0xD3 (expected 0xD2)"},
    {"data past the image", ":020000040003F7\n:01600000009F\n:00000001FF\n", 2,
     "data at address 0x36000 lies outside the image (0x0 to 0x35FFF)"},
    {"no end record", ":020000040000FA\n:0400000001020304F2\n", 2, "missing end-of-file record"},
    {"two records give one address different bytes",
     ":0400000001020304F2\n:020002000305F4\n:00000001FF\n", 2,
     "address 0x3 given 0x05 here but 0x04 on line 1"},
};

TEST(Hex2Image, FailedConversionReportsFileLineReasonAndLeavesNoOutput) {
  for (const failing_release& c : kFailingReleases) {
    for (const bool older_output : {false, true}) {
      SCOPED_TRACE(std::string(c.why) + (older_output ? ", older output present" : ", no older output"));
      const std::string release = scratch_path("release.hex");
      const std::string output = scratch_path("image.cpp");
      write_file(release, c.text);
      std::remove(output.c_str());
      if (older_output) write_file(output, "// an image converted from an older release\n");

      const program_result result = run_program({HEX2IMAGE, release, output});
      EXPECT_NE(0, result.exit_code);
      EXPECT_EQ(release + ":" + std::to_string(c.line) + ": " + c.reason + "\n", result.stderr_text);
      EXPECT_FALSE(file_exists(output));
      EXPECT_FALSE(file_exists(output + ".tmp"));
      std::remove(release.c_str());
      std::remove(output.c_str());
    }
  }
}

TEST(Hex2Image, UnreadableReleaseRemovesAnOlderOutput) {
  const std::string release = scratch_path("no-such-release.hex");
  const std::string output = scratch_path("image.cpp");
  write_file(output, "// an image converted from an older release\n");

  const program_result result = run_program({HEX2IMAGE, release, output});
  EXPECT_NE(0, result.exit_code);
  EXPECT_EQ(0u, result.stderr_text.find(release + ": cannot read: ")) << result.stderr_text;
  EXPECT_FALSE(file_exists(output));
  std::remove(output.c_str());
}

// The image source is written whole or not at all. A limit one byte short
// of it lets every write that fwrite makes itself succeed and fails the
// buffered tail that only fclose writes: a converter that trusted fwrite
// alone would leave a truncated image and report success.
TEST(Hex2Image, FailedWriteOfTheImageSourceLeavesNoOutput) {
  const std::string release = std::string(FIXTURES_DIR) + "/sparse.hex";
  const size_t source_size = hex_image_source(parse_file_or_fail(release), "sparse.hex").size();
  const struct {
    const char* why;
    rlim_t limit;
  } kLimits[] = {
      {"only the last byte does not fit: fclose fails", source_size - 1},
      {"nothing fits: fwrite fails", 0},
  };
  for (const auto& c : kLimits) {
    for (const bool older_output : {false, true}) {
      SCOPED_TRACE(std::string(c.why) + (older_output ? ", older output present" : ", no older output"));
      const std::string output = scratch_path("image.cpp");
      std::remove(output.c_str());
      if (older_output) write_file(output, "// an image converted from an older release\n");

      const program_result result = run_program({HEX2IMAGE, release, output}, c.limit);
      EXPECT_EQ(1, result.exit_code);
      EXPECT_EQ(output + ": cannot write: " + std::strerror(EFBIG) + "\n", result.stderr_text);
      EXPECT_FALSE(file_exists(output));
      EXPECT_FALSE(file_exists(output + ".tmp"));
      std::remove(output.c_str());
      std::remove((output + ".tmp").c_str());
    }
  }
}

TEST(Hex2Image, ConversionReplacesAnOlderOutputWithTheImageSource) {
  const std::string release = std::string(FIXTURES_DIR) + "/sparse.hex";
  const std::string output = scratch_path("image.cpp");
  write_file(output, "// an image converted from an older release\n");

  const program_result result = run_program({HEX2IMAGE, release, output});
  EXPECT_EQ(0, result.exit_code);
  EXPECT_EQ("", result.stderr_text);
  EXPECT_EQ(hex_image_source(parse_file_or_fail(release), "sparse.hex"), read_file_or_fail(output));
  EXPECT_FALSE(file_exists(output + ".tmp"));
  std::remove(output.c_str());
}

}  // namespace
