// The shared machine: one request through the machine server (a client process, the socket, the
// server's loop and back) beside a bare socket ping-pong between two processes, and the requests
// per second that 1, 4 and 16 client processes get together, each on one of the built-in machine's
// three devices in turn, with the longest request and the least served process. Each iteration
// starts the clients, lets them open their device and warm up, then times their requests only.
// Then what a server holds for 1,000 idle connections (and a client's rate beside them), and
// kestrelctl list with a 16 MiB firmware image staged against without one.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "simwin/kestrelDriver.h"
#include "simwin/protocol/messages.h"
#include "simwin/protocol/socket.h"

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

// A server of these benchmarks, on a socket of its own in a folder of its own; stopped when the
// object goes (the shared one when the program ends).
class BenchServer {
 public:
  static BenchServer& get() {
    static BenchServer server;
    return server;
  }
  BenchServer() {
    char pattern[] = "/tmp/kestrel-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    socket_ = folder_ + "/machine.sock";
    ready_ = process_.start({SIMWIN_PROGRAM, "serve", "--socket", socket_}, "off", true) &&
             process_.line().find("machine server on") != std::string::npos;
  }
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;
  bool ready() const { return ready_; }
  const std::string& socket() const { return socket_; }
  const std::string& folder() const { return folder_; }
  pid_t pid() const { return process_.pid; }
  ~BenchServer() {
    process_.finish(SIGTERM);
    if (!folder_.empty()) {
      for (const char* name : {"/machine.sock.lock", "/machine.sock", "/image.bin"}) unlink((folder_ + name).c_str());
      rmdir(folder_.c_str());
    }
  }

 private:
  Process process_;
  std::string folder_, socket_;
  bool ready_ = false;
};

// Resident memory of a process in KiB, -1 when unknown.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Runs program to its end with its output thrown away; its exit status, -1 when it did not run.
int runQuietly(const std::vector<std::string>& argv, const std::string& server) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    setenv("SIMWIN_SERVER", server.c_str(), 1);
    unsetenv("SIMWIN_MACHINE");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What client processes report: each one's time for its requests and its longest request.
struct Run {
  bool ok = true;
  long long slowest = 0, fastest = 0, longest = 0;
};

Run runClients(const std::string& socket, int clients, bool pingPong) {
  std::vector<Process> processes(static_cast<std::size_t>(clients));
  Run run;
  for (int i = 0; i < clients; ++i) {
    run.ok = run.ok && processes[i].start({SHARED_CLIENT_PROGRAM, std::to_string(kRequestsPerClient),
                                           pingPong ? std::string("pingpong") : std::to_string(i % 3)},
                                          socket, true);
  }
  for (auto& p : processes) run.ok = run.ok && p.line() == "ready";
  for (auto& p : processes) p.send("go");
  for (auto& p : processes) {
    const std::string done = p.line();
    long long took = 0, longest = 0;
    if (std::sscanf(done.c_str(), "done %lld %lld", &took, &longest) != 2) {
      run.ok = false;
      continue;
    }
    run.slowest = std::max(run.slowest, took);
    run.fastest = run.fastest == 0 ? took : std::min(run.fastest, took);
    run.longest = std::max(run.longest, longest);
  }
  for (auto& p : processes) p.finish(run.ok ? 0 : SIGKILL);
  return run;
}

// The worst case beside the rate: the longest single request of any process (us) and the share of
// requests per second the least served process got of the most served one's.
void worstCase(benchmark::State& state, long long longest, double leastMost) {
  state.counters["longest_us"] = benchmark::Counter(static_cast<double>(longest) / 1e3, benchmark::Counter::kAvgIterations);
  state.counters["least_most"] = benchmark::Counter(leastMost, benchmark::Counter::kAvgIterations);
}

