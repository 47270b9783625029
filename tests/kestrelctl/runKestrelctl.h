// Runs kestrelctl as a process, as a user or a script would, on a chosen simulated machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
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
  // Requests the simulated drivers saw in the process (-1: not measured).
  long requests = -1;
  // Standard output parsed as JSON; a test failure (and null) when it is not JSON.
  nlohmann::json json() const;
};

struct RunOptions {
  std::string machine;  // path of a simwin machine description (SIMWIN_MACHINE); empty: the default
  std::vector<std::pair<std::string, std::string>> env;  // set in the process, e.g. the test hooks'
  bool terminal = false;  // standard output and error on one pseudo-terminal; `out` gets both
};

Outcome runProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options);
Outcome runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& machine = "");
Outcome kestrelctl(const std::vector<std::string>& args, const std::string& machine = "");
Outcome kestrelctl(const std::vector<std::string>& args, const RunOptions& options);

// A kestrelctl that goes on running while the test reads its output line by line (watch).
class Running {
 public:
  Running(const std::vector<std::string>& args, const RunOptions& options);
  ~Running();  // kills the process if it still runs
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // The next line of standard output, without its newline; false when none came in time or the
  // output ended.
  bool readLine(std::string& line, std::chrono::milliseconds timeout);
  void signal(int number);
  // Waits for the process to end; the lines not yet read are in out.
  Outcome finish();

 private:
  pid_t child_ = -1;
  int out_ = -1, err_ = -1;
  std::string pending_, err_text_, countsFile_;
};

// Expects that the process left nothing of simwin open.
void expectNothingOpen(const Outcome& outcome);

// A file in the test's temporary folder with this content; returns its path.
std::string writeFile(const std::string& name, const std::string& content);

// The lines of a program's output, without their newlines.
std::vector<std::string> lines(const std::string& text);
// Terminal columns of a line: UTF-8 characters.
std::size_t columns(const std::string& line);

}  // namespace kestrelctl_test
