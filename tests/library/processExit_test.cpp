// Process exit on Linux with threads still inside the library: a program returning from main
// while 8 threads are in the exports (tests/library/exit), run many times, must always end with
// main's exit code. dlclose's teardown is checked by the unload tests of the other programs.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kRunsPerMode = 40;

// Runs the program once; its wait status, or -1 when it had to be killed after 20 s.
int runOnce(const std::string& mode, long spinMicroseconds) {
  const std::string spin = std::to_string(spinMicroseconds);
  std::vector<char*> argv = {const_cast<char*>(KESTREL_RETURN_WITH_CALLERS), const_cast<char*>(mode.c_str()),
                             const_cast<char*>(spin.c_str()), nullptr};
  // ThreadSanitizer sleeps a second at every exit by default: not here, for 120 runs.
  std::vector<std::string> variables;
  std::string tsan = "TSAN_OPTIONS=atexit_sleep_ms=0";
  for (char** v = environ; *v != nullptr; ++v) {
    if (std::string(*v).rfind("TSAN_OPTIONS=", 0) == 0) {
      tsan = std::string(*v) + ":atexit_sleep_ms=0";
    } else {
      variables.push_back(*v);
    }
  }
  variables.push_back(tsan);
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(&v[0]);
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return status;
}

std::string describe(int status) {
  if (status == -1) return "did not end within 20 s (killed)";
  if (status == -2) return "could not be started";
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + std::to_string(WTERMSIG(status));
  return "exit code " + std::to_string(WEXITSTATUS(status));
}

TEST(ProcessExit, ReturningFromMainWithEightThreadsInsideTheExportsNeverCrashes) {
  for (const std::string mode : {"attributes", "sessions", "mixed"}) {
    int failures = 0;
    for (int run = 0; run < kRunsPerMode; ++run) {
      const int status = runOnce(mode, (run % 8) * 250);  // main returns at different moments
      if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
      if (++failures <= 3) ADD_FAILURE() << mode << ", run " << run << ": " << describe(status);
    }
    EXPECT_EQ(failures, 0) << mode << ": " << failures << " of " << kRunsPerMode << " runs failed";
  }
}

}  // namespace
