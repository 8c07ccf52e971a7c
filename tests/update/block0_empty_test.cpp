// The block walk over a fixture image whose first block holds nothing.
#include <gtest/gtest.h>

#include <vector>

#include "harness.h"
#include "sim.h"

namespace {

// block0_empty.hex: 16 bytes at 0x0400 and nothing else.
TEST(BlockWalk, FirstBlockIsSentEvenWhenTheImageHasNothingThere) {
  const flow_run run = run_update_in_child([] { sim_add_device(); });
  EXPECT_EQ(run.exit_status, 0);
  ASSERT_EQ(run.reports.size(), 2u);
  std::vector<unsigned char> first(1089, 0xFF);
  std::fill(first.begin(), first.begin() + 65, 0);  // report ID, address 0, zero header
  EXPECT_EQ(run.reports[0], first);
  EXPECT_EQ(report_address(run.reports[1]), 0x400);
  EXPECT_EQ(run.log[2], "sleep 250") << "the first block goes out without a wait: it completed at once";
}

}  // namespace
