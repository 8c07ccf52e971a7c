// The Linux program's options, read with getopt_long.
#include "options.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "devices.h"
#include "firmware_version.h"

namespace {

// Turns the command line into a station_options and refuses one that makes no sense before
// anything acts on it. The parser walks argv once with getopt_long, storing values and passing
// each mode option through set_mode. Only after the walk does it check the options against each
// other, since a mode may come after the options that depend on it. Checking the log and metrics
// paths against the file system is a separate call on the filled options. Refusals print their
// reason on standard error and return false up the chain. The ids start at 1 and stay far below
// ':' and '?', which getopt_long returns for errors.
enum option_id { OPTION_LIST = 1, OPTION_PORT, OPTION_SERIAL, OPTION_ALL, OPTION_WATCH, OPTION_LOG, OPTION_METRICS,
                 OPTION_JSON, OPTION_HELP, OPTION_VERSION };

// The null flag pointers make getopt_long return the id in the last column instead of storing it.
// The all-zero entry ends the table and must stay last.
const option LONG_OPTIONS[] = {
    {"list", no_argument, nullptr, OPTION_LIST},       {"port", required_argument, nullptr, OPTION_PORT},
    {"serial", required_argument, nullptr, OPTION_SERIAL}, {"all", no_argument, nullptr, OPTION_ALL},
    {"watch", no_argument, nullptr, OPTION_WATCH},     {"log", required_argument, nullptr, OPTION_LOG},
    {"metrics", required_argument, nullptr, OPTION_METRICS}, {"json", no_argument, nullptr, OPTION_JSON},
    {"help", no_argument, nullptr, OPTION_HELP},       {"version", no_argument, nullptr, OPTION_VERSION},
    {nullptr, 0, nullptr, 0},
};

// "/usr/bin/updater" gives "updater"; a path without a slash comes back whole. The result points
// into the argument, so it lives only as long as that does.
const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Always returns false, so that a caller can print its reason and then leave with "return
// usage(program)".
bool usage(const char* program) {
  std::fprintf(stderr,
               "Usage: %s [--list [--json] | --all | --watch] [--port NAME]... [--serial S] [--log FILE] "
               "[--metrics FILE]\n",
               base_name(program));
  std::fprintf(stderr, "Type %s --help for what each option does.\n", base_name(program));
  return false;
}

// The selected mode has no option of its own, so it is named by the two options that imply it.
const char* mode_option(station_mode mode) {
  switch (mode) {
    case station_mode::list:
      return "--list";
    case station_mode::all:
      return "--all";
    case station_mode::watch:
      return "--watch";
    case station_mode::help:
      return "--help";
    case station_mode::version:
      return "--version";
    case station_mode::selected:
      break;
  }
  return "--port or --serial";
}

// The options each mode uses; any other given with it is refused, not
// silently ignored.
bool options_fit_mode(const station_options& options, const char* program) {
  const bool updates = options.mode == station_mode::selected || options.mode == station_mode::all ||
                       options.mode == station_mode::watch;
  const bool chooses = updates || options.mode == station_mode::list;
  // One row per option that depends on the mode: whether it was given, and whether this mode uses
  // it. The first misfit in table order is the one reported, so --help with both --log and --port
  // complains about --port.
  const struct {
    const char* name;
    bool given;
    bool used;
  } table[] = {
      {"--port", !options.ports.empty(), chooses},
      {"--serial", !options.serial.empty(), chooses},
      {"--log", !options.log_path.empty(), updates},
      {"--metrics", !options.metrics_path.empty(), updates},
      {"--json", options.json, options.mode == station_mode::list},
  };
  for (const auto& option : table) {
    if (!option.given || option.used) continue;
    // Compared as a std::string because == on two char pointers would compare addresses. --json
    // gets its own wording: given alone it leaves the mode at selected, and the general message
    // would then name options nobody typed.
    if (option.name == std::string("--json")) {
      std::fprintf(stderr, "The option --json is used with --list only.\n");
    } else {
      std::fprintf(stderr, "The option %s is not used with %s.\n", option.name, mode_option(options.mode));
    }
    return usage(program);
  }
  return true;
}

// What stat() says a path is, where it is not a regular file.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a directory";
  if (S_ISFIFO(mode)) return "it is a FIFO (a named pipe)";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
  if (S_ISSOCK(mode)) return "it is a socket";
  return "it is not a regular file";
}

