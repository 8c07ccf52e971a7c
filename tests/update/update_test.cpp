// The update flow with the shipped image, end to end over the simulated device.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "firmware_version.h"
#include "harness.h"
#include "image.h"
#include "sim.h"
#include "update.h"

namespace {

using lines = std::vector<std::string>;

constexpr int BLOCKS_WITH_FIRMWARE = 213;  // 0x00000 to 0x35000

const std::string SUCCESS_TAIL =
    "\n"
    "ZRM362/374/386/398 firmware version " FIRMWARE_VERSION " updated succesfully\n"
    "\n"
    "Please close this window and disconnect USB Micro cable to restart the ZRM362/374/386/398\n";

sim_outcome pending_for(DWORD ms) {
  sim_outcome o;
  o.kind = sim_write::pends;
  o.delay_ms = ms;
  return o;
}

// What the device should hold after a complete update: the image, 0xFF elsewhere.
std::vector<unsigned char> expected_code_space() {
  std::vector<unsigned char> code(SIM_CODE_SPACE_SIZE);
  for (int32_t a = 0; a < SIM_CODE_SPACE_SIZE; a += BLOCK_SIZE) image_copy_block(a, BLOCK_SIZE, &code[a]);
  return code;
}

// What the user has been shown when the program begins each pause and wait
// of run.log (the bytes that reached the files behind standard output and
// error, not stdio's buffers): while it writes, everything up to the dot of
// the block being written, so each dot shows before its write's pause; at
// the 600 s hold, hold_out and hold_err bytes: the closing lines or the stop
// message with its line break must show before the window goes quiet.
lines expected_shown(const flow_run& run, size_t hold_out, size_t hold_err) {
  lines shown;
  int block = 0;
  for (const std::string& event : run.log) {
    if (event == "sleep 250") ++block;  // each write begins with its pause
    if (event == "sleep 600000") {
      shown.push_back(shown_at(event, static_cast<long long>(hold_out), static_cast<long long>(hold_err)));
    } else if (event.rfind("sleep ", 0) == 0 || event.rfind("wait", 0) == 0) {
      shown.push_back(shown_at(event, static_cast<long long>(output_until_block(block).size()), 0));
    }
  }
  return shown;
}

TEST(UpdateFlow, SuccessfulRunPrintsItsSevenLinesWritesEveryBlockAndHolds) {
  const flow_run run = run_update_in_child([] {
    sim_add_device();
    sim_script_all_writes(pending_for(20));  // so that every write is waited for
  });
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, output_until_block(BLOCKS_WITH_FIRMWARE) + SUCCESS_TAIL);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.misuse, lines{});

  lines expected_log;
  for (int block = 0; block < BLOCKS_WITH_FIRMWARE; ++block) {
    expected_log.insert(expected_log.end(), {"sleep 250", "write 1089", block == 0 ? "wait 3000" : "wait 250"});
  }
  expected_log.insert(expected_log.end(), {"close", "sleep 600000"});
  EXPECT_EQ(run.log, expected_log);
  EXPECT_EQ(run.shown, expected_shown(run, run.out.size(), 0))
      << "every dot before the next pause, the closing lines before the hold";

  ASSERT_EQ(run.reports.size(), static_cast<size_t>(BLOCKS_WITH_FIRMWARE));
  for (int block = 0; block < BLOCKS_WITH_FIRMWARE; ++block) {
    EXPECT_EQ(report_address(run.reports[block]), block * BLOCK_SIZE) << "block " << block;
  }
  EXPECT_TRUE(run.code_space == expected_code_space()) << "the device must hold exactly the image";
}

TEST(UpdateFlow, PayloadIsAddressThenZerosThenTheImageBlock) {
  const flow_run run = run_update_in_child([] { sim_add_device(); });
  ASSERT_GE(run.reports.size(), 3u);
  const std::vector<unsigned char>& report = run.reports[2];  // block 0x800
  ASSERT_EQ(report.size(), 1089u);
  std::vector<unsigned char> expected(1089, 0);
  expected[1] = 0x00;
  expected[2] = 0x08;
  expected[3] = 0x00;
  image_copy_block(0x800, BLOCK_SIZE, &expected[1 + PAYLOAD_HEADER_SIZE]);
  EXPECT_EQ(report, expected);
  // The last block: address bytes low, middle, high.
  const std::vector<unsigned char>& last = run.reports.back();
  EXPECT_EQ(std::vector<unsigned char>(last.begin(), last.begin() + 4),
            (std::vector<unsigned char>{0x00, 0x00, 0x50, 0x03}));
}

TEST(UpdateFlow, NoDeviceStopsWithTheNotFoundTextAndSendsNothing) {
  const flow_run run = run_update_in_child([] {
    sim_interface other;
    other.path = "\\\\?\\hid#vid_046d&pid_c52b#other";
    other.vendor_id = 0x046D;
    other.product_id = 0xC52B;
    sim_add_interface(other);
  });
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, BANNER);
  EXPECT_EQ(run.err, std::string(NOT_FOUND) + "\n");
  EXPECT_TRUE(run.reports.empty());
  EXPECT_EQ(run.log, (lines{"close", "sleep 600000"})) << "the other device is closed, then the hold";
  EXPECT_EQ(run.shown, (lines{shown_at("sleep 600000", std::string(BANNER).size(), std::string(NOT_FOUND).size() + 1)}))
      << "the not-found text and its line break show before the hold";
  EXPECT_EQ(run.opened.size(), 1u) << "one attempt, no retry";
}

const std::string TIMED_OUT = "Timed out writing to device.\n";
const std::string NOT_WAITING = "Not waiting.\n";

struct block_failure {
  int block;  // the write that fails, from 1
  sim_outcome outcome;
  std::string reason;  // what the device link prints after the dots
};

