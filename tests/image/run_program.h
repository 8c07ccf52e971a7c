// Running the build tools as programs from the tests (POSIX only), and scratch files for them.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// POSIX has no header declare it; glibc's unistd.h does, but only under _GNU_SOURCE.
extern char** environ;  // NOLINT(readability-redundant-declaration)

struct program_result {
  int exit_code = -1;  // -1 when the program could not be started or did not exit
  std::string stderr_text;
};

// No limit on the size of the files the program writes.
constexpr rlim_t NO_FILE_SIZE_LIMIT = RLIM_INFINITY;

// Runs args[0] with args, stdout discarded, and collects what it writes to
// stderr. With a FILE_SIZE_LIMIT in bytes a write past it fails with EFBIG,
// as on a full disk: SIGXFSZ is ignored in the program, so the write returns
// an error instead of killing it.
inline program_result run_program(const std::vector<std::string>& args,
                                  rlim_t file_size_limit = NO_FILE_SIZE_LIMIT) {
  program_result result;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return result;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, 1) < 0 || dup2(pipe_fds[1], 2) < 0) _exit(127);
    close(null_fd);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    if (file_size_limit != NO_FILE_SIZE_LIMIT) {
      const struct rlimit limit = {file_size_limit, file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
      std::signal(SIGXFSZ, SIG_IGN);  // an ignored signal stays ignored across exec
    }
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    return result;
  }
  char chunk[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], chunk, sizeof chunk)) > 0) result.stderr_text.append(chunk, n);
  close(pipe_fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

inline bool file_exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

inline void write_file(const std::string& path, const std::string& content) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, out) << path;
  EXPECT_EQ(content.size(), std::fwrite(content.data(), 1, content.size(), out));
  std::fclose(out);
}

// A path for a scratch file of the running test, unique to it and to this
// process, so that tests run in parallel do not share files.
inline std::string scratch_path(const std::string& name) {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  return testing::TempDir() + "image_tools_" + std::to_string(getpid()) + "_" + test->name() + "_" + name;
}
