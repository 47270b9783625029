// The shared machine: one request through the machine server (a client process, the socket, the
// server's device queue and back) and the requests per second that 1, 4 and 16 client processes
// get together, each on one of the built-in machine's three devices in turn. Each iteration
// starts the clients, lets them open their device and warm up, then times their requests only.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kestrelBench {
namespace {

constexpr long kRequestsPerClient = 2000;

// A child whose standard input and output are pipes to the benchmark.
struct Process {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string pending;

  bool start(const std::vector<std::string>& argv, const std::string& server, bool diesWithParent) {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return false;
    pid = fork();
    if (pid == 0) {
      if (diesWithParent) prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(toChild[0], STDIN_FILENO);
      dup2(fromChild[1], STDOUT_FILENO);
      setenv("SIMWIN_SERVER", server.c_str(), 1);
      unsetenv("SIMWIN_MACHINE");
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
    return pid > 0;
  }
  // The next line, "" at its end or after 60 s.
  std::string line() {
    for (int waited = 0; pending.find('\n') == std::string::npos && waited < 600;) {
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 100) == 0) {
        ++waited;
        continue;
      }
      char buffer[256];
      const ssize_t got = read(out, buffer, sizeof buffer);
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t end = pending.find('\n');
    if (end == std::string::npos) return "";
    std::string l = pending.substr(0, end);
    pending.erase(0, end + 1);
    return l;
  }
  void send(const std::string& l) {
    const std::string text = l + "\n";
    ssize_t ignored = write(in, text.data(), text.size());
    (void)ignored;
  }
  void finish(int sig) {
    if (pid > 0) {
      if (sig != 0) kill(pid, sig);
      waitpid(pid, nullptr, 0);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    pid = -1;
    in = out = -1;
  }
};

// The server of these benchmarks, on a socket of their own; stopped when the program ends.
class BenchServer {
 public:
  static BenchServer& get() {
    static BenchServer server;
    return server;
  }
  bool ready() const { return ready_; }
  const std::string& socket() const { return socket_; }
  ~BenchServer() {
    process_.finish(SIGTERM);
    if (!folder_.empty()) {
      unlink((socket_ + ".lock").c_str());
      rmdir(folder_.c_str());
    }
  }

 private:
  BenchServer() {
    char pattern[] = "/tmp/kestrel-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    socket_ = folder_ + "/machine.sock";
    ready_ = process_.start({SIMWIN_PROGRAM, "serve", "--socket", socket_}, "off", true) &&
             process_.line().find("machine server on") != std::string::npos;
  }
  Process process_;
  std::string folder_, socket_;
  bool ready_ = false;
};

void BM_SharedMachine_Requests(benchmark::State& state) {
  BenchServer& server = BenchServer::get();
  if (!server.ready()) {
    state.SkipWithError("the machine server did not start");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<Process> processes(static_cast<std::size_t>(clients));
    bool ok = true;
    for (int i = 0; i < clients; ++i) {
      ok = ok && processes[i].start({SHARED_CLIENT_PROGRAM, std::to_string(kRequestsPerClient), std::to_string(i % 3)},
                                    server.socket(), true);
    }
    for (auto& p : processes) ok = ok && p.line() == "ready";
    for (auto& p : processes) p.send("go");
    long long slowest = 0;
    for (auto& p : processes) {
      const std::string done = p.line();
      if (done.rfind("done ", 0) != 0) {
        ok = false;
        continue;
      }
      slowest = std::max(slowest, std::atoll(done.c_str() + 5));
    }
    for (auto& p : processes) p.finish(ok ? 0 : SIGKILL);
    if (!ok) {
      state.SkipWithError("a client process failed");
      return;
    }
    state.SetIterationTime(static_cast<double>(slowest) / 1e9);
  }
  const double requests = static_cast<double>(kRequestsPerClient) * clients;
  state.SetItemsProcessed(static_cast<int64_t>(requests * static_cast<double>(state.iterations())));
}
BENCHMARK(BM_SharedMachine_Requests)->ArgName("clients")->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrelBench
