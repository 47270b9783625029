#include "simwin/server/lanes.h"

#include <system_error>

#include "simwin/driver/driver_state.h"
#include "simwin/machine/model.h"
#include "simwin/server/taskThread.h"

namespace simwin {
namespace server {
namespace {

// A lane on the loop gives the loop back after this many jobs in one go.
constexpr int kJobsPerTurn = 64;

}  // namespace

struct Lanes::Lane {
  std::string name;
  bool slow = false;  // every job on the device's thread
  std::mutex mutex;
  struct Entry {
    Job job;
    bool heavy = false;
  };
  std::deque<Entry> jobs;
  bool running = false;  // a thread runs the lane's jobs (or the device's thread is asked to)
  // The device's thread, when it has one.
  std::thread thread;
  std::condition_variable wake;
  bool wanted = false;  // the thread is asked to run the lane
  bool stopping = false;
  bool toldNoThread = false;  // the missing thread is said once until one is made
};

Lanes::Lanes(std::function<void(std::function<void()>)> runOnLoop, std::function<void(const std::string&)> say)
    : runOnLoop_(std::move(runOnLoop)), say_(std::move(say)) {}

Lanes::~Lanes() { stop(); }

bool Lanes::post(detail::Device& device, Job job, bool heavy) {
  Lane* lane = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_) return false;
    std::unique_ptr<Lane>& slot = lanes_[&device];
    if (!slot) {
      slot.reset(new Lane);
      slot->name = device.instanceId;
      const detail::DriverState& state = device.driver->state();
      // Fixed once the machine is built, so read without the driver's lock.
      slot->slow = state.requestLatencyUs != 0 || state.firmwareLoadRate != 0;
    }
    lane = slot.get();
  }
  {
    std::lock_guard<std::mutex> guard(lane->mutex);
    lane->jobs.push_back({std::move(job), heavy});
    if (lane->running) return true;
    lane->running = true;
  }
  run(*lane, false);
  return true;
}

bool Lanes::startThread(Lane& lane) {
  // Called with lane.mutex held.
  if (lane.thread.joinable()) return true;
  try {
    lane.thread = std::thread([this, &lane] {
      keepStopSignalsOff();
      std::unique_lock<std::mutex> lock(lane.mutex);
      for (;;) {
        lane.wake.wait(lock, [&lane] { return lane.wanted || lane.stopping; });
        if (lane.stopping) return;
        lane.wanted = false;
        lock.unlock();
        run(lane, true);
        lock.lock();
      }
    });
    lane.toldNoThread = false;
    return true;
  } catch (const std::system_error& e) {
    if (!lane.toldNoThread) {
      say_("cannot make a thread for device " + lane.name + " (" + e.what() +
           "); its slow requests fail until one can be made");
    }
    lane.toldNoThread = true;
    return false;
  }
}

void Lanes::run(Lane& lane, bool onThread) {
  // This thread holds the lane's turn (running is set) until it gives it up below.
  for (int done = 0;; ++done) {
    Job job;
    bool refused = false;
    {
      std::unique_lock<std::mutex> lock(lane.mutex);
      if (lane.jobs.empty() || lane.stopping) {
        lane.running = false;
        return;
      }
      Lane::Entry& next = lane.jobs.front();
      if (!onThread && (lane.slow || next.heavy)) {
        if (startThread(lane)) {
          lane.wanted = true;
          lane.wake.notify_one();
          return;  // the device's thread has the turn now
        }
        refused = true;
      } else if (onThread && !lane.slow && !next.heavy) {
        // Back to the loop for the quick jobs of a device that takes no time.
        lock.unlock();
        runOnLoop_([this, &lane] { run(lane, false); });
        return;
      } else if (!onThread && done >= kJobsPerTurn) {
        lock.unlock();
        runOnLoop_([this, &lane] { run(lane, false); });
        return;
      }
      job = std::move(next.job);
      lane.jobs.pop_front();
    }
    job(!refused);
  }
}

void Lanes::stop() {
  std::map<const detail::Device*, std::unique_ptr<Lane>> lanes;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopped_ = true;
    lanes.swap(lanes_);
  }
  for (auto& l : lanes) {
    Lane& lane = *l.second;
    {
      std::lock_guard<std::mutex> guard(lane.mutex);
      lane.stopping = true;
      lane.jobs.clear();
    }
    lane.wake.notify_one();
    if (lane.thread.joinable()) lane.thread.join();
  }
}

}  // namespace server
}  // namespace simwin
