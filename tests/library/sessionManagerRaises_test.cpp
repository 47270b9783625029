// The raise sites of cSessionManager that clients know by line: code, error constant, file, line.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <boost/make_shared.hpp>

#include "codegen/kestrelInterfaceDescription.h"
#include "codegen/tInterfaceProxy_KestrelInterface.h"
#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"
#include "source/devices/cDeviceIterFactory.h"
#include "source/user/cSessionManager.h"
#include "tests/support/simwinFixture.h"
#include "zyerr/Exception.h"

namespace nKestrel_19_5 {
namespace {

class SessionManagerRaisesTest : public simwin::SimwinFixture {
 protected:
  // The bridge is on bus 1, so device 2, function 3 becomes 0x0113 and device 4, function 0
  // becomes 0x0120. The test opens the second and leaves the first closed for the case that needs
  // a known but unopened device.
  simwin::MachineSpec machine() const override {
    simwin::MachineSpec m;
    auto root = m.rootBridge("ACPI\\PNP0A08\\0", 1);
    m.kestrel(root, 2, 3);  // identifier 0x0113
    m.kestrel(root, 4, 0);  // identifier 0x0120
    return m;
  }
};

struct RaiseCase {
  const char* name;
  std::function<void(cSessionManager&, uint32_t session)> call;
  int32_t code;
  const char* errorConstant;
  // The line of the raise in cSessionManager.cpp. Moving that statement up or down in its file
  // breaks the test, even when its behaviour is the same.
  int line;
};

// Builds the whole text, which is compared as one string, so key order and the absence of spaces
// count too.
std::string details(const char* errorConstant, int line) {
  return std::string("{\"error_constant\":\"") + errorConstant + "\",\"file\":\"source/user/cSessionManager.cpp\"," +
         "\"line\":" + std::to_string(line) + ",\"component\":\"kestrel\"}";
}

TEST_F(SessionManagerRaisesTest, FixedLinesNameTheirSites) {
  // A real image, so that the 4 GiB case can be refused for its size alone: 1ull << 32 is one more
  // than 32 bits can hold.
  const uint8_t image[4] = {1, 2, 3, 4};
  const RaiseCase cases[] = {
      {"get text, null size", [](cSessionManager& m, uint32_t s) { m.getAttributeUTF8(s, 0x0120, 1, nullptr, nullptr); },
       -388831, "(-388830-1)", 249},
      {"get text, driver error",
       [](cSessionManager& m, uint32_t s) {
         // Four bytes are too few for the model name, so the request gets as far as the driver and
         // the driver's own status comes back as the code.
         char value[4];
         uint64_t size = sizeof value;
         m.getAttributeUTF8(s, 0x0120, simwin::attribute::kModelName, value, &size);
       },
       simwin::driverStatus::kBufferTooSmall, "l_Status.getCode()", 273},
      {"get number, null value", [](cSessionManager& m, uint32_t s) { m.getAttributeU32(s, 0x0120, 1, nullptr); },
       -388831, "(-388830-1)", 286},
      {"set text, size 0", [](cSessionManager& m, uint32_t s) { m.setAttributeUTF8(s, 0x0120, 1, "a", 0); }, -388831,
       "(-388830-1)", 314},
      {"load, null image", [](cSessionManager& m, uint32_t s) { m.loadFirmwareImage(s, 0x0120, 1, 0, nullptr, 4); },
       -388831, "(-388830-1)", 363},
      {"load, 4 GiB", [&](cSessionManager& m, uint32_t s) { m.loadFirmwareImage(s, 0x0120, 1, 0, image, 1ull << 32); },
       -388831, "(-388830-1)", 363},
      {"unknown session", [](cSessionManager& m, uint32_t s) { m.applyFirmware(s + 1, 0, 0x0120); }, -388830,
       "(-388830-0)", 409},
      {"unknown device", [](cSessionManager& m, uint32_t s) { m.setAttributeU32(s, 0x0999, 1, 0); }, -388839,
       "(-388830-9)", 418},
      {"device not open", [](cSessionManager& m, uint32_t s) { m.applyFirmware(s, 0, 0x0113); }, -388841,
       "(-388830-11)", 423},
  };

  // The manager is used directly and not through the exports, so its exceptions arrive here before
  // being turned into return codes.
  cSessionManager manager(
      boost::make_shared<cDeviceIterFactory<tInterfaceProxy_KestrelInterface>>(kKestrelInterfaceDescription.interfaceClass));
  // The single open session, which makes s + 1 in the table an unknown handle.
  const uint32_t session = manager.openSession();
  manager.openDevice(session, 0x0120);
  // The cases share one manager, session and open device, so a raise must leave all three usable
  // for the next case.
  for (const RaiseCase& c : cases) {
    try {
      c.call(manager, session);
      ADD_FAILURE() << c.name << ": nothing raised";
    } catch (const zyerr::Exception& exception) {
      EXPECT_EQ(c.code, static_cast<const zyerr::ExceptionBase&>(exception).status().code) << c.name;
      EXPECT_EQ(details(c.errorConstant, c.line), exception.what()) << c.name;
    }
  }
}

}  // namespace
}  // namespace nKestrel_19_5
