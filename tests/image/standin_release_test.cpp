// Tests of the stand-in release shipped in place of firmware 8.43, and of the script that makes it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_test_util.h"
#include "run_program.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

TEST(StandinRelease, ScriptReproducesTheShippedFileByteForByte) {
  const std::string python = PYTHON3;
  if (python.empty() || access(python.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "python3 was not found when the build was configured (or is gone now), so "
                    "make_standin_release.py cannot be run";
  }
  const std::string output = scratch_path("standin.hex");
  const program_result result = run_program({python, STANDIN_SCRIPT, output});
  ASSERT_EQ(0, result.exit_code) << result.stderr_text;

  const std::string made = read_file_or_fail(output);
  const std::string shipped = read_file_or_fail(STANDIN_HEX);
  // Both texts are in memory by now, so the scratch file can go before the comparison, whatever
  // its result.
  std::remove(output.c_str());
  if (made == shipped) return;
  // Say where, rather than print two half-megabyte strings.
  const std::vector<std::string> made_lines = lines_of(made);
  const std::vector<std::string> shipped_lines = lines_of(shipped);
  size_t line = 0;
  // Stops at the first difference or at the end of the shorter list, so line may be one past the
  // end of either; the message then prints (end).
  while (line < made_lines.size() && line < shipped_lines.size() && made_lines[line] == shipped_lines[line]) {
    ++line;
  }
  ADD_FAILURE() << "the script's output differs from " << STANDIN_HEX << " (" << made.size() << " vs "
                << shipped.size() << " bytes), first at line " << line + 1 << ":\n  script:  "
                << (line < made_lines.size() ? made_lines[line] : "(end)")
                << "\n  shipped: " << (line < shipped_lines.size() ? shipped_lines[line] : "(end)");
}

TEST(StandinRelease, ShippedFileHas16ByteRecordsAndLinearAddresses) {
  // The layout release 8.43 comes in, so the converter reads the stand-in
  // the way it reads the real one.
  const std::vector<std::string> lines = lines_of(read_file_or_fail(STANDIN_HEX));
  ASSERT_GE(lines.size(), 3u);
  uint32_t expected_address = 0;
  uint32_t base = 0;
  bool base_given = false;
  // Declared outside the loop because the checks after it need the index of the first record that
  // is neither data nor a linear address.
  size_t i = 0;
  for (; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    SCOPED_TRACE("line " + std::to_string(i + 1) + ": " + line);
    ASSERT_GE(line.size(), 11u);
    const unsigned count = std::stoul(line.substr(1, 2), nullptr, 16);
    const unsigned offset = std::stoul(line.substr(3, 4), nullptr, 16);
    const unsigned type = std::stoul(line.substr(7, 2), nullptr, 16);
    if (type == 0x04) {
      base = std::stoul(line.substr(9, 4), nullptr, 16) << 16;
      base_given = true;
      // An address record may come only where the next byte begins under that base: once 0x10000
      // bytes have been read, the base must be 0x10000.
      EXPECT_EQ(expected_address & 0xFFFF0000u, base) << "an address record where none is needed";
      continue;
    }
    if (type != 0x00) break;
    EXPECT_TRUE(base_given) << "data before the first extended linear address record";
    EXPECT_EQ(expected_address, base + offset) << "records out of order or with a gap";
    expected_address += count;
    // Tested after adding count, so the record that reaches 0x352E4 is exempt. After full records
    // up to 0x352E0 it holds 4 bytes.
    if (expected_address < 0x352E4u) {
      EXPECT_EQ(16u, count) << "only the last data record may be short";
    }
  }
  EXPECT_EQ(0x352E4u, expected_address);
  // Also guards the two accesses below, and rules out further lines after the end record.
  ASSERT_EQ(i + 2, lines.size()) << "expected a start address record, then the end record";
  // Carries 0x000001BD, the same value the release test expects in the word at address 4.
  EXPECT_EQ(":04000005000001BD39", lines[i]);
  EXPECT_EQ(":00000001FF", lines[i + 1]);
}

}  // namespace
