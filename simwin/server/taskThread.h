// Work that may take long, kept off the event loop: one thread, started when first needed, that
// runs the tasks it is given in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace simwin {
namespace server {

// For the first line of every thread the server starts besides its loop: SIGTERM and SIGINT go
// to the loop's threads only, which wait for them in the loop (a signal a device's or the
// state's thread took could be held there until that thread next runs).
void keepStopSignalsOff();

class TaskThread {
 public:
  TaskThread() = default;
  ~TaskThread() { stop(); }
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  // False once stopped, or when no thread can be made (the task is dropped unrun).
  bool post(std::function<void()> task);
  // Runs the task under way to its end, drops the others and ends the thread.
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace server
}  // namespace simwin
