// The end-to-end scenario's platform on simwin: the machine scripts/wine-e2e installs under Wine
// (three root-enumerated devices with the same instance IDs and locations, in the same order,
// each with its driver's defaults), libkestrel.so loaded afresh with dlopen, and what is open
// counted by simwin.
#include <memory>
#include <stdexcept>
#include <string>

#include "simwin/machine.h"
#include "tests/library/support/kestrelLibrary.h"
#include "tests/wine/e2e/kestrelApi.h"

namespace e2e {
namespace {

struct Installed {
  const char* instanceId;  // what Wine's DICD_GENERATE_ID gives the installer's devices
  uint32_t bus, device, function;
};
constexpr Installed kInstalled[] = {
    {"ROOT\\KESTRELTEST\\0000", 3, 0, 0},
    {"ROOT\\KESTRELTEST\\0001", 1, 0, 1},
    {"ROOT\\KESTRELTEST\\0002", 7, 2, 3},
};

std::unique_ptr<kestrelTest::KestrelLibrary> library;
std::string loadError;

}  // namespace

// A fresh machine per test, so every test starts from the driver's defaults as under Wine.
void prepareMachine() {
  simwin::clearInjectedFailures();
  simwin::MachineSpec machine;
  for (const Installed& d : kInstalled) machine.kestrelOffBus(d.instanceId, d.bus, d.device, d.function);
  simwin::setMachine(machine);
}

bool loadKestrel(KestrelApi& api, const char*& error) {
  try {
    library = std::make_unique<kestrelTest::KestrelLibrary>();
  } catch (const std::exception& e) {
    loadError = e.what();
    error = loadError.c_str();
    return false;
  }
  api.openSession = library->openSession;
  api.closeSession = library->closeSession;
  api.getDevices = library->getDevices;
  api.openDeviceByPciLocation = library->openDeviceByPciLocation;
  api.openDeviceByDeviceIdentifier = library->openDeviceByDeviceIdentifier;
  api.closeDevice = library->closeDevice;
  api.loadFirmwareImage = library->loadFirmwareImage;
  api.applyFirmware = library->applyFirmware;
  api.getAttributeUTF8 = library->getAttributeUTF8;
  api.getAttributeU32 = library->getAttributeU32;
  api.setAttributeUTF8 = library->setAttributeUTF8;
  api.setAttributeU32 = library->setAttributeU32;
  return true;
}

bool unloadKestrel() {
  const bool gone = library ? library->unload() : !kestrelTest::KestrelLibrary::isLoaded();
  library.reset();
  return gone;
}

long openHandleCount() { return static_cast<long>(simwin::openCounts().total()); }

// simwin holds nothing for the process itself: with the library gone, everything is closed.
std::string leftOpen() {
  const simwin::OpenCounts counts = simwin::openCounts();
  return counts == simwin::OpenCounts{} ? std::string() : counts.toString();
}

}  // namespace e2e
