// The device link against the simulated platform: discovery, the handle, report writes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device.h"
#include "harness.h"
#include "sim.h"

namespace {

using lines = std::vector<std::string>;

const char* const DECOY_PATH = "\\\\?\\hid#vid_046d&pid_c52b#decoy";
const char* const SECOND_PATH = "\\\\?\\hid#vid_16c0&pid_0478#second";

class DeviceLink : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_reset();
    device_handle = nullptr;
    write_event = nullptr;
    write_abandoned_on = nullptr;
  }
  void TearDown() override { EXPECT_EQ(sim_misuse(), lines{}); }

  // A block-sized payload whose bytes tell their position.
  static std::vector<unsigned char> payload(size_t size = 1088) {
    std::vector<unsigned char> p(size);
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<unsigned char>(i * 7 + 1);
    return p;
  }
};

// ---- writing -------------------------------------------------------------

struct write_failure {
  const char* name;
  sim_outcome outcome;
  bool no_event = false;
  std::string printed;  // standard output, exactly
  lines log;            // the platform calls, in order
};

sim_outcome outcome(sim_write kind, DWORD delay_ms = 0, DWORD error = 0, std::string text = "") {
  sim_outcome o;
  o.kind = kind;
  o.delay_ms = delay_ms;
  o.error = error;
  o.error_text = std::move(text);
  return o;
}

const write_failure WRITE_FAILURES[] = {
    // The event cannot be created: nothing is written.
    {"no_event", outcome(sim_write::completes), true, "Unable to create event, why?\n", {"sleep 250"}},
    // Refused outright, as when the device has gone.
    {"refused", outcome(sim_write::refused), false, "Non-ERROR_IO_PENDING\n", {"sleep 250", "write 1089"}},
    // Never taken: the wait times out and the write is cancelled.
    {"never_completes", outcome(sim_write::never_completes), false, "Timed out writing to device.\n",
     {"sleep 250", "write 1089", "wait 250", "cancel"}},
    // Taken, but later than the timeout allows.
    {"too_slow", outcome(sim_write::pends, 251), false, "Timed out writing to device.\n",
     {"sleep 250", "write 1089", "wait 250", "cancel"}},
    // The wait itself fails; the write is cancelled all the same.
    {"wait_fails", outcome(sim_write::wait_fails), false, "Not waiting.\n",
     {"sleep 250", "write 1089", "wait 250", "cancel"}},
    // The completion status cannot be read: the code and its system text.
    {"result_unreadable", outcome(sim_write::result_fails, 0, 31, "A device attached to the system is not functioning.\r\n"),
     false, "err 31: A device attached to the system is not functioning.\r\n\n",
     {"sleep 250", "write 1089", "wait 250"}},
    // The system has no text for the code: the text is empty.
    {"result_unreadable_no_text", outcome(sim_write::result_fails, 0, 1117), false, "err 1117: \n",
     {"sleep 250", "write 1089", "wait 250"}},
    // Completed without taking a byte.
    {"zero_bytes", outcome(sim_write::zero_bytes), false,
     "Number of bytes transfered was less than or equal to zero\n", {"sleep 250", "write 1089"}},
};

void PrintTo(const write_failure& row, std::ostream* os) { *os << row.name; }

class WriteFailure : public DeviceLink, public ::testing::WithParamInterface<write_failure> {};

TEST_P(WriteFailure, PrintsItsReasonOnStandardOutputAndFails) {
  const write_failure& row = GetParam();
  sim_add_device();
  ASSERT_TRUE(device_open());
  sim_script_write(1, row.outcome);
  sim_fail_event_creation(row.no_event);
  const std::vector<unsigned char> data = payload();
  bool sent = true;
  const captured printed = capture_output([&] { sent = device_send(data.data(), 1088, 0.25); });
  EXPECT_FALSE(sent);
  EXPECT_EQ(printed.out, row.printed);
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(sim_log(), row.log);
  EXPECT_EQ(sim_reports_accepted(), 0) << "a failed write must not reach the device";
}

