// A progress line for requests that take a while (a firmware load or apply is one request): once
// half a second has passed it shows what is going on, the size and the time so far on standard
// error, refreshed until the request ends, and is then wiped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kestrelctl {

// Half a second: quicker requests show nothing.
constexpr std::chrono::milliseconds progressDelay{500};

class Progress {
 public:
  // Shows nothing unless enabled; `bytes` is the size to show, if known.
  Progress(bool enabled, std::string what, std::optional<uint64_t> bytes);
  ~Progress();  // ends the line
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // On a terminal and not for a script: both outputs are terminals, no --json.
  static bool wanted(bool json);

 private:
  void run();

  std::string what_;
  std::optional<uint64_t> bytes_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

// "4096 bytes (4.0 KiB)"
std::string formatSize(uint64_t bytes);

}  // namespace kestrelctl