// The reason stays null as long as nothing speaks against the path. The path must not be empty,
// since back() is undefined on an empty string; station_check_files sees to that.
bool file_fits(const char* what, const char* option, const std::string& path) {
  const char* reason = nullptr;
  std::string dir;
  struct stat st{};
  // Tested before stat(), so that a trailing slash gets this reason whether or not the directory
  // exists.
  if (path.back() == '/') {
    reason = "it names a directory";
  } else if (stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) reason = kind_of(st.st_mode);
  } else if (errno == ENAMETOOLONG) {
    reason = "its name is too long";
  } else if (errno == ENOTDIR) {
    reason = "a part of its path is not a directory";
  } else if (errno == ENOENT && lstat(path.c_str(), &st) != 0) {
    // Not there: its directory is to hold the file the station makes.
    const size_t slash = path.rfind('/');
    // "station.log" gives ".", "/station.log" gives "/" and "/var/log/station.log" gives
    // "/var/log". Without the case for slash 0, the root would come out as an empty path, which
    // stat() rejects with ENOENT.
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) reason = "its directory is not there";
    } else if (!S_ISDIR(st.st_mode)) {
      reason = "its directory is not a directory";
    }
  }
  // Anything else (a directory this user may not search, a link to
  // nothing) is for the open to tell.
  if (!reason) return true;
  // The message says that no device was updated, so this check has to run before the first update
  // starts.
  std::fprintf(stderr, "Cannot use %s as the %s (%s): %s.\nNo device was updated.\n", station_echoed(path).c_str(),
               what, option, reason);
  return false;
}

// The mode options exclude each other; the first one given is kept.
bool set_mode(station_options* options, station_mode mode, bool* mode_given, const char* program) {
  // The flag is needed because selected is the default: without it the first mode option would
  // clash with a mode nobody gave. Repeating the same option passes, so "--all --all" is accepted
  // and "--all --list" is not.
  if (*mode_given && options->mode != mode) {
    std::fprintf(stderr, "Give only one of --list, --all, --watch, --help and --version.\n");
    return usage(program);
  }
  *mode_given = true;
  options->mode = mode;
  return true;
}

}  // namespace

