// Device simulator for the Wine tests: serves one named pipe as the device in programming mode.
//
// Usage: device_sim PIPE_NAME OUT_DIR [--stop-at N [--stop-for MS]]
//                   [--close-at N [--close-after MS] [--close-by disconnect|exit]] [--delay-ms M]
//
// It accepts one client and takes 1,089-byte output reports, checks their
// framing and stores each block into a 262,144-byte code space (0xFF at the
// start). Reports are counted from 1. --stop-at N leaves report N unread for
// MS milliseconds (forever without --stop-for), so the writer's wait times
// out; --close-at N closes the pipe instead of reading report N, after
// letting it wait MS milliseconds, either by DisconnectNamedPipe (the default)
// or by ending the process; --delay-ms M holds each report for M ms after it
// arrived before taking it.
//
// OUT_DIR gets "ready" once the pipe exists, "log.txt" with one line per
// event, and "code_space.bin". Both are written out when the client has gone
// and before the simulator stops reading or closes the pipe, so a test can
// read them even when it then kills the run; never between two reports,
// where a write held up by a busy disk would make the device late.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const DWORD REPORT_SIZE = 1089;
const DWORD HEADER_END = 65;  // report ID, 3 address bytes, 61 zero bytes
const DWORD BLOCK_SIZE = 1024;
const DWORD CODE_SPACE_SIZE = 262144;

struct Options {
  const char* pipe_name;
  const char* out_dir;
  long stop_at;
  long stop_for_ms;  // -1: forever
  long close_at;
  long close_after_ms;
  bool close_by_exit;
  long delay_ms;
};

unsigned char code_space[CODE_SPACE_SIZE];
char out_dir[MAX_PATH];
FILE* log_file;

void log_line(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(log_file, format, arguments);
  va_end(arguments);
  std::fputc('\n', log_file);
}

void out_path(char* path, const char* name) { std::snprintf(path, MAX_PATH, "%s\\%s", out_dir, name); }

void write_file(const char* name, const void* data, size_t size) {
  char path[MAX_PATH];
  char temporary[MAX_PATH];
  out_path(path, name);
  std::snprintf(temporary, MAX_PATH, "%s.tmp", path);
  FILE* file = std::fopen(temporary, "wb");
  if (file == nullptr) {
    log_line("cannot write %s", temporary);
    return;
  }
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  // Replace in one step so a reader never sees half a file.
  MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING);
}

// Puts what the device holds and what it saw on disk.
void save() {
  std::fflush(log_file);
  write_file("code_space.bin", code_space, sizeof(code_space));
}

bool parse_options(int argc, char** argv, Options* options) {
  if (argc < 3) {
    return false;
  }
  std::memset(options, 0, sizeof(*options));
  options->pipe_name = argv[1];
  options->out_dir = argv[2];
  options->stop_for_ms = -1;
  for (int i = 3; i < argc; i += 2) {
    if (i + 1 >= argc) {
      return false;
    }
    long value = std::strtol(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--stop-at") == 0) {
      options->stop_at = value;
    } else if (std::strcmp(argv[i], "--stop-for") == 0) {
      options->stop_for_ms = value;
    } else if (std::strcmp(argv[i], "--close-at") == 0) {
      options->close_at = value;
    } else if (std::strcmp(argv[i], "--close-after") == 0) {
      options->close_after_ms = value;
    } else if (std::strcmp(argv[i], "--close-by") == 0 && std::strcmp(argv[i + 1], "exit") == 0) {
      options->close_by_exit = true;
    } else if (std::strcmp(argv[i], "--close-by") == 0 && std::strcmp(argv[i + 1], "disconnect") == 0) {
      options->close_by_exit = false;
    } else if (std::strcmp(argv[i], "--delay-ms") == 0) {
      options->delay_ms = value;
    } else {
      return false;
    }
  }
  return true;
}

