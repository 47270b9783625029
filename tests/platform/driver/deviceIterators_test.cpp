// The device iterators and their factory on simwin: walking the present devices, reading their
// properties and opening the driver interface of one.
#include <gtest/gtest.h>

#include <functional>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "codegen/kestrelInterfaceDescription.h"
#include "codegen/tInterfaceProxy_KestrelInterface.h"
#include "source/devices/cDeviceIterFactory.h"
#include "tests/platform/driver/driverTestSupport.h"
#include "zyerr/Exception.h"

namespace driverTest {
namespace {

using nKestrel_19_5::cDeviceIterFactory;
using nKestrel_19_5::iDeviceIterFactory;
using nKestrel_19_5::iInterfaceDeviceIterator;
using nKestrel_19_5::iInterfaceProxy_KestrelInterface;
using nKestrel_19_5::tInterfaceProxy_KestrelInterface;
using nKestrel_19_5::nZYVELA000::iInterfaceProxy;
using nKestrel_19_5::nZYVELA000::tDeviceInterfaceProxy;

// Walks simulated machines with iterators from one factory and checks their position, their
// property reads, the proxies they open and the codes they raise. A test lays out its machine
// first and then calls createIterator, because construction already makes the first enumeration
// step. Failures are injected into the Windows calls underneath, and codeOf turns the resulting
// zyerr::Exception into a number to compare. Iterators and proxies are locals of the tests and the
// factory is a fixture member, so they are gone when the MachineTest destructor checks that
// nothing is left open.
class IteratorTest : public MachineTest {
 protected:
  // Three kestrel devices on bus 0 at devices 2, 3 and 4.
  void threeDevices() {
    simwin::MachineSpec machine;
    auto root = machine.rootBridge("ACPI\\PNP0A08\\0", 0);
    for (uint32_t device = 2; device <= 4; ++device) {
      // The label is ten times the device number (20, 30 and 40), so a value read back tells which
      // device it came from.
      machine.kestrel(root, device, 0).value("DeviceProperties", "label", simwin::RegValue::dword(device * 10));
    }
    simwin::setMachine(machine);
  }

  static uint32_t busProperty(iInterfaceDeviceIterator& iterator, const char* name) {
    // Starts from a value that no device laid out here has as its number, so a read that stores
    // nothing cannot pass for 2, 3 or 4.
    uint32_t value = 0xFFFFFFFFu;
    tStatus status;
    iterator.getBusProperty(name, &value, sizeof value, nullptr, status);
    EXPECT_EQ(status.getCode(), 0) << name;
    return value;
  }

  static std::string slotPath(iInterfaceDeviceIterator& iterator) {
    char text[64] = {};
    uint64_t required = 0;
    tStatus status;
    iterator.getBusProperty("pciSlotPath", text, sizeof text, &required, status);
    EXPECT_EQ(status.getCode(), 0);
    return text;
  }

  // Gives 0 when the action returns normally and the status code when it raises. Only
  // zyerr::Exception is caught; another exception type passes through and fails the test.
  static int32_t codeOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const zyerr::Exception& e) {
      return e.status().code;
    }
    return 0;
  }

  // Made anew for each test, from the interface class in the generated description; the template
  // argument is the proxy type that openInterface is expected to hand out.
  const boost::shared_ptr<iDeviceIterFactory> factory =
      boost::make_shared<cDeviceIterFactory<tInterfaceProxy_KestrelInterface>>(
          nKestrel_19_5::kKestrelInterfaceDescription.interfaceClass);
};

// A machine without devices is not a failure: the factory still returns an iterator, and that
// iterator is at its end from the start.
TEST_F(IteratorTest, IsDoneAtOnceWithNoDevice) {
  simwin::setEmptyMachine();
  const boost::shared_ptr<iInterfaceDeviceIterator> iterator = factory->createIterator();
  ASSERT_TRUE(iterator);
  EXPECT_TRUE(iterator->isDone());
}

TEST_F(IteratorTest, WalksThreeDevicesInThreeSteps) {
  threeDevices();
  const boost::shared_ptr<iInterfaceDeviceIterator> iterator = factory->createIterator();
  for (uint32_t device = 2; device <= 4; ++device) {
    ASSERT_FALSE(iterator->isDone());
    EXPECT_EQ(busProperty(*iterator, "pciDeviceNumber"), device);
    uint32_t label = 0;
    tStatus status;
    iterator->getDeviceProperty("label", &label, sizeof label, nullptr, status);
    EXPECT_EQ(label, device * 10);
    // The cast brings both pointers to the same base type, so the comparison shows that next()
    // returns this very iterator and not a copy.
    EXPECT_EQ(&iterator->next(), static_cast<nKestrel_19_5::iDeviceIterator*>(iterator.get()));
  }
  EXPECT_TRUE(iterator->isDone());
  // A step past the end must neither raise nor restart the walk.
  iterator->next();
  EXPECT_TRUE(iterator->isDone());
}