INSTANTIATE_TEST_SUITE_P(Table, WriteFailure, ::testing::ValuesIn(WRITE_FAILURES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceLink, SendWithoutOpenDeviceFailsAtOnceWithoutPause) {
  const std::vector<unsigned char> data = payload();
  const captured printed = capture_output([&] { EXPECT_FALSE(device_send(data.data(), 1088, 3.0)); });
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(sim_log(), lines{});
  EXPECT_EQ(sim_now_ms(), 0u);
}

TEST_F(DeviceLink, ReportIsReportIdZeroThenPayloadByteForByte) {
  sim_add_device();
  ASSERT_TRUE(device_open());
  const std::vector<unsigned char> data = payload(1089);
  EXPECT_TRUE(write_report(device_handle, data.data(), 1089, 250));
  ASSERT_EQ(sim_reports().size(), 1u);
  std::vector<unsigned char> expected{0};
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(sim_reports()[0].bytes, expected);
  EXPECT_EQ(sim_reports()[0].bytes.size(), 1090u);
}

TEST_F(DeviceLink, OversizedPayloadIsRefusedAfterThePauseAndNothingIsWritten) {
  sim_add_device();
  ASSERT_TRUE(device_open());
  const std::vector<unsigned char> data = payload(1090);
  bool sent = true;
  const captured printed = capture_output([&] { sent = write_report(device_handle, data.data(), 1090, 250); });
  EXPECT_FALSE(sent);
  EXPECT_EQ(printed.out, "Attempted to load 1090 bytes into buffer sized 1090.\n");
  EXPECT_EQ(sim_log(), lines{"sleep 250"});
  EXPECT_TRUE(sim_reports().empty());
}

struct timeout_case {
  double seconds;
  DWORD waited_ms;
};

void PrintTo(const timeout_case& row, std::ostream* os) { *os << row.seconds << " s"; }

class SendTimeout : public DeviceLink, public ::testing::WithParamInterface<timeout_case> {};

// A pending write is waited for with the caller's timeout in whole milliseconds.
TEST_P(SendTimeout, WaitsWithTheTimeoutTruncatedToMilliseconds) {
  sim_add_device();
  ASSERT_TRUE(device_open());
  sim_script_all_writes(outcome(sim_write::pends, 1));
  const std::vector<unsigned char> data = payload();
  EXPECT_TRUE(device_send(data.data(), 1088, GetParam().seconds));
  EXPECT_EQ(sim_log(), (lines{"sleep 250", "write 1089", "wait " + std::to_string(GetParam().waited_ms)}));
}

INSTANTIATE_TEST_SUITE_P(Table, SendTimeout,
                         ::testing::Values(timeout_case{0.25, 250}, timeout_case{3.0, 3000},
                                           timeout_case{0.2509, 250}, timeout_case{0.0019, 1}));

TEST_F(DeviceLink, TimeoutBoundsTheWaitAfterThePause) {
  sim_add_device();
  ASSERT_TRUE(device_open());
  const std::vector<unsigned char> data = payload();
  sim_script_write(1, outcome(sim_write::never_completes));
  sim_script_write(2, outcome(sim_write::never_completes));
  capture_output([&] { EXPECT_FALSE(device_send(data.data(), 1088, 0.25)); });
  EXPECT_EQ(sim_now_ms(), 500u);
  capture_output([&] { EXPECT_FALSE(device_send(data.data(), 1088, 3.0)); });
  EXPECT_EQ(sim_now_ms(), 500u + 250u + 3000u);
}

TEST_F(DeviceLink, WriteTakenWithinTheTimeoutSucceedsAndReachesTheDevice) {
  sim_add_device();
  ASSERT_TRUE(device_open());
  sim_script_all_writes(outcome(sim_write::pends, 250));
  std::vector<unsigned char> data(1088, 0x5A);
  data[0] = 0x00;
  data[1] = 0x04;  // block 0x400
  data[2] = 0x00;
  for (int i = 3; i < 64; ++i) data[i] = 0;
  EXPECT_TRUE(device_send(data.data(), 1088, 0.25));
  EXPECT_EQ(sim_reports_accepted(), 1);
  EXPECT_EQ(sim_code_space()[0x400], 0x5A);
  EXPECT_EQ(sim_code_space()[0x7FF], 0x5A);
  EXPECT_EQ(sim_code_space()[0x3FF], 0xFF);
}

TEST_F(DeviceLink, WriteThatCompletesAtOnceDoesNotWait) {
  sim_add_device();
  ASSERT_TRUE(device_open());
  const std::vector<unsigned char> data = payload();
  EXPECT_TRUE(device_send(data.data(), 1088, 3.0));
  EXPECT_EQ(sim_log(), (lines{"sleep 250", "write 1089"}));
}

// A cancel the platform honours ends the write at once: the next one goes ahead.
TEST_F(DeviceLink, WriteAfterAnHonouredCancelGoesAhead) {
  sim_add_device();
  ASSERT_TRUE(device_open());
  sim_script_write(1, outcome(sim_write::never_completes));
  const std::vector<unsigned char> data = payload();
  capture_output([&] { EXPECT_FALSE(device_send(data.data(), 1088, 0.25)); });
  EXPECT_TRUE(device_send(data.data(), 1088, 0.25));
  EXPECT_EQ(sim_reports().size(), 2u);
  EXPECT_EQ(write_abandoned_on, nullptr);
}

// ---- a cancel the platform does not honour -----------------------------------

sim_outcome cancel_ignored(sim_outcome o) {
  o.cancel_ignored = true;
  return o;
}

struct stuck_write {
  const char* name;
  sim_outcome outcome;
  std::string printed;
  uint64_t returns_at_ms;  // the pause, and the wait until it timed out or failed
};

const stuck_write STUCK_WRITES[] = {
    // Never taken, and the cancel never reaches the device.
    {"never_completes", cancel_ignored(outcome(sim_write::never_completes)), "Timed out writing to device.\n", 3250},
    // Taken long after the timeout, the cancel notwithstanding.
    {"taken_late", cancel_ignored(outcome(sim_write::pends, 15000)), "Timed out writing to device.\n", 3250},
    {"wait_fails", cancel_ignored(outcome(sim_write::wait_fails)), "Not waiting.\n", 250},
};

void PrintTo(const stuck_write& row, std::ostream* os) { *os << row.name; }

class StuckWrite : public DeviceLink, public ::testing::WithParamInterface<stuck_write> {};

// write_report returns right after asking for the cancel, with nothing
// waited for after it, and refuses to start another write over the pending
// one's storage. TearDown checks the pending write is on storage that
// outlives the call.
TEST_P(StuckWrite, ReturnsRightAfterTheCancelAndRefusesTheNextWrite) {
  const stuck_write& row = GetParam();
  sim_add_device();
  ASSERT_TRUE(device_open());
  sim_script_write(1, row.outcome);
  const std::vector<unsigned char> data = payload();
  bool sent = true;
  captured printed = capture_output([&] { sent = device_send(data.data(), 1088, 3.0); });
  EXPECT_FALSE(sent);
  EXPECT_EQ(printed.out, row.printed);
  EXPECT_EQ(sim_log(), (lines{"sleep 250", "write 1089", "wait 3000", "cancel"}));
  EXPECT_EQ(sim_now_ms(), row.returns_at_ms) << "no waiting after the cancel";
  EXPECT_EQ(write_abandoned_on, device_handle);

  printed = capture_output([&] { sent = device_send(data.data(), 1088, 0.25); });
  EXPECT_FALSE(sent);
  EXPECT_EQ(printed.out, "Previous write still pending.\n");
  EXPECT_EQ(sim_log().back(), "sleep 250") << "the refused write is not started";
  EXPECT_EQ(sim_reports().size(), 1u);
  EXPECT_EQ(sim_reports_accepted(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, StuckWrite, ::testing::ValuesIn(STUCK_WRITES),
                         [](const auto& info) { return std::string(info.param.name); });

// A block payload for the block at address whose data bytes are all fill.
std::vector<unsigned char> block_payload(int address, unsigned char fill) {
  std::vector<unsigned char> p(1088, fill);
  p[0] = static_cast<unsigned char>(address & 0xFF);
  p[1] = static_cast<unsigned char>((address >> 8) & 0xFF);
  p[2] = static_cast<unsigned char>((address >> 16) & 0xFF);
  std::fill(p.begin() + 3, p.begin() + 64, 0);
  return p;
}

// The abandoned write finishes 15 s in, long after write_report gave up on
// it. The refused write in between must not have touched its report, and
// once it has finished the link writes again.
TEST_F(DeviceLink, LateCompletionOfAnAbandonedWriteCorruptsNothing) {
  sim_add_device();
  ASSERT_TRUE(device_open());
  sim_script_write(1, cancel_ignored(outcome(sim_write::pends, 15000)));
  const std::vector<unsigned char> first = block_payload(0x400, 0x11);
  const std::vector<unsigned char> refused = block_payload(0x400, 0x22);
  const std::vector<unsigned char> after = block_payload(0x800, 0x33);

  capture_output([&] { EXPECT_FALSE(device_send(first.data(), 1088, 3.0)); });
  capture_output([&] { EXPECT_FALSE(device_send(refused.data(), 1088, 0.25)); });
  EXPECT_EQ(sim_reports_accepted(), 0);
  Sleep(20000);  // the platform finishes the write meanwhile
  EXPECT_EQ(sim_reports_accepted(), 1);
  EXPECT_EQ(sim_code_space()[0x400], 0x11) << "the device took the abandoned report as it was handed over";
  EXPECT_EQ(sim_code_space()[0x7FF], 0x11);

  EXPECT_TRUE(device_send(after.data(), 1088, 0.25));
  EXPECT_EQ(write_abandoned_on, nullptr);
  EXPECT_EQ(sim_reports_accepted(), 2);
  EXPECT_EQ(sim_code_space()[0x800], 0x33);
  EXPECT_EQ(sim_code_space()[0x400], 0x11);
  EXPECT_EQ(first, block_payload(0x400, 0x11)) << "the caller's payload is never written";
}

// What a writer with its OVERLAPPED and report on its own stack does: it
// asks for the cancel and returns, leaving the write pending on a dead frame.
bool write_from_stack_storage(HANDLE handle) {
  OVERLAPPED overlapped;
  std::memset(&overlapped, 0, sizeof overlapped);
  overlapped.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  unsigned char report[1089] = {0};
  if (WriteFile(handle, report, sizeof report, nullptr, &overlapped)) return true;
  if (WaitForSingleObject(overlapped.hEvent, 250) == WAIT_OBJECT_0) return true;
  CancelIo(handle);
  return false;
}

// The simulation must catch that form, which the platform may complete into
// long after the frame is gone: on its misuse list, and under
// AddressSanitizer as the write into the dead frame.
TEST_F(DeviceLink, WriteLeftPendingOnStackStorageIsCaught) {
  sim_add_device();
  ASSERT_TRUE(device_open());
  sim_script_write(1, cancel_ignored(outcome(sim_write::pends, 5000)));
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(98);
    const bool sent = write_from_stack_storage(device_handle);
    Sleep(10000);  // the caller moves on; the platform finishes the write meanwhile
    _exit(!sent && !sim_misuse().empty() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(WEXITSTATUS(status), 86) << "AddressSanitizer must report the write into the dead frame";
#else
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write left pending on stack storage is not on the misuse list";
#endif
  sim_reset();  // the child's misuse stays in the child
}

TEST_F(DeviceLink, OneEventServesEveryWrite) {
  sim_add_device();
  ASSERT_TRUE(device_open());
  const std::vector<unsigned char> data = payload();
  sim_script_write(3, outcome(sim_write::never_completes));
  HANDLE first_event = nullptr;
  for (int i = 0; i < 6; ++i) {
    capture_output([&] { device_send(data.data(), 1088, 0.25); });
    if (i == 0) first_event = write_event;
    EXPECT_EQ(write_event, first_event);
  }
  EXPECT_NE(first_event, nullptr);
  EXPECT_EQ(sim_events_created(), 1);
}

TEST_F(DeviceLink, EventIsNotCreatedForAnOversizedPayload) {
  sim_add_device();
  ASSERT_TRUE(device_open());
  const std::vector<unsigned char> data = payload(2000);
  capture_output([&] { EXPECT_FALSE(write_report(device_handle, data.data(), 2000, 250)); });
  EXPECT_EQ(sim_events_created(), 0);
}

// ---- discovery -------------------------------------------------------------

struct discovery_case {
  const char* name;
  std::vector<sim_interface> interfaces;
  const char* found;   // path of the interface that must be the result, or nullptr
  lines opened;        // paths opened, in order
  int closes;          // handles closed during the search
};

sim_interface with_fault(sim_interface i, bool sim_interface::*fault) {
  i.*fault = true;
  return i;
}

sim_interface at(const char* path, uint16_t vendor = SIM_DEVICE_VENDOR_ID, uint16_t product = SIM_DEVICE_PRODUCT_ID) {
  sim_interface i;
  i.path = path;
  i.vendor_id = vendor;
  i.product_id = product;
  return i;
}

const discovery_case DISCOVERY[] = {
    {"nothing_present", {}, nullptr, {}, 0},
    {"only_the_device", {at(SIM_DEVICE_PATH)}, SIM_DEVICE_PATH, {SIM_DEVICE_PATH}, 0},
    // Another device is opened, found to be someone else's, closed, skipped.
    {"decoy_first", {at(DECOY_PATH, 0x046D, 0xC52B), at(SIM_DEVICE_PATH)}, SIM_DEVICE_PATH,
     {DECOY_PATH, SIM_DEVICE_PATH}, 1},
    // Same vendor, other product; other vendor, same product.
    {"half_matches",
     {at(DECOY_PATH, SIM_DEVICE_VENDOR_ID, 0x0477), at(SECOND_PATH, 0x16C1, SIM_DEVICE_PRODUCT_ID)},
     nullptr, {DECOY_PATH, SECOND_PATH}, 2},
    // The first match wins; the second is never opened.
    {"two_devices", {at(SIM_DEVICE_PATH), at(SECOND_PATH)}, SIM_DEVICE_PATH, {SIM_DEVICE_PATH}, 0},
    {"detail_fails", {with_fault(at(SIM_DEVICE_PATH), &sim_interface::detail_fails), at(SECOND_PATH)},
     SECOND_PATH, {SECOND_PATH}, 0},
    {"detail_size_unknown", {with_fault(at(SIM_DEVICE_PATH), &sim_interface::detail_size_unknown), at(SECOND_PATH)},
     SECOND_PATH, {SECOND_PATH}, 0},
    {"open_fails", {with_fault(at(SIM_DEVICE_PATH), &sim_interface::open_fails), at(SECOND_PATH)},
     SECOND_PATH, {SIM_DEVICE_PATH, SECOND_PATH}, 0},
    {"attributes_fail", {with_fault(at(SIM_DEVICE_PATH), &sim_interface::attributes_fail), at(SECOND_PATH)},
     SECOND_PATH, {SIM_DEVICE_PATH, SECOND_PATH}, 1},
    {"all_faulty",
     {with_fault(at(SIM_DEVICE_PATH), &sim_interface::open_fails),
      with_fault(at(SECOND_PATH), &sim_interface::attributes_fail)},
     nullptr, {SIM_DEVICE_PATH, SECOND_PATH}, 1},
};

void PrintTo(const discovery_case& row, std::ostream* os) { *os << row.name; }

class Discovery : public DeviceLink, public ::testing::WithParamInterface<discovery_case> {};

TEST_P(Discovery, FindsTheFirstInterfaceWithTheIdentityAndReleasesTheRest) {
  const discovery_case& row = GetParam();
  for (const sim_interface& i : row.interfaces) sim_add_interface(i);
  HANDLE found = nullptr;
  const captured printed = capture_output([&] { found = find_hid_device(DEVICE_VENDOR_ID, DEVICE_PRODUCT_ID); });
  EXPECT_EQ(printed.out + printed.err, "") << "the search is silent";
  EXPECT_EQ(sim_opened_paths(), row.opened);
  EXPECT_EQ(sim_log(), lines(row.closes, "close"));
  if (!row.found) {
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(sim_open_handles(), 0);
    return;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(sim_open_handles(), 1) << "only the device stays open; the device list is destroyed";
  const std::vector<unsigned char> data = payload();
  EXPECT_TRUE(write_report(found, data.data(), 1088, 250));
  EXPECT_EQ(sim_reports().back().path, row.found);
}

INSTANTIATE_TEST_SUITE_P(Table, Discovery, ::testing::ValuesIn(DISCOVERY),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceLink, NoDeviceListMeansNoDevice) {
  sim_add_device();
  sim_fail_device_list(true);
  EXPECT_EQ(find_hid_device(DEVICE_VENDOR_ID, DEVICE_PRODUCT_ID), nullptr);
  EXPECT_TRUE(sim_opened_paths().empty());
}

TEST_F(DeviceLink, OpenWhileOpenClosesTheOldHandleFirst) {
  sim_add_device();
  ASSERT_TRUE(device_open());
  HANDLE first = device_handle;
  ASSERT_TRUE(device_open());
  EXPECT_EQ(sim_log(), lines{"close"});
  EXPECT_NE(device_handle, first);
  EXPECT_EQ(sim_open_handles(), 1);
}

TEST_F(DeviceLink, FailedReopenLeavesNoHandleOpen) {
  sim_add_device();
  ASSERT_TRUE(device_open());
  sim_fail_device_list(true);
  EXPECT_FALSE(device_open());
  EXPECT_EQ(device_handle, nullptr);
  EXPECT_EQ(sim_open_handles(), 0);
}

TEST_F(DeviceLink, CloseReleasesTheHandleOnceAndIsHarmlessAfter) {
  sim_add_device();
  ASSERT_TRUE(device_open());
  device_close();
  device_close();
  EXPECT_EQ(device_handle, nullptr);
  EXPECT_EQ(sim_log(), lines{"close"});
  EXPECT_EQ(sim_open_handles(), 0);
}

}  // namespace
