// Linux host program: the updater's own flow against the simulated platform and device.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim.h"
#include "update.h"

namespace {

const char USAGE[] =
    "usage: updater_sim [options]\n"
    "Runs the updater against a simulated device.\n"
    "  --virtual-clock     no real waiting: pauses and waits only advance a clock\n"
    "  --no-device         no device of the updater's identity is present\n"
    "  --decoy             another HID interface is enumerated before the device\n"
    "  --fail-block N      the N-th write (from 1) fails, in the way --fail-mode says\n"
    "  --fail-mode MODE    timeout | stuck | refuse | zero-bytes | wait-failed | result-error\n"
    "                      (stuck: never taken, and the cancel never reaches the device)\n"
    "  --slow-ms M         every write takes M ms to complete\n"
    "  --flash-out FILE    when the run ends, write the device's code space to FILE\n"
    "  --log FILE          when the run ends, write the platform's event log to FILE\n";

std::string flash_out;
std::string log_out;

[[noreturn]] void usage_error(const char* what, const char* value) {
  std::fprintf(stderr, "updater_sim: %s%s%s\n%s", what, value ? ": " : "", value ? value : "", USAGE);
  std::exit(2);
}

long parse_count(const char* option, const char* value, long minimum) {
  if (!value) usage_error("missing value for", option);
  errno = 0;
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0' || n < minimum || n > 100000000L) {
    usage_error("bad value for option", option);
  }
  return n;
}

bool parse_mode(const char* name, sim_outcome& outcome) {
  static const struct {
    const char* name;
    sim_write kind;
    bool cancel_ignored;
  } MODES[] = {
      {"timeout", sim_write::never_completes, false}, {"stuck", sim_write::never_completes, true},
      {"refuse", sim_write::refused, false},          {"zero-bytes", sim_write::zero_bytes, false},
      {"wait-failed", sim_write::wait_fails, false},  {"result-error", sim_write::result_fails, false},
  };
  for (const auto& mode : MODES) {
    if (std::strcmp(name, mode.name) == 0) {
      outcome.kind = mode.kind;
      outcome.cancel_ignored = mode.cancel_ignored;
      if (mode.kind == sim_write::result_fails) {
        outcome.error_text = "A device attached to the system is not functioning.\r\n";
      }
      return true;
    }
  }
  return false;
}

bool write_file(const std::string& path, const void* data, size_t size) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  const bool written = std::fwrite(data, 1, size, out) == size;
  return std::fclose(out) == 0 && written;
}

// Runs on both ways out: after run_update returns, and inside the stop path's exit.
void write_outputs() {
  if (!flash_out.empty()) {
    const auto& code = sim_code_space();
    if (!write_file(flash_out, code.data(), code.size())) {
      std::fprintf(stderr, "updater_sim: cannot write %s: %s\n", flash_out.c_str(), std::strerror(errno));
    }
  }
  if (!log_out.empty()) {
    const std::string text = sim_log_text();
    if (!write_file(log_out, text.data(), text.size())) {
      std::fprintf(stderr, "updater_sim: cannot write %s: %s\n", log_out.c_str(), std::strerror(errno));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool real_time = true;
  bool device = true;
  bool decoy = false;
  long fail_block = 0;
  sim_outcome failure;
  bool have_mode = false;
  long slow_ms = -1;

  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (option == "--help" || option == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    } else if (option == "--virtual-clock") {
      real_time = false;
    } else if (option == "--no-device") {
      device = false;
    } else if (option == "--decoy") {
      decoy = true;
    } else if (option == "--fail-block") {
      fail_block = parse_count(argv[i], value, 1);
      ++i;
    } else if (option == "--fail-mode") {
      if (!value || !parse_mode(value, failure)) usage_error("bad value for option", argv[i]);
      have_mode = true;
      ++i;
    } else if (option == "--slow-ms") {
      slow_ms = parse_count(argv[i], value, 0);
      ++i;
    } else if (option == "--flash-out" || option == "--log") {
      if (!value || !*value) usage_error("missing value for", argv[i]);
      (option == "--log" ? log_out : flash_out) = value;
      ++i;
    } else {
      usage_error("unknown option", argv[i]);
    }
  }
  if ((fail_block != 0) != have_mode) usage_error("--fail-block and --fail-mode go together", nullptr);

  sim_reset();
  sim_set_real_time(real_time);
  if (decoy) {
    sim_interface other;
    other.path = "\\\\?\\hid#vid_046d&pid_c52b&mi_02#8&2c3d4e5f&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    other.vendor_id = 0x046D;
    other.product_id = 0xC52B;
    sim_add_interface(other);
  }
  if (device) sim_add_device();
  if (slow_ms >= 0) {
    sim_outcome slow;
    slow.kind = sim_write::pends;
    slow.delay_ms = static_cast<DWORD>(slow_ms);
    sim_script_all_writes(slow);
  }
  if (fail_block != 0) sim_script_write(static_cast<int>(fail_block), failure);

  std::atexit(write_outputs);
  return run_update();
}