TEST_F(IteratorTest, ReadsTheSlotPathOfTheCurrentDeviceAfterNext) {
  threeDevices();
  const boost::shared_ptr<iInterfaceDeviceIterator> walked = factory->createIterator();
  const std::string first = slotPath(*walked);
  walked->next();
  const std::string second = slotPath(*walked);

  // The second iterator steps without reading the first device's path. Equal results therefore
  // show that the earlier read on the walked iterator left nothing behind that colours the next
  // one.
  const boost::shared_ptr<iInterfaceDeviceIterator> fresh = factory->createIterator();
  fresh->next();
  EXPECT_EQ(second, slotPath(*fresh));
  EXPECT_NE(second, first);
  // Without this check an empty first path would also satisfy the inequality above.
  EXPECT_FALSE(first.empty());
}

TEST_F(IteratorTest, TwoIteratorsWalkIndependently) {
  threeDevices();
  const boost::shared_ptr<iInterfaceDeviceIterator> a = factory->createIterator();
  const boost::shared_ptr<iInterfaceDeviceIterator> b = factory->createIterator();
  // Two steps take a from device 2 to device 4 while b stays on 2. The later step of b to 3 must
  // in turn leave a on 4, so the position cannot be shared through the factory.
  a->next();
  a->next();
  EXPECT_EQ(busProperty(*a, "pciDeviceNumber"), 4u);
  EXPECT_EQ(busProperty(*b, "pciDeviceNumber"), 2u);
  b->next();
  EXPECT_EQ(busProperty(*a, "pciDeviceNumber"), 4u);
  EXPECT_EQ(busProperty(*b, "pciDeviceNumber"), 3u);
}

TEST_F(IteratorTest, OpensTheDriverInterfaceOfTheCurrentDevice) {
  threeDevices();
  // Declared outside the block so that the proxy outlives the iterator that opened it; the request
  // below then proves that it needs nothing from the iterator.
  boost::shared_ptr<iInterfaceProxy> proxy;
  {
    const boost::shared_ptr<iInterfaceDeviceIterator> iterator = factory->createIterator();
    iterator->next();
    iterator->openInterface(proxy);
  }
  EXPECT_EQ(simwin::openCounts().deviceInfoSets, 0u) << "the iterator is gone";
  const boost::shared_ptr<iInterfaceProxy_KestrelInterface> device =
      boost::dynamic_pointer_cast<iInterfaceProxy_KestrelInterface>(proxy);
  ASSERT_TRUE(device);
  EXPECT_TRUE(boost::dynamic_pointer_cast<tDeviceInterfaceProxy>(proxy)->isOpen());

  uint32_t value = 0;
  uint32_t size = sizeof value;
  tStatus status;
  device->getAttribute(simwin::attribute::kVendorId, &value, &size, status);
  EXPECT_EQ(status.getCode(), 0);
  EXPECT_EQ(value, 0x1E7Au);
  // Index 1 is device 3, reached by the single next(). One logged request is the getAttribute
  // above, so opening the interface sent none of its own.
  EXPECT_EQ(simwin::requestLog(simwin::kestrelDevices()[1]).size(), 1u) << "the second device was opened";
}

TEST_F(IteratorTest, FailedOpenLeavesTheOutArgumentAloneAndASuccessfulOneReplacesIt) {
  threeDevices();
  const boost::shared_ptr<iInterfaceDeviceIterator> iterator = factory->createIterator();
  boost::shared_ptr<iInterfaceProxy> proxy;
  iterator->openInterface(proxy);
  // A second reference to the first proxy, kept to compare identity after the failed open.
  boost::shared_ptr<iInterfaceProxy> first = proxy;
  ASSERT_TRUE(first);

  iterator->next();
  simwin::injectFailure("CreateFileA", ERROR_ACCESS_DENIED);
  EXPECT_EQ(codeOf([&] { iterator->openInterface(proxy); }), -52009);
  EXPECT_EQ(proxy, first);
  // The one open file belongs to the first proxy, so the refused open left no handle behind.
  EXPECT_EQ(simwin::openCounts().files, 1u);
  EXPECT_FALSE(iterator->isDone()) << "the iterator keeps its position";
  EXPECT_EQ(busProperty(*iterator, "pciDeviceNumber"), 3u);

  // The weak pointer watches the first proxy without owning it. Once first is reset, proxy is the
  // only owner left, and replacing it must destroy the old object and close its file, which keeps
  // the count at 1.
  const boost::weak_ptr<iInterfaceProxy> released = first;
  first.reset();
  iterator->openInterface(proxy);
  EXPECT_TRUE(released.expired()) << "the old proxy is released";
  EXPECT_TRUE(proxy);
  EXPECT_EQ(simwin::openCounts().files, 1u);
}

