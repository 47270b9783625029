#include "tests/simwin/shared/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace simwin_test {
namespace {

using Clock = std::chrono::steady_clock;

// inFd -1: standard input from /dev/null.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& environment,
            int inFd, int outFd, int errFd, const Launch& launch = {}) {
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    // A test killed on the spot (a timeout) takes its server and commands with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    dup2(inFd >= 0 ? inFd : open("/dev/null", O_RDONLY), STDIN_FILENO);
    if (outFd >= 0) dup2(outFd, STDOUT_FILENO);
    if (errFd >= 0) dup2(errFd, STDERR_FILENO);
    for (const std::string& e : environment) {
      const std::size_t eq = e.find('=');
      if (eq == std::string::npos) {
        unsetenv(e.c_str());
      } else {
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
    }
    if (!launch.cpus.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int cpu : launch.cpus) CPU_SET(cpu, &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
    }
    if (launch.files != 0) {
      const rlimit files{launch.files, launch.files};
      if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
    }
    for (const std::string& e : launch.environment) putenv(const_cast<char*>(e.c_str()));
    if (!launch.folder.empty() && chdir(launch.folder.c_str()) != 0) _exit(126);
    if (launch.user != 0) {
      if (setgid(launch.group) != 0 || setuid(launch.user) != 0) _exit(126);
    }
    if (launch.processes != 0) {
      const rlimit processes{launch.processes, launch.processes};
      if (setrlimit(RLIMIT_NPROC, &processes) != 0) _exit(126);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return child;
}

// Waits for child until deadline; kills it then. Returns the wait status, or -1 when killed.
int reap(pid_t child, Clock::time_point deadline, bool& killed) {
  killed = false;
  int status = 0;
  for (;;) {
    // The child is checked before the clock, so one that has already ended is reaped normally even
    // when the deadline has passed.
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return status;
    if (done < 0 && errno != EINTR) return 0;
    if (Clock::now() > deadline) {
      // The child may still end by itself just before this signal, so callers must look at killed
      // before they decode the status.
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      killed = true;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A sanitizer's report in what a process wrote on standard error is a failure of the test.
void expectNoSanitizerReport(const std::string& who, const std::string& err) {
  // The second mark is how the undefined behaviour sanitizer begins its message, which need not
  // contain the word Sanitizer.
  for (const char* mark : {"Sanitizer", "runtime error:"}) {
    if (err.find(mark) != std::string::npos) ADD_FAILURE() << who << " reported: " << err;
  }
}

// Gives an empty string when the file cannot be opened.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Outcome run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& environment,
            int timeoutSeconds, const Launch& launch) {
  Outcome outcome;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return outcome;
  }
  const pid_t child = spawn(program, args, environment, -1, out[1], err[1], launch);
  close(out[1]);
  close(err[1]);
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open = 2;
  while (open > 0 && Clock::now() < deadline) {
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  bool killed = false;
  const int status = reap(child, deadline, killed);
  if (killed) {
    ADD_FAILURE() << program << " did not end within " << timeoutSeconds << " s";
  } else if (WIFEXITED(status)) {
    outcome.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  expectNoSanitizerReport(program, outcome.err);
  return outcome;
}

Outcome simwinCommand(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
  std::vector<std::string> env = environment;
  // spawn applies entries in order: the bare name at the front unsets the inherited value, and a
  // later "SIMWIN_SERVER=..." from the test sets it again.
  env.insert(env.begin(), "SIMWIN_SERVER");  // only what the test names
  return run(SIMWIN_PROGRAM, args, env);
}

TempFolder::TempFolder() {
  char pattern[] = "/tmp/simwin-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  EXPECT_NE(made, nullptr);
  path_ = made ? made : "/tmp";
}

TempFolder::~TempFolder() {
  // When mkdtemp failed, path_ is /tmp itself, and this prefix check keeps the removal below away
  // from it.
  if (path_.rfind("/tmp/simwin-test-", 0) != 0) return;
  const std::string command = "rm -rf '" + path_ + "'";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << path_;
}

bool waitForSocket(const std::string& path, int timeoutSeconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  while (Clock::now() < deadline) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each attempt uses a new socket and drops the connection at once, so a server sees a client
    // that comes and leaves.
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Server::Server(const std::string& socket, const std::vector<std::string>& extraArgs, const Launch& launch)
    : socket_(socket) {
  errFile_ = socket + ".server-err";
  const int err = open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  std::vector<std::string> args{"serve", "--socket", socket};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  pid_ = spawn(SIMWIN_PROGRAM, args, {"SIMWIN_SERVER", "SIMWIN_MACHINE"}, -1, out[1], err, launch);
  close(out[1]);
  close(err);
  // The server prints its first line once the socket listens.
  std::string line;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  pollfd p{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  close(out[0]);
  ready_ = line.find("machine server on") != std::string::npos;
}

// A repeated call returns the remembered status, because a process can be reaped just once.
int Server::wait(int timeoutSeconds) {
  if (pid_ <= 0) return status_;
  bool killed = false;
  const int status = reap(pid_, Clock::now() + std::chrono::seconds(timeoutSeconds), killed);
  pid_ = -1;
  if (killed) ADD_FAILURE() << "the server did not stop within " << timeoutSeconds << " s";
  status_ = WIFEXITED(status) && !killed ? WEXITSTATUS(status) : -1;
  return status_;
}

int Server::stop(int sig) {
  if (pid_ > 0) kill(pid_, sig);
  return wait();
}

Server::~Server() {
  // The server is stopped before its error file is read, so the sanitizer check includes what it
  // writes while shutting down.
  if (pid_ > 0) stop(SIGTERM);
  expectNoSanitizerReport("the server", err());
  unlink(errFile_.c_str());
}

std::string Server::err() const { return readAll(errFile_); }

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& environment, const Launch& launch) {
  char name[] = "/tmp/simwin-child-err-XXXXXX";
  const int err = mkstemp(name);
  errFile_ = name;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = spawn(program, args, environment, in[0], out[1], err, launch);
  close(in[0]);
  close(out[1]);
  close(err);
  in_ = in[1];
  out_ = out[0];
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  expectNoSanitizerReport("a client", err());
  unlink(errFile_.c_str());
}

// One read may bring several lines: after "a\nb\n" this returns "a" and keeps "b\n" for the next
// call. An incomplete line stays buffered too, and an empty line looks the same as a timeout.
std::string Child::line(int timeoutSeconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  while (buffered_.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[1024];
    const ssize_t got = read(out_, buffer, sizeof buffer);
    if (got <= 0) break;
    buffered_.append(buffer, static_cast<std::size_t>(got));
  }
  const std::size_t end = buffered_.find('\n');
  if (end == std::string::npos) return "";
  const std::string line = buffered_.substr(0, end);
  buffered_.erase(0, end + 1);
  return line;
}

void Child::send(const std::string& line) {
  const std::string text = line + "\n";
  ssize_t ignored = write(in_, text.data(), text.size());
  (void)ignored;
}

// Unlike Server::wait, a second call does not repeat the exit code but returns -1.
int Child::wait(int timeoutSeconds) {
  if (pid_ <= 0) return -1;
  bool killed = false;
  const int status = reap(pid_, Clock::now() + std::chrono::seconds(timeoutSeconds), killed);
  pid_ = -1;
  if (killed) ADD_FAILURE() << "a client did not end within " << timeoutSeconds << " s";
  return WIFEXITED(status) && !killed ? WEXITSTATUS(status) : -1;
}

void Child::kill(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string Child::err() const { return readAll(errFile_); }

}  // namespace simwin_test

namespace simwin_test {

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Proxy::Impl {
  int listener = -1;
  std::string server;
  int stop[2] = {-1, -1};
  std::thread thread;
  mutable std::mutex mutex;
  std::size_t clientFrames = 0, serverFrames = 0, largest = 0;
  std::vector<int> types;

  // One direction of one connection: the bytes pass on, frames are counted as they complete.
  struct Direction {
    int from = -1, to = -1;
    bool fromClient = false;
    std::string header;
    uint64_t left = 0;  // body bytes of the frame under way
    bool typeSeen = false;
  };

  void count(Direction& d, const char* data, std::size_t size) {
    std::lock_guard<std::mutex> guard(mutex);
    while (size > 0) {
      if (d.left == 0) {
        const std::size_t k = std::min<std::size_t>(4 - d.header.size(), size);
        d.header.append(data, k);
        data += k;
        size -= k;
        if (d.header.size() < 4) return;
        uint32_t length = 0;
        for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(static_cast<uint8_t>(d.header[i])) << (8 * i);
        d.header.clear();
        d.left = length;
        d.typeSeen = false;
        if (d.fromClient) {
          ++clientFrames;
        } else {
          ++serverFrames;
          largest = std::max<std::size_t>(largest, length);
        }
        if (length == 0) continue;
      }
      if (!d.typeSeen) {
        if (d.fromClient) types.push_back(static_cast<uint8_t>(data[0]));
        d.typeSeen = true;
      }
      const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(d.left, size));
      d.left -= k;
      data += k;
      size -= k;
    }
  }

  void run() {
    std::vector<Direction> directions;
    for (;;) {
      std::vector<pollfd> fds{{stop[0], POLLIN, 0}, {listener, POLLIN, 0}};
      for (const Direction& d : directions) fds.push_back({d.from, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, server.c_str(), sizeof address.sun_path - 1);
        const int upstream = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client >= 0 && connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          directions.push_back({client, upstream, true, "", 0, false});
          directions.push_back({upstream, client, false, "", 0, false});
        } else {
          if (client >= 0) close(client);
          close(upstream);
        }
      }
      for (std::size_t i = 0; i + 2 < fds.size(); ++i) {  // the directions polled (not those just added)
        if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[65536];
        const ssize_t got = recv(directions[i].from, buffer, sizeof buffer, 0);
        if (got > 0) {
          count(directions[i], buffer, static_cast<std::size_t>(got));
          std::size_t at = 0;
          while (at < static_cast<std::size_t>(got)) {
            const ssize_t sent = send(directions[i].to, buffer + at, static_cast<std::size_t>(got) - at, MSG_NOSIGNAL);
            if (sent <= 0) break;
            at += static_cast<std::size_t>(sent);
          }
        } else {
          shutdown(directions[i].to, SHUT_WR);  // the end goes on too
          directions[i].from = -1;
        }
      }
      // A connection whose two directions have ended is closed.
      for (std::size_t i = 0; i + 1 < directions.size();) {
        if (directions[i].from < 0 && directions[i + 1].from < 0) {
          close(directions[i + 1].to);
          close(directions[i].to);
          directions.erase(directions.begin() + static_cast<std::ptrdiff_t>(i), directions.begin() + static_cast<std::ptrdiff_t>(i + 2));
        } else {
          i += 2;
        }
      }
      // A direction that ended waits for the other: it is not polled (fd -1 is skipped by poll).
    }
    for (std::size_t i = 0; i < directions.size(); i += 2) {
      close(directions[i].to);
      close(directions[i + 1].to);
    }
  }
};

Proxy::Proxy(const std::string& socketPath, const std::string& server) : impl_(new Impl) {
  impl_->server = server;
  if (pipe2(impl_->stop, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
  impl_->listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  if (bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(impl_->listener, 64) != 0) {
    ADD_FAILURE() << "proxy on " << socketPath << ": " << std::strerror(errno);
  }
  std::promise<void> started;
  std::future<void> running = started.get_future();
  impl_->thread = std::thread([this, &started] {
    started.set_value();
    impl_->run();
  });
  running.wait();
}

Proxy::~Proxy() {
  const char byte = 1;
  ssize_t ignored = write(impl_->stop[1], &byte, 1);
  (void)ignored;
  impl_->thread.join();
  close(impl_->listener);
  close(impl_->stop[0]);
  close(impl_->stop[1]);
}

std::size_t Proxy::clientFrames() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->clientFrames;
}

std::size_t Proxy::serverFrames() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->serverFrames;
}

std::size_t Proxy::largestServerFrame() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->largest;
}

std::vector<int> Proxy::clientTypes() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->types;
}

void Proxy::reset() {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->clientFrames = impl_->serverFrames = impl_->largest = 0;
  impl_->types.clear();
}

}  // namespace simwin_test
