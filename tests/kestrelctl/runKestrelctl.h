// Runs kestrelctl as a process, as a user or a script would, on a chosen simulated machine.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrelctl_test {

struct Outcome {
  int exitStatus = -1;  // -1: did not exit normally (killed by a signal)
  std::string out;
  std::string err;
  // simwin's open resources when the process exited: files, events, threads, registry keys,
  // device sets, critical sections, pending requests (empty when not measured).
  std::vector<std::size_t> openAtExit;
  // Standard output parsed as JSON; a test failure (and null) when it is not JSON.
  nlohmann::json json() const;
};

// machine: path of a simwin machine description (SIMWIN_MACHINE), empty for the default machine.
Outcome runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& machine = "");
Outcome kestrelctl(const std::vector<std::string>& args, const std::string& machine = "");

// Expects that the process left nothing of simwin open.
void expectNothingOpen(const Outcome& outcome);

// A file in the test's temporary folder with this content; returns its path.
std::string writeFile(const std::string& name, const std::string& content);

}  // namespace kestrelctl_test
