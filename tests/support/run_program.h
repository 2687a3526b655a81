#pragma once
// Runs a program the way a user would, for tests: an argument vector (no shell), the given
// standard input, its output and exit status collected.
#include <string>
#include <vector>

namespace testsupport {

struct ProgramResult {
  int status = -1;  // exit status, or -1 when it could not start or did not exit normally
  std::string out, err;
};

// Runs argv (argv[0] is looked up in PATH when it has no "/") with `input` on its standard
// input and this process's environment plus extra_env ("NAME=value"), and waits for it. The child starts with SIGPIPE
// at its default. A child that prints nothing for 60 s is killed (status -1), so a hung program cannot hang the test
// run.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::vector<std::string>& extra_env = {});

}  // namespace testsupport
