/*
 * Shows a status line on standard error while the owning object lives. The constructor starts a
 * thread that waits out the delay and then redraws the line at each refresh; the destructor sets a
 * flag, wakes the thread and joins it. Elapsed time counts from construction.
 */
#include "progress.h"

#include <cstdio>
#include <system_error>

#include "terminal.h"

namespace kestrelctl {
namespace {

constexpr std::chrono::milliseconds refresh{100};

}  // namespace

// For example, 1536 gives "1536 bytes (1.5 KiB)"; below 1024 the plain count is enough.
std::string formatSize(uint64_t bytes) {
  char text[64];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1024 * 1024) {
    std::snprintf(text, sizeof text, "%llu bytes (%.1f KiB)", static_cast<unsigned long long>(bytes), bytes / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%llu bytes (%.1f MiB)", static_cast<unsigned long long>(bytes),
                  bytes / (1024.0 * 1024.0));
  }
  return text;
}

bool Progress::wanted(bool json) { return !json && stdoutIsTerminal() && stderrIsTerminal(); }

Progress::Progress(bool enabled, std::string what, std::optional<uint64_t> bytes)
    : what_(std::move(what)), bytes_(bytes), start_(std::chrono::steady_clock::now()) {
  if (!enabled) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread, no progress line: the request itself goes on.
  }
}

Progress::~Progress() {
  // Not joinable when progress was disabled or the thread could not start.
  if (!thread_.joinable()) return;
  {
    // Setting the flag under the mutex prevents a lost wake-up between the thread's check and its
    // wait.
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Progress::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Ending within the delay returns before anything is drawn, so nothing needs wiping.
  if (changed_.wait_until(lock, start_ + progressDelay, [this] { return done_; })) return;
  std::size_t shown = 0;
  do {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f s", seconds);
    std::string line = what_ + (bytes_ ? ", " + formatSize(*bytes_) : std::string()) + ", " + elapsed + " ...";
    std::string out = "\r" + line;
    // Blanks cover the tail of a longer previous line, which a carriage return alone leaves on
    // screen.
    if (line.size() < shown) out += std::string(shown - line.size(), ' ');
    shown = line.size();
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
  } while (!changed_.wait_for(lock, refresh, [this] { return done_; }));
  // Wiped, so that the result line starts on a clean line.
  std::string wipe = "\r" + std::string(shown, ' ') + "\r";
  std::fputs(wipe.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace kestrelctl
