/*
 * Runs a program in a child process and gathers its output, exit status and open resource counts
 * into an Outcome. runProgram does this in one go: fork, execChild in the child, then drain and
 * collect in the parent. Running spreads the same steps over its constructor, readLine and finish.
 * Output is drained before the child is waited for, because a child blocked on a full pipe would
 * never exit. Parent and child share the path of a counts file, which collect reads and deletes.
 */
#include "runKestrelctl.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace kestrelctl_test {
namespace {

// Owns both ends of a pipe; -1 marks an end that is closed or handed over. O_CLOEXEC drops the
// child's original descriptors at exec, while the dup2 copies on standard output and error lack
// the flag and stay open.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  void closeEnd(int end) {
    if (fd[end] >= 0) close(fd[end]);
    fd[end] = -1;
  }
  int release(int end) {
    int f = fd[end];
    fd[end] = -1;
    return f;
  }
};

// The process id keeps parallel test processes apart and the counter separates runs within one, as
// in "kestrelctl_counts_4242_1". Removing a leftover file keeps old counts from being taken for
// those of a child that wrote none.
std::string newCountsFile() {
  static int run = 0;
  std::string path = testing::TempDir() + "kestrelctl_counts_" + std::to_string(getpid()) + "_" + std::to_string(++run);
  unlink(path.c_str());
  return path;
}

// In the child: the machine, the test hooks and the options' environment, then the program.
[[noreturn]] void execChild(const std::string& program, const std::vector<std::string>& args,
                            const RunOptions& options, const std::string& countsFile, pid_t parent) {
  // A test killed on the spot (a timeout) takes a running kestrelctl (watch) with it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, the death signal would never come; a changed
  // parent id reveals that. _exit skips the exit handlers and stdio buffers copied from the test
  // process.
  if (getppid() != parent) _exit(127);
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  // These pointers refer into words, which must not change from here to execv.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  if (options.machine.empty()) {
    unsetenv("SIMWIN_MACHINE");
  } else {
    setenv("SIMWIN_MACHINE", options.machine.c_str(), 1);
  }
  unsetenv("SIMWIN_DEBUG_OUTPUT");
  // The counting library goes in before kestrelctl's own libraries.
  setenv("LD_PRELOAD", KESTRELCTL_COUNTS_LIBRARY, 1);
  setenv("KESTRELCTL_TEST_COUNTS", countsFile.c_str(), 1);
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // The preloaded library comes ahead of the AddressSanitizer runtime, whose link order check
  // would otherwise stop the program. Existing options are kept: "detect_leaks=0" becomes
  // "detect_leaks=0:verify_asan_link_order=0".
  setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
  // Applied last, so a test can override any variable set above. One that sets LD_PRELOAD must
  // name the counting library too if it wants counts.
  for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
  execv(program.c_str(), argv.data());
  _exit(127);
}

// Reads both descriptors to their end (a pseudo-terminal's end is EIO).
void drain(int outFd, int errFd, std::string& out, std::string& err) {
  // Both streams are polled together, since reading one to its end could leave the child stuck
  // writing to the other. poll skips negative descriptors, so a terminal run passes -1 for errFd
  // and open starts at 1.
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 0;
  for (const auto& p : fds) open += p.fd >= 0;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed writer may show up as POLLHUP without POLLIN, so the read must happen then too in
      // order to see the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // Only stops the polling; closing the descriptor is left to the caller.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

void collect(pid_t child, const std::string& countsFile, Outcome& outcome) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream counts(countsFile);
  std::size_t count = 0;
  while (counts >> count) outcome.openAtExit.push_back(count);
  // The last of the eight numbers is the request count: "0 0 0 0 0 2 0 14" gives 14 requests and
  // leaves seven open counts. With no file, openAtExit stays empty and requests stays -1.
  if (outcome.openAtExit.size() == 8) {
    outcome.requests = static_cast<long>(outcome.openAtExit.back());
    outcome.openAtExit.pop_back();
  }
  unlink(countsFile.c_str());
}

}  // namespace

