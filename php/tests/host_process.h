// Child processes of the host tests: php, php-fpm, cgi-fcgi and the rules compiler.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vrex::php_host {

// Starts argv[0] with the environment env, standard input from /dev/null, standard output into the
// file out (truncated) and standard error appended to err, or into out as well when err is empty.
// Returns the process id, or -1.
inline pid_t start_process(std::vector<std::string> argv, std::vector<std::string> env, const std::string &out,
                           const std::string &err = "") {
  std::vector<char *> cargv, cenv;
  for (std::string &a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (std::string &e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err.empty()) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Exit status of the process pid once it has ended (-1 when it did not exit).
inline int wait_for(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// This process's environment, as a list.
inline std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; e++) env.emplace_back(*e);
  return env;
}

}  // namespace vrex::php_host
