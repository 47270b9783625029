// The platform under the proxy tests that run on simwin and, in the MinGW build, under Wine with
// the kestrel test driver (proxyOnSimwin.cpp, proxyOnWindows.cpp). Both drivers keep the same
// contract (doc/simulated-driver.md), reads and writes included.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zyvela/os/windows.h"

namespace proxyOnDriver {

// Before each test: a kestrel device whose driver takes ReadFile and WriteFile; its interface
// path, or an empty text (the test fails) when there is none.
std::string prepareDevice();

// Objects this process holds open that the proxy's work creates (events, threads, files); a test
// compares the count before and after. -1 when it cannot be counted.
long openObjects();
// The same objects named one by one, for a failure message.
std::string describeOpenObjects();

// After each test: checks what the platform can check (simwin: nothing open at all).
void finishTest();

// Waits this long. On Windows Sleep, not std::this_thread::sleep_for (see TestThread).
void pause(unsigned milliseconds);

// A thread of the platform's own (_beginthreadex), joined at the latest by its destructor. Not
// std::thread: under MinGW that goes through winpthreads, whose mutexes make an event at their
// first contention and keep it for the life of the process, so a busy machine now and then showed
// the tests one more open event than before, which the object count took for a leak.
class TestThread {
 public:
  TestThread() = default;
  explicit TestThread(std::function<void()> body) { start(std::move(body)); }
  ~TestThread() { join(); }
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;

  void start(std::function<void()> body) {
    join();
    body_ = std::move(body);
    handle_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, run, this, 0, nullptr));
    if (handle_ == nullptr) ADD_FAILURE() << "no thread for the test: error " << GetLastError();
  }
  void join() {
    if (handle_ == nullptr) return;
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  static unsigned __stdcall run(void* self) {
    static_cast<TestThread*>(self)->body_();
    return 0;
  }

  std::function<void()> body_;
  HANDLE handle_ = nullptr;
};

}  // namespace proxyOnDriver
