// One request at a time per device, in the order they came, as a driver's queue: each device has
// a lane of jobs. A device that takes no time runs its jobs on the event loop, on the thread that
// posts them when its lane is free; a slow device (a request latency or a firmware load rate in
// its description) and a heavy job (a firmware load) run on a thread of the device's own, started
// when first needed, so neither holds the loop or another device.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace simwin {
namespace detail {
struct Device;
}
namespace server {

class Lanes {
 public:
  // A job learns whether it may run: false when its device's thread cannot be had (it must then
  // answer as a device out of resources). Never both run and refused.
  using Job = std::function<void(bool run)>;
  // post(runOnLoop): how a lane hands its turn back to the event loop.
  // say: how a problem is told (the server's log).
  Lanes(std::function<void(std::function<void()>)> runOnLoop, std::function<void(const std::string&)> say);
  ~Lanes();
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // Queues job in device's lane; false once stopped (the job is dropped unrun).
  bool post(detail::Device& device, Job job, bool heavy = false);
  // Ends every device thread after the job it is running; queued jobs are dropped.
  void stop();

 private:
  struct Lane;
  void run(Lane& lane, bool onThread);
  bool startThread(Lane& lane);

  std::function<void(std::function<void()>)> runOnLoop_;
  std::function<void(const std::string&)> say_;
  std::mutex mutex_;
  std::map<const detail::Device*, std::unique_ptr<Lane>> lanes_;
  bool stopped_ = false;
};

}  // namespace server
}  // namespace simwin
