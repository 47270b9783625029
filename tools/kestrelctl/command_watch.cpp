// watch: a new session at every look (a session is a snapshot of the devices present when it
// opens), and a line for every device that came or went since the look before. The first look
// reports the devices present, then a "watching" event says the watch is on: a script or a test
// in another process can wait for it before it unplugs something.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif
#include <iostream>
#include <map>
#include <thread>

#include "commands.h"
#include "device_read.h"
#include "session.h"
#include "slot_paths.h"
#include "text.h"

namespace kestrelctl {
namespace {

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// The first SIGINT or SIGTERM asks the watch to end after its look, so every session is closed
// on the way out; a second one, for a look that does not end, ends the process at once.
void requestStop(int number) {
  if (stopRequested.exchange(true)) {
    std::signal(number, SIG_DFL);
    std::raise(number);
  }
}

class StopSignals {
 public:
  StopSignals() : interrupt_(std::signal(SIGINT, requestStop)), terminate_(std::signal(SIGTERM, requestStop)) {
    stopRequested.store(false);
  }
  ~StopSignals() {
    std::signal(SIGINT, interrupt_ == SIG_ERR ? SIG_DFL : interrupt_);
    std::signal(SIGTERM, terminate_ == SIG_ERR ? SIG_DFL : terminate_);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool stopped() const { return stopRequested.load(); }

  // Waits for the interval, or less when a stop is asked for; true when it is.
  bool wait(uint32_t intervalMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs);
#if defined(_WIN32)
    while (!stopped()) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    }
#else
    // The signals are held back and taken here, so none slips in between the look at the flag
    // and the sleep (and none waits on a runtime that delivers handlers late).
    sigset_t stop, previous;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, &previous);
    while (!stopped()) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timespec timeout{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
      if (sigtimedwait(&stop, nullptr, &timeout) > 0) stopRequested.store(true);
      // Otherwise the time is up (looked at above) or another signal came: wait on.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
    return stopped();
  }

 private:
  void (*interrupt_)(int);
  void (*terminate_)(int);
};

struct Stamp {
  std::string local;  // "14:03:27.512" for people
  std::string utc;    // "2025-03-01T13:03:27.512Z" for scripts
};

Stamp now() {
  auto at = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000);
  std::tm local{}, utc{};
#if defined(_WIN32)
  localtime_s(&local, &seconds);
  gmtime_s(&utc, &seconds);
#else
  localtime_r(&seconds, &local);
  gmtime_r(&seconds, &utc);
#endif
  char localText[32], utcText[40];
  std::strftime(localText, sizeof localText, "%H:%M:%S", &local);
  std::strftime(utcText, sizeof utcText, "%Y-%m-%dT%H:%M:%S", &utc);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", millis);
  return {std::string(localText) + fraction, std::string(utcText) + fraction + "Z"};
}

void emitLine(const Json& event, const std::string& text, bool json) {
  if (json) {
    std::cout << event.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
  } else {
    std::cout << text << '\n';
  }
  std::cout.flush();  // a reader at the other end of a pipe sees each event as it happens
}

void emitDevice(const char* kind, const Json& device, const Catalogue& catalogue, bool json) {
  Stamp stamp = now();
  std::string slot = device["slotPath"].is_string() ? escapeText(device["slotPath"].get<std::string>()) : "-";
  std::string summary = deviceSummary(device["attributes"], catalogue);
  std::string text = stamp.local + "  " + kind + "  " + device["identifier"].get<std::string>() + "  " +
                     device["location"].get<std::string>() + "  " + padRight(slot, 13) +
                     (summary.empty() ? "" : "  " + summary);
  emitLine(Json{{"event", kind}, {"time", stamp.utc}, {"device", device}}, text, json);
}

// What a look found out of a device that is new: its slot path and who it is.
Json arrivedDevice(const Session& session, uint16_t identifier, const std::map<uint16_t, std::string>& slots,
                   const Catalogue& catalogue) {
  Json device = deviceJson(identifier);
  auto slot = slots.find(identifier);
  device["slotPath"] = slot == slots.end() ? Json(nullptr) : Json(slot->second);
  Json attributes = Json::object();
  try {
    DeviceAddress address;
    address.identifier = identifier;
    OpenDevice open(session, address);
    attributes = readRoleAttributes(open, catalogue);
  } catch (const ApiError&) {
    // Gone again already, or held elsewhere: it still arrived.
  }
  device["attributes"] = std::move(attributes);
  return device;
}

}  // namespace

int runWatch(const Invocation& invocation, const Catalogue& catalogue) {
  StopSignals signals;
  std::map<uint16_t, Json> known;
  std::string lastFailure;
  bool first = true;
  while (!signals.stopped()) {
    try {
      Session session;
      std::vector<uint16_t> present = session.devices();
      for (auto it = known.begin(); it != known.end();) {
        if (std::binary_search(present.begin(), present.end(), it->first)) {
          ++it;
          continue;
        }
        emitDevice("removed", it->second, catalogue, invocation.json);
        it = known.erase(it);
      }
      std::vector<uint16_t> arrivals;
      for (uint16_t identifier : present) {
        if (!known.count(identifier)) arrivals.push_back(identifier);
      }
      if (!arrivals.empty()) {
        std::map<uint16_t, std::string> slots = readSlotPaths();
        for (uint16_t identifier : arrivals) {
          Json device = arrivedDevice(session, identifier, slots, catalogue);
          emitDevice(first ? "present" : "arrived", device, catalogue, invocation.json);
          known.emplace(identifier, std::move(device));
        }
      }
      lastFailure.clear();
    } catch (const ApiError& error) {
      // Said once, not at every look; the watch goes on and reports what comes back.
      std::string line = describe(error, &catalogue);
      if (line != lastFailure) {
        if (invocation.json) {
          emitLine(Json{{"event", "error"}, {"time", now().utc}, {"error", apiErrorJson(error, &catalogue)}}, "", true);
        }
        std::cerr << "kestrelctl: " << line << '\n';
        lastFailure = line;
      }
    }
    if (first) {
      std::string text = "watching every " + std::to_string(invocation.intervalMs) + " ms; Ctrl-C stops";
      if (invocation.json) {
        emitLine(Json{{"event", "watching"}, {"time", now().utc}, {"intervalMs", invocation.intervalMs}}, "", true);
      } else {
        std::cerr << "kestrelctl: " << text << '\n';
      }
      first = false;
    }
    signals.wait(invocation.intervalMs);
  }
  return exitOk;
}

}  // namespace kestrelctl
