#include "runKestrelctl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace kestrelctl_test {
namespace {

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
};

}  // namespace

nlohmann::json Outcome::json() const {
  nlohmann::json value = nlohmann::json::parse(out, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << "not JSON: " << out << "\nstderr: " << err;
  return value.is_discarded() ? nlohmann::json() : value;
}

Outcome runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& machine) {
  Outcome outcome;
  static int run = 0;
  std::string countsFile = testing::TempDir() + "kestrelctl_counts_" + std::to_string(getpid()) + "_" +
                           std::to_string(++run);
  unlink(countsFile.c_str());
  Pipe out, err;
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  pid_t child = fork();
  if (child == 0) {
    dup2(out.fd[1], STDOUT_FILENO);
    dup2(err.fd[1], STDERR_FILENO);
    if (machine.empty()) {
      unsetenv("SIMWIN_MACHINE");
    } else {
      setenv("SIMWIN_MACHINE", machine.c_str(), 1);
    }
    unsetenv("SIMWIN_DEBUG_OUTPUT");
    // The counting library goes in before kestrelctl's own libraries.
    setenv("LD_PRELOAD", KESTRELCTL_COUNTS_LIBRARY, 1);
    setenv("KESTRELCTL_TEST_COUNTS", countsFile.c_str(), 1);
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  EXPECT_GT(child, 0);
  out.closeEnd(1);
  err.closeEnd(1);
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream counts(countsFile);
  std::size_t count = 0;
  while (counts >> count) outcome.openAtExit.push_back(count);
  unlink(countsFile.c_str());
  return outcome;
}

Outcome kestrelctl(const std::vector<std::string>& args, const std::string& machine) {
  return runProgram(KESTRELCTL_PATH, args, machine);
}

void expectNothingOpen(const Outcome& outcome) {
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

std::string writeFile(const std::string& name, const std::string& content) {
  std::string path = testing::TempDir() + "kestrelctl_test_" + std::to_string(getpid()) + "_" + name;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  EXPECT_TRUE(file.good()) << path;
  return path;
}

}  // namespace kestrelctl_test
