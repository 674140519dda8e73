/*
 * Runs a child with its output sent to files and reads them back once it has ended, so no pipe can
 * fill and stall it.
 */
#include "support/process_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/temp_dir.h"

extern char **environ;

namespace vrex::testing {

pid_t start_process(const std::vector<std::string> &argv, const std::string &out_path, const std::string &err_path) {
  if (argv.empty()) return -1;
  // posix_spawn wants writable char pointers; these copies own the bytes and must outlive the
  // call.
  std::vector<std::string> copies = argv;
  std::vector<char *> args;
  for (std::string &a : copies) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // args[0] is used as a path, without a PATH search. A failed spawn may leave pid unspecified,
  // hence the reset.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

ProcessRun finish_process(pid_t pid, const std::string &out_path, const std::string &err_path) {
  ProcessRun r;
  // waitpid(-1) would reap any child, so a failed start must skip it.
  if (pid > 0) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  }
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

ProcessRun run_process(const std::vector<std::string> &argv) {
  TempDir io;
  // io outlives the reads, then removes both files.
  const std::string out = io.file("out"), err = io.file("err");
  return finish_process(start_process(argv, out, err), out, err);
}

}  // namespace vrex::testing