void BM_SharedMachine_Requests(benchmark::State& state) {
  BenchServer& server = BenchServer::get();
  if (!server.ready()) {
    state.SkipWithError("the machine server did not start");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  long long longest = 0;
  double leastMost = 0;
  for (auto _ : state) {
    const Run run = runClients(server.socket(), clients, false);
    if (!run.ok) {
      state.SkipWithError("a client process failed");
      return;
    }
    longest += run.longest;
    leastMost += static_cast<double>(run.fastest) / static_cast<double>(run.slowest);
    state.SetIterationTime(static_cast<double>(run.slowest) / 1e9);
  }
  worstCase(state, longest, leastMost);
  const double requests = static_cast<double>(kRequestsPerClient) * clients;
  state.SetItemsProcessed(static_cast<int64_t>(requests * static_cast<double>(state.iterations())));
}
// The worst of the repetitions beside their median: the longest request, the least served process.
double most(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
double least(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
BENCHMARK(BM_SharedMachine_Requests)->ArgName("clients")->Arg(1)->Arg(4)->Arg(16)->UseManualTime()
    ->ComputeStatistics("max", most)->ComputeStatistics("min", least)->Unit(benchmark::kMillisecond);

// The floor of a request through the server: a process that writes a message of about a request's
// size to another on a socket pair and waits for it to come back (two wake-ups, as the request
// through the server has at best).
void BM_SharedMachine_BarePingPong(benchmark::State& state) {
  long long longest = 0;
  for (auto _ : state) {
    const Run run = runClients("off", 1, true);
    if (!run.ok) {
      state.SkipWithError("the ping-pong process failed");
      return;
    }
    longest += run.longest;
    state.SetIterationTime(static_cast<double>(run.slowest) / 1e9);
  }
  worstCase(state, longest, 1.0 * static_cast<double>(state.iterations()));
  state.SetItemsProcessed(static_cast<int64_t>(kRequestsPerClient * state.iterations()));
}
BENCHMARK(BM_SharedMachine_BarePingPong)->UseManualTime()->ComputeStatistics("max", most)->Unit(benchmark::kMillisecond);

// 1,000 connections that greet the server as a process's machine connection and then say nothing:
// the server's resident memory they cost, per connection, and one client's requests beside them.
void BM_SharedMachine_IdleConnections(benchmark::State& state) {
  constexpr int kIdle = 1000;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_max < kIdle + 100) {
    state.SkipWithError("needs 1,100 descriptors");
    return;
  }
  if (files.rlim_cur < kIdle + 100) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  double perConnection = 0, longest = 0;
  for (auto _ : state) {
    BenchServer server;
    if (!server.ready()) {
      state.SkipWithError("the machine server did not start");
      return;
    }
    // One process's requests alone and beside the idle connections, the best of a few runs each
    // (a run is 2,000 requests, short beside this shared machine's spells of other work).
    auto best = [&](Run& into) {
      for (int i = 0; i < 5; ++i) {
        const Run run = runClients(server.socket(), 1, false);
        if (!run.ok) into.ok = false;
        if (into.slowest == 0 || run.slowest < into.slowest) into.slowest = run.slowest;
        into.longest = std::max(into.longest, run.longest);
      }
    };
    Run alone;
    best(alone);
    const long before = residentKiB(server.pid());
    std::vector<std::unique_ptr<simwin::sock::Fd>> idle;
    for (int i = 0; i < kIdle; ++i) {
      idle.emplace_back(new simwin::sock::Fd(simwin::sock::connectTo(server.socket())));
      simwin::wire::Hello h;
      h.role = static_cast<uint8_t>(simwin::wire::Role::machine);
      h.pid = static_cast<uint32_t>(getpid());
      h.program = "idle bench connection";
      const std::string framed = simwin::wire::encodeFrame(h);
      simwin::sock::sendAll(idle.back()->get(), framed.data(), framed.size());
      // Take the welcome, as a process does.
      simwin::wire::FrameReader reader;
      std::string body;
      char buffer[65536];
      while (!reader.next(body) && !reader.failed()) {
        pollfd p{idle.back()->get(), POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) break;
        const ssize_t got = recv(idle.back()->get(), buffer, sizeof buffer, 0);
        if (got <= 0) break;
        reader.feed(buffer, static_cast<std::size_t>(got));
      }
    }
    const long after = residentKiB(server.pid());
    Run beside;
    best(beside);
    if (!alone.ok || !beside.ok || before < 0 || after < 0) {
      state.SkipWithError("a client process failed");
      return;
    }
    state.SetIterationTime(static_cast<double>(beside.slowest) / 1e9);
    perConnection += static_cast<double>(after - before) * 1024.0 / kIdle;
    longest += static_cast<double>(beside.longest) / 1e3;
    state.counters["alone_us"] += static_cast<double>(alone.slowest) / 1e3 / kRequestsPerClient;
  }
  state.counters["alone_us"] = benchmark::Counter(state.counters["alone_us"], benchmark::Counter::kAvgIterations);
  state.counters["bytes_per_idle"] = benchmark::Counter(perConnection, benchmark::Counter::kAvgIterations);
  state.counters["longest_us"] = benchmark::Counter(longest, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(static_cast<int64_t>(kRequestsPerClient * state.iterations()));
}
BENCHMARK(BM_SharedMachine_IdleConnections)->UseManualTime()->Iterations(1)->ComputeStatistics("max", most)
    ->Unit(benchmark::kMillisecond);

// kestrelctl list, a whole process (start, welcome, enumeration, exit), on a server with nothing
// staged and on one where a 16 MiB image is staged on a device.
void BM_SharedMachine_List(benchmark::State& state) {
  const bool staged = state.range(0) != 0;
  BenchServer server;
  if (!server.ready()) {
    state.SkipWithError("the machine server did not start");
    return;
  }
  if (staged) {
    std::vector<unsigned char> image(simwin::firmware::kMaxImageSize);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 13 + 5);
    const std::string path = server.folder() + "/image.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    const std::string version = std::to_string(simwin::firmware::version(3, 5, 0));
    const std::string checksum = std::to_string(simwin::firmware::checksum(image.data(), image.size()));
    if (runQuietly({KESTRELCTL_PROGRAM, "firmware", "load", "0x0010", path, "--values", version, checksum}, server.socket()) != 0) {
      state.SkipWithError("the firmware load failed");
      return;
    }
  }
  for (auto _ : state) {
    if (runQuietly({KESTRELCTL_PROGRAM, "list"}, server.socket()) != 0) {
      state.SkipWithError("kestrelctl list failed");
      return;
    }
  }
  state.counters["server_KiB"] = static_cast<double>(residentKiB(server.pid()));
}
BENCHMARK(BM_SharedMachine_List)->ArgName("staged_mib")->Arg(0)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrelBench
