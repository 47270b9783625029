// One request at a time per device, as a driver's queue: the jobs of a device run in order on a
// thread of that device's own, started on its first job. A device waiting for a slow client or a
// slow simulated device holds up no other device.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace simwin {
namespace server {

class DeviceQueues {
 public:
  DeviceQueues() = default;
  ~DeviceQueues() { stop(); }
  DeviceQueues(const DeviceQueues&) = delete;
  DeviceQueues& operator=(const DeviceQueues&) = delete;

  // Queues job for device; false once the queues are stopped (the job is dropped).
  bool post(const void* device, std::function<void()> job);
  // Runs what is queued, then ends every thread.
  void stop();

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread;
    void run();
  };
  std::mutex mutex_;
  std::map<const void*, std::unique_ptr<Queue>> queues_;
  bool stopped_ = false;
};

}  // namespace server
}  // namespace simwin
