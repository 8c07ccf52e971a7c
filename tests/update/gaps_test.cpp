// The block walk over a fixture image with blank, empty and sparse blocks.
#include <gtest/gtest.h>

#include <vector>

#include "harness.h"
#include "sim.h"

namespace {

// gaps.hex: firmware at 0x0000, a block of only 0xFF at 0x0400, firmware at
// 0x0800, nothing at 0x0C00, firmware at 0x1000, 1,023 x 0xFF and one 0x00 at
// 0x1400, and firmware in the image's last block, 0x35C00.
TEST(BlockWalk, SkipsBlankAndEmptyBlocksAndSendsTheRestInOrder) {
  const flow_run run = run_update_in_child([] { sim_add_device(); });
  EXPECT_EQ(run.exit_status, 0);
  std::vector<int> addresses;
  for (const auto& report : run.reports) addresses.push_back(report_address(report));
  EXPECT_EQ(addresses, (std::vector<int>{0x0000, 0x0800, 0x1000, 0x1400, 0x35C00}));
  EXPECT_NE(run.out.find("Writing firmware.....\n"), std::string::npos) << "one dot per block sent";
  EXPECT_EQ(run.code_space[0x1400], 0xFF);
  EXPECT_EQ(run.code_space[0x17FF], 0x00);
  EXPECT_EQ(run.code_space[0x35C00], 0x44);
  EXPECT_EQ(run.code_space[0x35C10], 0xFF) << "absent bytes go out as 0xFF";
}

}  // namespace