// Why a report is not a valid block, or null when it is one.
const char* report_fault(const unsigned char* report, DWORD length, DWORD* address) {
  if (length != REPORT_SIZE) {
    return "wrong length";
  }
  if (report[0] != 0) {
    return "report ID not 0";
  }
  *address = report[1] | (report[2] << 8) | (report[3] << 16);
  if (*address % BLOCK_SIZE != 0) {
    return "address not a multiple of 1024";
  }
  if (*address >= CODE_SPACE_SIZE) {
    return "address outside the code space";
  }
  for (DWORD i = 4; i < HEADER_END; ++i) {
    if (report[i] != 0) {
      return "header byte not zero";
    }
  }
  return nullptr;
}

// Waits until a report has arrived, without taking it.
bool wait_for_report(HANDLE pipe) {
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
      return false;
    }
    if (available != 0) {
      return true;
    }
    Sleep(5);
  }
}

int serve(HANDLE pipe, const Options& options) {
  // Room for more than one report, so an over-long one shows as such.
  static unsigned char report[2 * REPORT_SIZE];
  for (long number = 1;; ++number) {
    if (number == options.close_at) {
      Sleep(static_cast<DWORD>(options.close_after_ms));
      log_line("closing before report %ld by %s", number, options.close_by_exit ? "exit" : "disconnect");
      save();
      if (options.close_by_exit) {
        // Like a device that vanishes: no DisconnectNamedPipe, the handle goes with the process.
        std::fclose(log_file);
        ExitProcess(0);
      }
      DisconnectNamedPipe(pipe);
      CloseHandle(pipe);
      return 0;
    }
    if (number == options.stop_at) {
      log_line("not reading report %ld for %ld ms", number, options.stop_for_ms);
      save();
      Sleep(options.stop_for_ms < 0 ? INFINITE : static_cast<DWORD>(options.stop_for_ms));
      log_line("reading again");
    }
    if (options.delay_ms > 0) {
      if (!wait_for_report(pipe)) {
        log_line("client closed after %ld reports (error %lu)", number - 1, GetLastError());
        save();
        return 0;
      }
      Sleep(static_cast<DWORD>(options.delay_ms));
    }
    DWORD length = 0;
    if (!ReadFile(pipe, report, sizeof(report), &length, nullptr)) {
      DWORD error = GetLastError();
      if (error == ERROR_MORE_DATA) {
        log_line("report %ld rejected: longer than %u bytes", number, (unsigned)sizeof(report));
        continue;
      }
      log_line("client closed after %ld reports (error %lu)", number - 1, error);
      save();
      return 0;
    }
    DWORD address = 0;
    const char* fault = report_fault(report, length, &address);
    if (fault != nullptr) {
      log_line("report %ld rejected: %s (length %lu)", number, fault, length);
      continue;
    }
    std::memcpy(code_space + address, report + HEADER_END, BLOCK_SIZE);
    log_line("report %ld address 0x%05lx stored", number, address);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: device_sim PIPE_NAME OUT_DIR [--stop-at N [--stop-for MS]]\n"
                 "       [--close-at N [--close-after MS] [--close-by disconnect|exit]] [--delay-ms M]\n");
    return 2;
  }
  std::snprintf(out_dir, sizeof(out_dir), "%s", options.out_dir);
  char path[MAX_PATH];
  out_path(path, "log.txt");
  log_file = std::fopen(path, "w");
  if (log_file == nullptr) {
    std::fprintf(stderr, "device_sim: cannot write %s\n", path);
    return 2;
  }
  std::memset(code_space, 0xFF, sizeof(code_space));
  write_file("code_space.bin", code_space, sizeof(code_space));

  char pipe_path[MAX_PATH];
  std::snprintf(pipe_path, sizeof(pipe_path), "\\\\.\\pipe\\%s", options.pipe_name);
  // An in-buffer of 0 keeps each write pending until the report is read,
  // as a device that has not taken a report yet keeps the USB write pending.
  HANDLE pipe = CreateNamedPipeA(pipe_path, PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    log_line("cannot create %s (error %lu)", pipe_path, GetLastError());
    return 1;
  }
  write_file("ready", "", 0);
  if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
    log_line("connect failed (error %lu)", GetLastError());
    return 1;
  }
  log_line("connected");
  return serve(pipe, options);
}