sim_outcome failing(sim_write kind, DWORD error = 31,
                    const char* text = "A device attached to the system is not functioning.\r\n") {
  sim_outcome o;
  o.kind = kind;
  o.error = error;
  o.error_text = text;
  return o;
}

// The platform does not pass the cancel of a timed-out write on to the
// device, as Wine's HID class driver does not: the write stays pending, and
// may finish long after (delay_ms), or never.
sim_outcome stuck(sim_write kind, DWORD delay_ms = 0) {
  sim_outcome o = failing(kind);
  o.delay_ms = delay_ms;
  o.cancel_ignored = true;
  return o;
}

sim_outcome held_in_write_file(DWORD blocks_ms, DWORD error, const char* text) {
  sim_outcome o = failing(sim_write::result_fails, error, text);
  o.blocks_ms = blocks_ms;
  return o;
}

// The two reasons the device link writes without a flush ("Non-ERROR_IO_PENDING"
// and the system error): a console shows them at once, a file or pipe only at
// exit, so at the hold they may still be in stdio's buffer.
bool reason_is_unflushed(sim_write kind) { return kind == sim_write::refused || kind == sim_write::result_fails; }

// What a stopped run has shown when its 600 s hold begins: the dots and the
// flushed reason on standard output, the stop message and its line break on
// standard error.
void expect_stop_shown_before_the_hold(const flow_run& run, int block, const std::string& reason, bool unflushed) {
  const size_t stop = std::string(WRITE_ERROR).size() + 1;
  const size_t dots = output_until_block(block).size();
  const lines shown = run.shown;
  if (unflushed && shown == expected_shown(run, dots, stop)) return;  // the reason still in the buffer
  EXPECT_EQ(shown, expected_shown(run, dots + reason.size(), stop))
      << "every dot before the next pause; the reason and the stop message before the hold";
}

void PrintTo(const block_failure& row, std::ostream* os) { *os << "block " << row.block; }

class UpdateFailure : public ::testing::TestWithParam<block_failure> {};

TEST_P(UpdateFailure, StopsAfterTheFailedBlockWithoutRetrying) {
  const block_failure row = GetParam();
  const flow_run run = run_update_in_child([&] {
    sim_add_device();
    sim_script_write(row.block, row.outcome);
  });
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, output_until_block(row.block) + row.reason);
  EXPECT_EQ(run.err, std::string(WRITE_ERROR) + "\n");
  EXPECT_EQ(run.misuse, lines{}) << "a write left pending must be on storage that outlives write_report";
  ASSERT_EQ(run.reports.size(), static_cast<size_t>(row.block)) << "nothing is sent after the failed block";
  EXPECT_EQ(report_address(run.reports.back()), (row.block - 1) * BLOCK_SIZE);
  EXPECT_EQ(run.log.back(), "sleep 600000");
  for (const std::string& event : run.log) EXPECT_NE(event, "close") << "the handle is left to process exit";
  if (row.reason == TIMED_OUT || row.reason == NOT_WAITING) {
    const std::string expected_wait = row.block == 1 ? "wait 3000" : "wait 250";
    ASSERT_GE(run.log.size(), 4u);
    EXPECT_EQ(lines(run.log.end() - 4, run.log.end()), (lines{"write 1089", expected_wait, "cancel", "sleep 600000"}))
        << "after the cancel: the hold, and nothing else, whether or not the cancel is honoured";
  }
  if (row.reason != TIMED_OUT && row.reason != NOT_WAITING) {
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), "cancel"), 0) << "a write that has ended is not cancelled";
  }
  expect_stop_shown_before_the_hold(run, row.block, row.reason, reason_is_unflushed(row.outcome.kind));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateFailure,
    ::testing::Values(
        // The first block is given 3 seconds before it times out.
        block_failure{1, failing(sim_write::never_completes), TIMED_OUT},
        block_failure{7, failing(sim_write::never_completes), TIMED_OUT},
        block_failure{5, failing(sim_write::refused), "Non-ERROR_IO_PENDING\n"},
        block_failure{2, failing(sim_write::wait_fails), NOT_WAITING},
        block_failure{100, failing(sim_write::result_fails),
                      "err 31: A device attached to the system is not functioning.\r\n\n"},
        // Unplugged while its write is pending: Windows' HID class driver
        // completes the write as not connected.
        block_failure{5, failing(sim_write::result_fails, 1167, "The device is not connected.\r\n"),
                      "err 1167: The device is not connected.\r\n\n"},
        // Unplugged while its write is pending, with Wine's winebus over a
        // real USB stack: the kernel fails the write, and Wine says general
        // failure.
        block_failure{5, failing(sim_write::result_fails, 31, "General failure.\r\n"),
                      "err 31: General failure.\r\n\n"},
        // A device that stops taking reports, with Wine's winebus over a real
        // USB stack: WriteFile blocks for the kernel's 5 s USB timeout, and
        // then the program's wait finds the write already failed, so its
        // own 250 ms timeout never fires.
        block_failure{7, held_in_write_file(5100, 31, "General failure.\r\n"), "err 31: General failure.\r\n\n"},
        // The very last block still counts.
        block_failure{213, failing(sim_write::zero_bytes), "Number of bytes transfered was less than or equal to zero\n"},
        // Cancels that are not honoured. Never taken: the device holds the
        // first report for good.
        block_failure{1, stuck(sim_write::never_completes), TIMED_OUT},
        // Taken 15 s later, during the hold.
        block_failure{7, stuck(sim_write::pends, 15000), TIMED_OUT},
        // The wait fails, and the cancel is not honoured either.
        block_failure{2, stuck(sim_write::wait_fails), NOT_WAITING}));

}  // namespace
