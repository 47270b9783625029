/*
 * post() finds or creates a device's queue under the map's lock, then adds the job under the
 * queue's own lock. run() takes jobs off and runs them with no lock held, so a job may itself call
 * post().
 */
#include "simwin/server/deviceQueue.h"

namespace simwin {
namespace server {

void DeviceQueues::Queue::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait(lock, [this] { return !jobs.empty() || stopping; });
      // Tests jobs, not stopping: with two jobs left at stop(), both still run.
      if (jobs.empty()) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    job();
  }
}

bool DeviceQueues::post(const void* device, std::function<void()> job) {
  Queue* queue = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopped_) return false;
    std::unique_ptr<Queue>& slot = queues_[device];
    if (!slot) {
      slot.reset(new Queue);
      Queue* q = slot.get();
      q->thread = std::thread([q] { q->run(); });
    }
    queue = slot.get();
  }
  {
    std::lock_guard<std::mutex> guard(queue->mutex);
    queue->jobs.push_back(std::move(job));
  }
  queue->ready.notify_one();
  return true;
}

void DeviceQueues::stop() {
  std::map<const void*, std::unique_ptr<Queue>> queues;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopped_ = true;
    // Emptied under the lock but joined without it, so a running job that calls post() gets false
    // instead of a deadlock.
    queues.swap(queues_);
  }
  for (auto& q : queues) {
    {
      std::lock_guard<std::mutex> guard(q.second->mutex);
      q.second->stopping = true;
    }
    q.second->ready.notify_one();
    q.second->thread.join();
  }
}

}  // namespace server
}  // namespace simwin
