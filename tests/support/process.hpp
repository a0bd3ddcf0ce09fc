// Runs a program as a child process and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct Finished {
  int status = -1;       // exit status, or 128 + signal
  long max_rss_kib = 0;  // the child's peak resident memory
  std::string out;
  std::string err;
};

// `argv[0]` is the program's path; `env` entries ("NAME=value") are added to
// this process's environment; standard input reads the file `input`.
Finished run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     const std::string& input = "/dev/null");

}  // namespace test_support