TEST_F(IteratorTest, FailedDevicePathSkipsTheOpen) {
  threeDevices();
  const boost::shared_ptr<iInterfaceDeviceIterator> iterator = factory->createIterator();
  boost::shared_ptr<iInterfaceProxy> proxy;
  // Injected after createIterator, so that the failure meets openInterface and not the
  // construction; the recording starts here for the same reason.
  simwin::injectFailure("SetupDiGetDeviceInterfaceDetailA", ERROR_NOT_ENOUGH_MEMORY, 4);
  simwin::startCallRecording();
  EXPECT_LT(codeOf([&] { iterator->openInterface(proxy); }), 0);
  EXPECT_EQ(countOf(simwin::stopCallRecording(), "CreateFileA"), 0u);
  EXPECT_FALSE(proxy);
}

TEST_F(IteratorTest, CreateIteratorRaisesWhenTheDeviceSetCannotBeMade) {
  threeDevices();
  simwin::injectFailure("SetupDiGetClassDevsA", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(codeOf([&] { factory->createIterator(); }), -52000);
  EXPECT_EQ(simwin::openCounts().deviceInfoSets, 0u);
}

// One enumeration failure and its expected outcome. Steps count from 0 at construction, so
// failingStep 2 is met by the second next(): DeniedAtThird passes creation and one next(), and
// then expects -52009.
struct StepCase {
  const char* name;
  DWORD error;
  unsigned failingStep;  // 0: the step the iterator's construction makes
  int32_t code;          // what createIterator or that next() raises; 0 for none
};

class IteratorStep : public IteratorTest, public testing::WithParamInterface<StepCase> {};

// A failed enumeration step other than the end of the list is raised where it happens and
// leaves the iterator done; the end of the list just ends the walk.
TEST_P(IteratorStep, RaisesAFailedStepButNotTheEndOfTheList) {
  threeDevices();
  const StepCase& step = GetParam();
  // Must come before createIterator, because step 0 is made in there. The last argument is the
  // number of enumeration calls that succeed first.
  simwin::injectFailure("SetupDiEnumDeviceInterfaces", step.error, 1, step.failingStep);
  boost::shared_ptr<iInterfaceDeviceIterator> iterator;
  // When createIterator raises, the assignment in the lambda never happens and iterator stays
  // null, which is checked below.
  const int32_t created = codeOf([&] { iterator = factory->createIterator(); });
  if (step.failingStep == 0) {
    EXPECT_EQ(created, step.code);
    if (step.code != 0) {
      EXPECT_FALSE(iterator);
      EXPECT_EQ(simwin::openCounts().deviceInfoSets, 0u);
      return;
    }
  }
  ASSERT_TRUE(iterator);
  // Starts at 1 because creation has used up step 0. With failingStep 2 this makes one good
  // next(); with 0 or 1 it makes none.
  for (unsigned n = 1; n < step.failingStep; ++n) {
    ASSERT_FALSE(iterator->isDone());
    EXPECT_EQ(codeOf([&] { iterator->next(); }), 0);
  }
  if (step.failingStep > 0) {
    ASSERT_FALSE(iterator->isDone());
    EXPECT_EQ(codeOf([&] { iterator->next(); }), step.code);
  }
  // Reached after a raised step as well as after a quiet end of the list, although the machine
  // still has further devices.
  EXPECT_TRUE(iterator->isDone());
}

// gtest needs the generated names to be unique and made of letters, digits and underscores, which
// limits what the name field may hold.
INSTANTIATE_TEST_SUITE_P(
    Steps, IteratorStep,
    testing::Values(StepCase{"EndOfListAtCreation", ERROR_NO_MORE_ITEMS, 0, 0},
                    StepCase{"EndOfListAtSecond", ERROR_NO_MORE_ITEMS, 1, 0},
                    StepCase{"NoMemoryAtCreation", ERROR_NOT_ENOUGH_MEMORY, 0, -52000},
                    StepCase{"NoMemoryAtSecond", ERROR_NOT_ENOUGH_MEMORY, 1, -52000},
                    StepCase{"DeniedAtThird", ERROR_ACCESS_DENIED, 2, -52009}),
    [](const testing::TestParamInfo<StepCase>& info) { return info.param.name; });

// Catches the exception itself instead of using codeOf, because the text of what() is needed: it
// must name the iterator's source file and the quoted component.
TEST_F(IteratorTest, FailedStepNamesTheIteratorAsItsOrigin) {
  threeDevices();
  const boost::shared_ptr<iInterfaceDeviceIterator> iterator = factory->createIterator();
  simwin::injectFailure("SetupDiEnumDeviceInterfaces", ERROR_NOT_ENOUGH_MEMORY);
  try {
    iterator->next();
    FAIL() << "the failed step was not raised";
  } catch (const zyerr::Exception& e) {
    EXPECT_EQ(e.status().code, -52000);
    const std::string details = e.what();
    EXPECT_NE(details.find("cVelaDeviceIterPassthrough.h"), std::string::npos) << details;
    EXPECT_NE(details.find("\"kestrel\""), std::string::npos) << details;
  }
  EXPECT_TRUE(iterator->isDone());
}

}  // namespace
}  // namespace driverTest
