// Running the build tools as programs from the tests (POSIX only), and scratch files for them.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs args[0] with args, stdout discarded, and collects what it writes to stderr.
inline program_result run_program(const std::vector<std::string>& args) {
  program_result result;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return result;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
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
