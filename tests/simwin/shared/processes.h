// Real processes for the shared-machine tests: the simwin program run as a command, and a
// machine server that each test starts on a socket of its own and that is stopped on every path.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace simwin_test {

struct Outcome {
  int exitStatus = -1;  // -1: killed by a signal (or did not end in time)
  int signal = 0;
  std::string out;
  std::string err;
};

// How a process is started beyond its arguments: the processors it may run on (empty: any), a
// limit on its file descriptors and on the processes and threads of its user (0: unchanged),
// the user it runs as (0: the test's), the folder it starts in (empty: the test's).
struct Launch {
  std::vector<int> cpus;
  unsigned long files = 0;
  unsigned long processes = 0;
  unsigned user = 0;
  unsigned group = 0;
  std::string folder;
  std::vector<std::string> environment;  // more of it, NAME=value
};

// Built with a sanitizer, whose allocator keeps freed memory and pads every block: figures of
// resident memory say nothing then.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Runs program with args and extra environment ("NAME=value"; "NAME" alone unsets it); kills it
// after timeoutSeconds.
Outcome run(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& environment = {}, int timeoutSeconds = 60, const Launch& launch = {});
Outcome simwinCommand(const std::vector<std::string>& args, const std::vector<std::string>& environment = {});

// A private folder for one test's sockets and files (0700), removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// simwin serve on a socket, started in the constructor and ready (its socket listens) when the
// constructor returns; stopped (SIGTERM, then SIGKILL) in the destructor if still running.
class Server {
 public:
  explicit Server(const std::string& socket, const std::vector<std::string>& extraArgs = {}, const Launch& launch = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }
  // Sends sig and waits for the exit; the exit code, or -1 when it died of a signal.
  int stop(int sig);
  // Waits (bounded) for the server to exit on its own.
  int wait(int timeoutSeconds = 30);
  std::string err() const;  // what it wrote on standard error so far

 private:
  std::string socket_;
  std::string errFile_;
  pid_t pid_ = -1;
  bool ready_ = false;
  int status_ = 0;
};

// A program the test talks to line by line: its standard input and output are pipes to the
// test, its standard error goes to a file. Killed in the destructor if still running, and, as
// every process started here, sent SIGTERM when the test process dies.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& environment,
        const Launch& launch = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The next line of its output (without the newline); "" after timeoutSeconds or at its end.
  std::string line(int timeoutSeconds = 30);
  void send(const std::string& line);
  // Waits (bounded) for the exit: the exit code, or -1 (killed by a signal, or killed here).
  int wait(int timeoutSeconds = 30);
  void kill(int sig);
  pid_t pid() const { return pid_; }
  std::string err() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffered_;
  std::string errFile_;
};

// Waits until path accepts connections (or timeoutSeconds pass).
bool waitForSocket(const std::string& path, int timeoutSeconds = 20);

// What a process holds now: its resident memory (KiB) and the processor time it has used (s).
long residentKiB(pid_t pid);
double cpuSeconds(pid_t pid);

// Stands between clients and a machine server: takes connections on its own socket, connects
// each to the server's and passes the bytes on both ways, counting the frames of each side.
// Started (its thread running) before the test starts processes; stopped in the destructor.
class Proxy {
 public:
  Proxy(const std::string& socket, const std::string& server);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;
  // Frames from clients and to them, over every connection so far, and the bytes of the largest
  // frame to a client; messageTypes the type byte of every client frame, in order.
  std::size_t clientFrames() const;
  std::size_t serverFrames() const;
  std::size_t largestServerFrame() const;
  std::vector<int> clientTypes() const;
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace simwin_test
