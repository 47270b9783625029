// One input of the proxy target: a machine of one or two kestrel devices, then up to 48
// operations on three proxies and two asynchronous call records, read from the input's bytes,
// each made for real and held against the model of the proxy's rules.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codegen/tInterfaceProxy_KestrelInterface.h"
#include "fuzz/support/win32Tap.h"
#include "simwin/machine.h"
#include "zyvela/protons/driver/windowsU/tAsyncCall.h"

namespace kestrelFuzz {
namespace proxy {

using Proxy = nKestrel_19_5::tInterfaceProxy_KestrelInterface;
using nKestrel_19_5::nZYVELA000::tAsyncCall;
using nKestrel_19_5::nZYVELA000::tStatus;

void initialise();

// A status record as the model expects it: code and line (0 for none), from the proxy's file
// or the generated driver interface's.
struct Origin {
  int32_t code = 0;
  uint32_t line = 0;
  bool generated = false;
  bool operator==(const Origin& o) const { return code == o.code && (code == 0 || (line == o.line && generated == o.generated)); }
};

class Session {
 public:
  explicit Session(FuzzedDataProvider& input);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  void run();

 private:
  struct Device {
    std::string id, path;
    bool readWrite = false;
    bool present = true;
    std::deque<uint8_t> queue;  // the driver's byte queue
    HANDLE own = INVALID_HANDLE_VALUE;  // the target's own handle, for the other side of a transfer
  };
  struct Slot {
    std::unique_ptr<Proxy> proxy = std::make_unique<Proxy>();
    bool open = false;
    std::size_t device = 0;
    bool dead = false;    // its device was pulled out since it was opened
    bool spare = false;   // its event for requests is made
    uintptr_t handle = 0;
  };
  struct Call {
    tAsyncCall record;
    bool running = false;     // begun, not ended
    std::size_t slot = 0;
    uint32_t value32 = 0;
    bool workerDone = false;  // its start request ended before endAsyncCall (cleanup, removal, cancel)
    Origin worker;            // the worker's record
  };
  struct Outlived {  // a worker endAsyncCall stopped waiting for, still in the driver
    std::size_t slot, device;
    bool threadKept;  // the failed close of its handle kept the thread object
    bool stubborn;    // its start ignores a cancel
  };
  // What the other thread does while an operation waits in the driver (or right after it).
  enum class Other { none, write, read, unplug, cancel, stop, sameProxy };

  // Operations.
  void open();
  void close(bool destroy);
  void ioControl();
  void transfer(bool isRead);
  void begin();
  void end(std::size_t index);
  void request();
  void unplugOrPlug();

  // The model's side.
  static HANDLE ownHandle(const std::string& path);
  void unplug(std::size_t device);
  void cancelAll(std::size_t slot);
  void endWorkersOf(std::size_t slot, int32_t code, bool byCancel);
  void fileClosed(std::size_t slot);
  bool releasesRace() const;
  void noteReleases(const std::vector<TappedCall>& calls);
  simwin::OpenCounts expectedOpen() const;
  void settle(const std::string& after);
  void check(const tStatus& status, const Origin& expected, const std::string& what);
  void expect(bool condition, const std::string& what);

  // The other thread: waits until the operation is pending in the driver of `device` (or done),
  // then acts.
  void withOther(std::size_t device, const std::function<void()>& operation, const std::function<void(bool pending)>& other);
  std::vector<TappedCall> mainCalls(const std::vector<TappedCall>& calls) const;

  FuzzedDataProvider& in_;
  std::vector<Device> devices_;
  std::array<Slot, 3> slots_;
  std::array<Call, 2> calls_;
  std::vector<Outlived> outlived_;
  simwin::OpenCounts leaked_;
  std::vector<std::pair<uintptr_t, int>> kinds_;  // handle -> 0 file, 1 event, 2 thread
  unsigned mainThread_ = 0;
  std::string step_;
};

}  // namespace proxy
}  // namespace kestrelFuzz
