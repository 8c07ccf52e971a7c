// The Linux host program: its options, its output, and the files it leaves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "firmware_version.h"
#include "harness.h"

namespace {

using args = std::vector<std::string>;

// The adjacent literals join at compile time, so FIRMWARE_VERSION has to be a string literal
// itself. The text is compared exactly, down to the blank lines and the single final newline.
const std::string SUCCESS_TAIL =
    "\nZRM362/374/386/398 firmware version " FIRMWARE_VERSION " updated succesfully\n\n"
    "Please close this window and disconnect USB Micro cable to restart the ZRM362/374/386/398\n";

// Takes the options by value so that the command's own words can be inserted in front of them. The
// macro is expanded inside braces, so it may supply several comma-separated strings.
command_result updater_sim(args options) {
  const args command{UPDATER_SIM_COMMAND};
  options.insert(options.begin(), command.begin(), command.end());
  return run_command(options);
}

class HostProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/updater-sim-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so a test that writes a file under another name must
    // add it here. A listed file that was not written is no problem, as the result of remove is
    // ignored.
    for (const char* name : {"/flash.bin", "/log.txt"}) std::remove((dir + name).c_str());
    rmdir(dir.c_str());
  }
  std::string dir;
};

TEST_F(HostProgram, VirtualClockRunPrintsTheSuccessfulRunExactly) {
  const command_result r = updater_sim({"--virtual-clock"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, output_until_block(213) + SUCCESS_TAIL);
  EXPECT_EQ(r.err, "");
}

TEST_F(HostProgram, NoDeviceStops) {
  const command_result r = updater_sim({"--virtual-clock", "--no-device", "--log", dir + "/log.txt"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, BANNER);
  EXPECT_EQ(r.err, std::string(NOT_FOUND) + "\n");
  // Comparing the whole log also shows that no report was written.
  EXPECT_EQ(read_file(dir + "/log.txt"), "sleep 600000\n");
}

TEST_F(HostProgram, DecoyIsOpenedCheckedAndClosedBeforeTheDevice) {
  const command_result r = updater_sim({"--virtual-clock", "--decoy", "--log", dir + "/log.txt"});
  EXPECT_EQ(r.exit_status, 0);
  const std::string start = "close\nsleep 250\nwrite 1089\n";
  // Only the beginning of the log is compared. If the log is shorter, substr returns what there is
  // and the comparison fails.
  EXPECT_EQ(read_file(dir + "/log.txt").substr(0, start.size()), start);
}

// Both files are written on the stop path too, which ends inside exit().
TEST_F(HostProgram, FailedRunStillLeavesTheCodeSpaceAndTheLog) {
  const command_result r = updater_sim({"--virtual-clock", "--fail-block", "7", "--fail-mode", "timeout",
                                        "--flash-out", dir + "/flash.bin", "--log", dir + "/log.txt"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, output_until_block(7) + "Timed out writing to device.\n");
  EXPECT_EQ(r.err, "error writing to ZRM362/374/386/398\n\n");

  const std::string flash = read_file(dir + "/flash.bin");
  // Must be fatal: the substr at 6 * 1024 below throws if the file is shorter than that.
  ASSERT_EQ(flash.size(), 262144u);
  // The explicit length is needed because the bytes begin with a zero, at which a plain C string
  // would end.
  EXPECT_EQ(flash.substr(0, 4), std::string("\x00\x80\x00\x20", 4)) << "block 0 reached the device";
  // Blocks hold 1024 bytes and --fail-block counts from 1, so block 7 starts at 6 * 1024 = 6144.
  // The remaining 262144 - 6144 = 256000 bytes must still be 0xFF.
  EXPECT_EQ(flash.substr(size_t{6} * 1024), std::string(262144 - 6 * 1024, '\xFF')) << "block 7 and later did not";
  const std::string log = read_file(dir + "/log.txt");
  // Searched for anywhere, since the entries of the six earlier blocks come first. The wait is 250
  // here, not the 3000 of the first block.
  EXPECT_NE(log.find("write 1089\nwait 250\ncancel\nsleep 600000\n"), std::string::npos) << log;
}

// A device that never lets go of the first report, on a stack that never
// passes the cancel on: the stop follows the cancel with no wait between.
TEST_F(HostProgram, StuckWriteStopsRightAfterTheCancel) {
  const command_result r =
      updater_sim({"--virtual-clock", "--fail-block", "1", "--fail-mode", "stuck", "--log", dir + "/log.txt"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, output_until_block(1) + "Timed out writing to device.\n");
  EXPECT_EQ(r.err, "error writing to ZRM362/374/386/398\n\n");
  EXPECT_EQ(read_file(dir + "/log.txt"), "sleep 250\nwrite 1089\nwait 3000\ncancel\nsleep 600000\n");
}

TEST_F(HostProgram, SlowDeviceWithinTheTimeoutSucceeds) {
  const command_result r = updater_sim({"--virtual-clock", "--slow-ms", "200", "--log", dir + "/log.txt"});
  EXPECT_EQ(r.exit_status, 0);
  const std::string log = read_file(dir + "/log.txt");
  // Covers two blocks, to show the wait limit dropping from 3000 to 250 after the first; a delay
  // of 200 fits both.
  const std::string start = "sleep 250\nwrite 1089\nwait 3000\nsleep 250\nwrite 1089\nwait 250\n";
  EXPECT_EQ(log.substr(0, start.size()), start);
}

TEST_F(HostProgram, SlowerThanTheTimeoutFailsOnTheSecondBlock) {
  // The first block may take 3 s; the others only 250 ms.
  const command_result r = updater_sim({"--virtual-clock", "--slow-ms", "300"});
  EXPECT_EQ(r.exit_status, 1);
  // A delay of 300 fits the 3000 of block 1 but exceeds the 250 of block 2, so the output ends
  // there.
  EXPECT_EQ(r.out, output_until_block(2) + "Timed out writing to device.\n");
}

// The name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
struct usage_case {
  const char* name;
  args options;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// usage_case.
void PrintTo(const usage_case& row, std::ostream* os) { *os << row.name; }

class HostProgramUsage : public ::testing::TestWithParam<usage_case> {};

TEST_P(HostProgramUsage, BadOptionsGiveTheUsageAndStatus2) {
  const command_result r = updater_sim(GetParam().options);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "") << "no update is started";
  EXPECT_NE(r.err.find("usage: updater_sim"), std::string::npos) << r.err;
}

// Each row should break one rule only. The bad --fail-block values therefore come with a valid
// mode, or the missing partner alone could cause the refusal. The value 7x catches a parser that
// stops at the first non-digit and accepts 7.
INSTANTIATE_TEST_SUITE_P(
    Table, HostProgramUsage,
    ::testing::Values(usage_case{"unknown_option", {"--fast"}},
                      usage_case{"stray_argument", {"device"}},
                      usage_case{"fail_block_without_value", {"--fail-mode", "timeout", "--fail-block"}},
                      usage_case{"fail_block_zero", {"--fail-block", "0", "--fail-mode", "timeout"}},
                      usage_case{"fail_block_not_a_number", {"--fail-block", "7x", "--fail-mode", "timeout"}},
                      usage_case{"fail_block_without_mode", {"--fail-block", "3"}},
                      usage_case{"mode_without_block", {"--fail-mode", "refuse"}},
                      usage_case{"unknown_mode", {"--fail-block", "1", "--fail-mode", "explode"}},
                      usage_case{"negative_slow_ms", {"--slow-ms", "-1"}},
                      usage_case{"log_without_file", {"--virtual-clock", "--log"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