// On false the options may be partly filled, so they are to be used only after true.
bool station_parse_options(int argc, char** argv, station_options* options) {
  *options = station_options();
  bool mode_given = false;
  bool serial_given = false;
  const char* program = argc > 0 ? argv[0] : "zrm-updater";
  opterr = 0;  // the messages are ours
  optind = 0;  // a fresh start, also for a second reading
  for (;;) {
    // optind is the index of the argument about to be read, and 0 only before the first call. For
    // "--port 3-1 --bad" it is 3 after the first call, so the next round quotes argv[3], "--bad".
    const int previous = optind ? optind : 1;
    // The "+" stops at the first argument that is not an option, so argv is not reordered and the
    // index above stays right. The ":" makes a missing value return ':' instead of '?'.
    const int id = getopt_long(argc, argv, "+:", LONG_OPTIONS, nullptr);
    if (id == -1) break;
    // The option as it was typed: what the messages quote.
    const char* typed = previous < argc ? argv[previous] : "";
    switch (id) {
      case OPTION_LIST:
        if (!set_mode(options, station_mode::list, &mode_given, program)) return false;
        break;
      case OPTION_ALL:
        if (!set_mode(options, station_mode::all, &mode_given, program)) return false;
        break;
      case OPTION_WATCH:
        if (!set_mode(options, station_mode::watch, &mode_given, program)) return false;
        break;
      case OPTION_HELP:
        if (!set_mode(options, station_mode::help, &mode_given, program)) return false;
        break;
      case OPTION_VERSION:
        if (!set_mode(options, station_mode::version, &mode_given, program)) return false;
        break;
      case OPTION_PORT:
        if (!station_is_port_name(optarg)) {
          std::fprintf(stderr, "Not a USB port name: '%s'. A port is named as --list shows it, such as 3-1 or 1-1.4.\n",
                       station_echoed(optarg).c_str());
          return usage(program);
        }
        // Repeated ports add up, and a port given twice is stored twice.
        options->ports.emplace_back(optarg);
        break;
      case OPTION_SERIAL:
        if (serial_given) {
          std::fprintf(stderr, "Give --serial only once.\n");
          return usage(program);
        }
        // An empty serial means "not given" everywhere else, so "--all --serial=" would otherwise
        // pass as a plain --all.
        if (optarg[0] == '\0') {
          std::fprintf(stderr, "The serial number given to --serial is empty.\n");
          return usage(program);
        }
        serial_given = true;
        options->serial = optarg;
        break;
      case OPTION_LOG:
        if (optarg[0] == '\0') {
          std::fprintf(stderr, "The file name given to --log is empty.\n");
          return usage(program);
        }
        // A later --log replaces an earlier one, as with --metrics; only --serial refuses a
        // repeat.
        options->log_path = optarg;
        break;
      case OPTION_METRICS:
        if (optarg[0] == '\0') {
          std::fprintf(stderr, "The file name given to --metrics is empty.\n");
          return usage(program);
        }
        options->metrics_path = optarg;
        break;
      case OPTION_JSON:
        options->json = true;
        break;
      case ':':
        std::fprintf(stderr, "The option %s needs a value.\n", station_echoed(typed).c_str());
        return usage(program);
      default:
        std::fprintf(stderr, "Unknown option: %s\n", station_echoed(typed).c_str());
        return usage(program);
    }
  }
  // Whatever stopped the walk is left at optind: "--all 3-1" ends with optind at 2 and reports
  // "3-1".
  if (optind < argc) {
    std::fprintf(stderr, "Unexpected argument: %s\n", station_echoed(argv[optind]).c_str());
    return usage(program);
  }
  if (!options_fit_mode(*options, program)) return false;
  if (options->mode == station_mode::selected && options->ports.empty() && options->serial.empty()) {
    // --log alone names no device to update.
    std::fprintf(stderr, "Say which devices to update: --all, --watch, --port or --serial.\n");
    return usage(program);
  }
  return true;
}

// An empty path means the option was not given, and is skipped before file_fits can see it. The
// log file comes first, and when it fails the metrics file is not looked at.
bool station_check_files(const station_options& options) {
  if (!options.log_path.empty() && !file_fits("log file", "--log", options.log_path)) return false;
  return options.metrics_path.empty() || file_fits("metrics file", "--metrics", options.metrics_path);
}

// The usage line repeats the one in usage(), so a new option has to be added to both, and to the
// list below. This one goes to standard output because the user asked for it.
void station_print_help(const char* program) {
  std::printf(
      "Usage: %s [--list [--json] | --all | --watch] [--port NAME]... [--serial S] [--log FILE] [--metrics FILE]\n",
      base_name(program));
  // The whole text is one printf format with a single %s, so a percent sign added to it must be
  // doubled.
  std::printf(
      "Writes firmware version %s to ZRM362/374/386/398 devices in programming mode.\n"
      "Without options it updates the first device it finds.\n"
      "\n"
      "  --list         list the attached devices: USB port, node, serial number, access\n"
      "  --json         with --list: the devices as a JSON array, for scripts\n"
      "  --port NAME    update only the device at this USB port; may be given more than once\n"
      "  --serial S     update only the device with this serial number\n"
      "  --all          update every attached device at once\n"
      "  --watch        update each device as it is plugged in, until Ctrl+C or SIGTERM\n"
      "  --log FILE     add one line per device that ended to FILE\n"
      "  --metrics FILE keep the counts of updates in FILE for Prometheus' node exporter\n"
      "  --help         show this text\n"
      "  --version      show the firmware version this program installs\n",
      FIRMWARE_VERSION);
}

void station_print_version() { std::printf("ZRM362_374_386_398_Updater for Linux, firmware version %s\n", FIRMWARE_VERSION); }