nlohmann::json Outcome::json() const {
  // The false turns exceptions off, so bad text gives a discarded value and the test can go on.
  nlohmann::json value = nlohmann::json::parse(out, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << "not JSON: " << out << "\nstderr: " << err;
  return value.is_discarded() ? nlohmann::json() : value;
}

Outcome runProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  Outcome outcome;
  std::string countsFile = newCountsFile();
  if (options.terminal) {
    int master = -1;
    pid_t parent = getpid();
    // forkpty already connects the child's standard streams to the terminal, so this branch needs
    // no pipes or dup2.
    pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) execChild(program, args, options, countsFile, parent);
    EXPECT_GT(child, 0);
    drain(master, -1, outcome.out, outcome.err);
    close(master);
    collect(child, countsFile, outcome);
    return outcome;
  }
  Pipe out, err;
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    dup2(out.fd[1], STDOUT_FILENO);
    dup2(err.fd[1], STDERR_FILENO);
    execChild(program, args, options, countsFile, parent);
  }
  EXPECT_GT(child, 0);
  // While the parent held a write end, the pipe would never report its end and drain would not
  // return.
  out.closeEnd(1);
  err.closeEnd(1);
  drain(out.fd[0], err.fd[0], outcome.out, outcome.err);
  collect(child, countsFile, outcome);
  return outcome;
}

Outcome runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& machine) {
  RunOptions options;
  options.machine = machine;
  return runProgram(program, args, options);
}

Outcome kestrelctl(const std::vector<std::string>& args, const std::string& machine) {
  return runProgram(KESTRELCTL_PATH, args, machine);
}

Outcome kestrelctl(const std::vector<std::string>& args, const RunOptions& options) {
  return runProgram(KESTRELCTL_PATH, args, options);
}

Running::Running(const std::vector<std::string>& args, const RunOptions& options) : countsFile_(newCountsFile()) {
  Pipe out, err;
  pid_t parent = getpid();
  child_ = fork();
  if (child_ == 0) {
    dup2(out.fd[1], STDOUT_FILENO);
    dup2(err.fd[1], STDERR_FILENO);
    execChild(KESTRELCTL_PATH, args, options, countsFile_, parent);
  }
  EXPECT_GT(child_, 0);
  // The read ends pass to this object; the Pipe destructors then close the parent's write ends, so
  // readLine can see the output end.
  out_ = out.release(0);
  err_ = err.release(0);
}

Running::~Running() {
  // True only if finish was not called. SIGKILL cannot be caught, so the wait that reaps the child
  // ends.
  if (child_ > 0) {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    unlink(countsFile_.c_str());
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

// Serves buffered text first, even with a zero timeout. If one read brings "a\nb\nc", two calls
// return "a" and "b", while "c" stays in pending_ for a later read or finish.
bool Running::readLine(std::string& line, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return true;
    }
    // Recomputed from a fixed deadline each round, so partial lines and interrupted polls do not
    // extend the timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return false;
    pollfd fd{out_, POLLIN, 0};
    int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t got = read(out_, buffer, sizeof buffer);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

void Running::signal(int number) {
  // After finish child_ is -1, and kill with -1 would signal every process the user may reach.
  if (child_ > 0) kill(child_, number);
}

// Sends no signal itself, so a program that runs on must be told to stop first. Text already
// buffered goes ahead of the drained rest to keep the order, and clearing child_ keeps the
// destructor from killing a process id that may have been reused.
Outcome Running::finish() {
  Outcome outcome;
  outcome.out = pending_;
  pending_.clear();
  drain(out_, err_, outcome.out, outcome.err);
  collect(child_, countsFile_, outcome);
  child_ = -1;
  return outcome;
}

void expectNothingOpen(const Outcome& outcome) {
  // ASSERT leaves this function before the loop can index missing counts, but the calling test
  // carries on.
  ASSERT_EQ(outcome.openAtExit.size(), 7u) << "no open counts from the process; stderr: " << outcome.err;
  static const char* const names[] = {"files",           "events",           "threads",         "registry keys",
                                      "device info sets", "critical sections", "pending requests"};
  // Counted after main returns and before the library unloads: its process-wide lock and its
  // session manager's lock live until then, by design; everything else must be closed.
  constexpr std::size_t criticalSections = 5;
  for (std::size_t i = 0; i < 7; ++i) {
    if (i == criticalSections) {
      EXPECT_LE(outcome.openAtExit[i], 2u) << "critical sections beyond the library's two locks";
    } else {
      EXPECT_EQ(outcome.openAtExit[i], 0u) << names[i] << " left open";
    }
  }
}

// Writing the same name again in one test process replaces the earlier file.
std::string writeFile(const std::string& name, const std::string& content) {
  std::string path = testing::TempDir() + "kestrelctl_test_" + std::to_string(getpid()) + "_" + name;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  EXPECT_TRUE(file.good()) << path;
  return path;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // "a\n\nb\n" gives "a", "" and "b"; empty text gives no lines. A carriage return before the
  // newline, as terminals usually add, stays in the line.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::size_t columns(const std::string& line) {
  // Skips UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9, and only C3 counts. Wide and
  // combining characters count as one each.
  return static_cast<std::size_t>(std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace kestrelctl_test
