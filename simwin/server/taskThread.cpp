#include "simwin/server/taskThread.h"

#include <signal.h>

#include <system_error>

namespace simwin {
namespace server {

void keepStopSignalsOff() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

bool TaskThread::post(std::function<void()> task) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (stopping_) return false;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] {
        keepStopSignalsOff();
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
          ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
          if (stopping_) return;
          std::function<void()> next = std::move(tasks_.front());
          tasks_.pop_front();
          lock.unlock();
          next();
          next = nullptr;  // what it holds goes before the lock is taken again
          lock.lock();
        }
      });
    } catch (const std::system_error&) {
      return false;
    }
  }
  tasks_.push_back(std::move(task));
  ready_.notify_one();
  return true;
}

void TaskThread::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    dropped.swap(tasks_);
  }
  ready_.notify_one();
  if (thread_.joinable()) thread_.join();
}

}  // namespace server
}  // namespace simwin
