// Devices removed, sessions closed and the library unloaded while other threads are busy with
// requests: the affected requests fail with their codes, nothing crashes, the rest keeps working
// and nothing stays open.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"
#include "tests/library/support/kestrelLibrary.h"
#include "tests/support/simwinFixture.h"

namespace kestrelReliability {
namespace {

using kestrelTest::KestrelLibrary;
namespace attribute = simwin::attribute;
namespace firmware = simwin::firmware;

constexpr int32_t kDeviceRemoved = -52020;
constexpr int32_t kUnknownSession = -388830;
constexpr std::size_t kDevices = 4;
constexpr uint16_t kIdentifiers[kDevices] = {0x0008, 0x0010, 0x0018, 0x0020};  // bus 0, devices 1 to 4
constexpr int kThreadsPerDevice = 2;
// Requests each thread makes before the event and after it has seen it.
constexpr unsigned kRequestsBefore = 40;
constexpr unsigned kRequestsAfter = 40;

// One request of a rotating mix: number and text reads, a number write, a small firmware load.
int32_t request(KestrelLibrary& k, uint32_t session, uint16_t identifier, unsigned round) {
  static const std::vector<uint8_t> image(256, 0x11);
  switch (round % 4) {
    case 0: {
      uint32_t value = 0;
      return k.getAttributeU32(session, identifier, attribute::kVendorId, &value);
    }
    case 1: {
      char text[64];
      uint64_t size = sizeof text;
      return k.getAttributeUTF8(session, identifier, attribute::kSerialNumber, text, &size);
    }
    case 2:
      return k.setAttributeU32(session, identifier, attribute::kBeacon, round & 1u);
    default:
      return k.loadFirmwareImage(session, identifier, firmware::version(3, 0, 0), firmware::kNoChecksum, image.data(),
                                 image.size());
  }
}

// Worker threads that each keep one device of one session busy until told to stop, recording
// every result and whether the event had been announced before the request began.
class Load {
 public:
  struct Result {
    bool afterEvent;
    int32_t code;
  };
  struct Worker {
    uint32_t session;
    uint16_t identifier;
    std::vector<Result> results;
    std::atomic<unsigned> requestsAfterEvent{0};
    std::atomic<unsigned> requests{0};
  };

  Load(KestrelLibrary& k, const std::vector<std::pair<uint32_t, uint16_t>>& targets) : k_(k) {
    for (const auto& target : targets) {
      for (int i = 0; i < kThreadsPerDevice; ++i) {
        workers_.push_back(std::make_unique<Worker>());
        workers_.back()->session = target.first;
        workers_.back()->identifier = target.second;
      }
    }
  }

  // Runs the threads until each made kRequestsBefore requests, does `event`, announces it and
  // runs on until each made kRequestsAfter requests after seeing the announcement.
  void runAround(const std::function<void()>& event) {
    std::vector<std::thread> threads;
    for (auto& worker : workers_) threads.emplace_back([this, w = worker.get()] { work(*w); });
    waitFor([](const Worker& w) { return w.requests.load() >= kRequestsBefore; });
    event();
    eventDone_.store(true);
    waitFor([](const Worker& w) { return w.requestsAfterEvent.load() >= kRequestsAfter; });
    stop_.store(true);
    for (auto& thread : threads) thread.join();
  }

  const std::vector<std::unique_ptr<Worker>>& workers() const { return workers_; }

 private:
  void work(Worker& w) {
    for (unsigned round = 0; !stop_.load(); ++round) {
      const bool after = eventDone_.load();
      w.results.push_back(Result{after, request(k_, w.session, w.identifier, round)});
      ++w.requests;
      if (after) ++w.requestsAfterEvent;
    }
  }

  void waitFor(const std::function<bool(const Worker&)>& reached) {
    for (const auto& worker : workers_)
      while (!reached(*worker)) std::this_thread::yield();
  }

  KestrelLibrary& k_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<bool> eventDone_{false};
  std::atomic<bool> stop_{false};
};

// Results of a worker hit by the event: successes, then only `failure` once it has struck, and
// only `failure` for every request begun after the event was announced.
void expectSuccessThenOnly(const Load::Worker& w, int32_t failure) {
  bool struck = false;
  std::size_t failures = 0;
  for (std::size_t i = 0; i < w.results.size(); ++i) {
    const Load::Result& r = w.results[i];
    if (r.afterEvent || struck) {
      EXPECT_EQ(failure, r.code) << "request " << i << " of device " << w.identifier;
    } else if (r.code != 0) {
      EXPECT_EQ(failure, r.code) << "request " << i << " of device " << w.identifier;
    }
    if (r.code == failure) {
      struck = true;
      ++failures;
    }
  }
  EXPECT_GE(failures, kRequestsAfter);
}

void expectOnlySuccess(const Load::Worker& w) {
  for (std::size_t i = 0; i < w.results.size(); ++i)
    EXPECT_EQ(0, w.results[i].code) << "request " << i << " of device " << w.identifier << " in session " << w.session;
}

class RemovalUnderLoadTest : public simwin::SimwinFixture {
 protected:
  simwin::MachineSpec machine() const override {
    simwin::MachineSpec m;
    auto root = m.rootBridge("ACPI\\PNP0A08\\0", 0);
    for (uint32_t device = 1; device <= kDevices; ++device) m.kestrel(root, device, 0);
    return m;
  }

