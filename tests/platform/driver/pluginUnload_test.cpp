// A plugin that embeds the platform layer (plugin/asyncPlugin.cpp) starts an asynchronous call
// that the driver does not end, ends it (the worker outlives the end's two waits) and is
// unloaded; the worker's request ends only afterwards, when the device goes away. The worker
// holds the plugin loaded until it has left the plugin's code, and the plugin then goes: the
// host lives on, and nothing is left open. Without that reference the worker would wake in
// unmapped code.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <string>
#include <thread>

#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"
#include "tests/support/simwinFixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using Begin = uint64_t (*)(const char*, uint32_t);
using End = int32_t (*)();

constexpr int32_t kWorkerOutlived = -52007;  // WAIT_TIMEOUT, recorded by endAsyncCall

bool pluginLoaded() {
  void* probe = dlopen(KESTREL_ASYNC_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
  if (probe == nullptr) return false;
  dlclose(probe);
  return true;
}

class PluginUnloadTest : public simwin::SimwinFixture {
 protected:
  simwin::MachineSpec machine() const override {
    simwin::MachineSpec description;
    description.kestrel(description.rootBridge("ACPI\\PNP0A08\\0", 0), 2, 0);
    return description;
  }
};

TEST_F(PluginUnloadTest, AWorkerThatOutlivesItsCallKeepsThePluginUntilItHasLeftIt) {
  ASSERT_FALSE(pluginLoaded());
  void* plugin = dlopen(KESTREL_ASYNC_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  const auto begin = reinterpret_cast<Begin>(dlsym(plugin, "asyncPluginBegin"));
  const auto end = reinterpret_cast<End>(dlsym(plugin, "asyncPluginEnd"));
  ASSERT_NE(begin, nullptr);
  ASSERT_NE(end, nullptr);

  const std::string device = simwin::kestrelDevices().at(0);
  ASSERT_NE(begin(simwin::interfacePath(device).c_str(), simwin::asyncCall::kStubborn), 0u);
  // The driver refuses the stop and ignores the cancel: after both waits the worker goes on alone.
  EXPECT_EQ(kWorkerOutlived, end());
  EXPECT_EQ(1u, simwin::driver(device).pendingCount());

  dlclose(plugin);
  EXPECT_TRUE(pluginLoaded()) << "the plugin was unloaded under its worker";

  // The device goes: the worker's request ends, the worker leaves and lets the plugin go.
  simwin::unplug(device);
  const Clock::time_point start = Clock::now();
  while (pluginLoaded() && Clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(pluginLoaded()) << "the plugin stayed loaded after its worker ended";
  // The plugin's unload closed its device; the worker let go of its events and thread.
  EXPECT_EQ(simwin::OpenCounts(), simwin::openCounts());
}

}  // namespace
