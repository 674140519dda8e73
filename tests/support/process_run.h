// Runs a program the way a shell would for a test: argv[0] is the path, standard output and
// standard error go to files, the exit status comes back with what was written.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vrex::testing {

struct ProcessRun {
  int status = -1;  // exit status; -1 when it could not start or ended by a signal
  std::string out, err;
};

// Starts argv (argv[0] is the program's path) with standard output and error written to out_path
// and err_path; returns its pid, or -1.
pid_t start_process(const std::vector<std::string> &argv, const std::string &out_path, const std::string &err_path);

// Waits for pid and reads what it wrote to out_path and err_path.
ProcessRun finish_process(pid_t pid, const std::string &out_path, const std::string &err_path);

// start_process and finish_process, with the output files in a directory of the call's own.
ProcessRun run_process(const std::vector<std::string> &argv);

}  // namespace vrex::testing