  void SetUp() override {
    simwin::SimwinFixture::SetUp();
    library_ = std::make_unique<KestrelLibrary>();
    instances_ = simwin::kestrelDevices();
    ASSERT_EQ(kDevices, instances_.size());
  }

  void TearDown() override {
    if (library_) unload();
    simwin::SimwinFixture::TearDown();  // nothing left open
  }

  KestrelLibrary& k() { return *library_; }

  // A session with every device open.
  uint32_t sessionWithAllDevices() {
    uint32_t session = 0;
    EXPECT_EQ(0, k().openSession(&session));
    for (uint16_t identifier : kIdentifiers) EXPECT_EQ(0, k().openDeviceByDeviceIdentifier(session, identifier));
    return session;
  }

  void unload() {
    EXPECT_TRUE(library_->unload()) << "libkestrel.so is still loaded after dlclose";
    library_.reset();
    EXPECT_EQ(simwin::OpenCounts{}, simwin::openCounts()) << "unloading closes every session and device";
  }

  std::unique_ptr<KestrelLibrary> library_;
  std::vector<std::string> instances_;  // in the order of kIdentifiers
};

TEST_F(RemovalUnderLoadTest, UnpluggedDeviceFailsWithDeviceRemovedWhileTheOthersKeepWorking) {
  const uint32_t session = sessionWithAllDevices();
  std::vector<std::pair<uint32_t, uint16_t>> targets;
  for (uint16_t identifier : kIdentifiers) targets.emplace_back(session, identifier);
  Load load(k(), targets);
  const uint16_t removed = kIdentifiers[2];

  load.runAround([&] { simwin::unplug(instances_[2]); });

  for (const auto& worker : load.workers()) {
    if (worker->identifier == removed) {
      expectSuccessThenOnly(*worker, kDeviceRemoved);
    } else {
      expectOnlySuccess(*worker);
    }
  }
  EXPECT_EQ(0u, simwin::openCounts().pendingRequests);

  // The removed device stays listed and can be closed; it cannot be opened again while away.
  const std::size_t filesOpen = simwin::openCounts().files;
  k().closeDevice(session, removed);
  EXPECT_EQ(filesOpen - 1, simwin::openCounts().files);
  EXPECT_EQ(-388839, k().openDeviceByDeviceIdentifier(session, removed));
  uint16_t listed[kDevices] = {};
  uint32_t count = kDevices;
  EXPECT_EQ(0, k().getDevices(session, listed, &count));
  EXPECT_EQ(kDevices, count);
  for (std::size_t i = 0; i < kDevices; ++i) {
    if (kIdentifiers[i] == removed) continue;
    uint32_t value = 0;
    EXPECT_EQ(0, k().getAttributeU32(session, kIdentifiers[i], attribute::kVendorId, &value));
  }
  k().closeSession(session);
  EXPECT_EQ(0u, simwin::openCounts().files);
}

TEST_F(RemovalUnderLoadTest, SessionClosedUnderRunningRequestsFailsThemWithUnknownSession) {
  const uint32_t closing = sessionWithAllDevices();
  const uint32_t staying = sessionWithAllDevices();
  std::vector<std::pair<uint32_t, uint16_t>> targets;
  for (uint16_t identifier : kIdentifiers) {
    targets.emplace_back(closing, identifier);
    targets.emplace_back(staying, identifier);
  }
  Load load(k(), targets);

  load.runAround([&] { k().closeSession(closing); });

  for (const auto& worker : load.workers()) {
    if (worker->session == closing) {
      expectSuccessThenOnly(*worker, kUnknownSession);
    } else {
      expectOnlySuccess(*worker);
    }
  }
  // Only the staying session's devices are still open.
  EXPECT_EQ(kDevices, simwin::openCounts().files);
  EXPECT_EQ(0u, simwin::openCounts().pendingRequests);
}

TEST_F(RemovalUnderLoadTest, UnloadAfterTheThreadsStopClosesEveryDeviceStillOpen) {
  sessionWithAllDevices();
  const uint32_t second = sessionWithAllDevices();
  std::vector<std::pair<uint32_t, uint16_t>> targets;
  for (uint16_t identifier : kIdentifiers) targets.emplace_back(second, identifier);
  Load load(k(), targets);

  // A removed device that is still open must be closed by the unload as well.
  load.runAround([&] { simwin::unplug(instances_[0]); });

  EXPECT_EQ(2 * kDevices, simwin::openCounts().files);
  unload();
}

}  // namespace
}  // namespace kestrelReliability
