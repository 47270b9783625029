/*
 * Checks that a failure injected into a simulated Windows call comes back in the form that kind of
 * function uses, and that it neither reaches the simulated driver nor leaves handles open. The
 * tests arm a failure by function name, make the call, then look at the result and what it left
 * behind. Two further tests cover the recorder of call names and the names that injection refuses.
 */
#include "tests/simwin/machine/helpers.h"

namespace simwin {
namespace {

class Faults : public SimwinFixture {
  MachineSpec machine() const override { return test::oneDevice(); }
};

TEST_F(Faults, EachKindOfFunctionFailsItsDocumentedWay) {
  injectFailure("CreateEventA", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));

  injectFailure("SetupDiGetClassDevsA", ERROR_GEN_FAILURE);
  EXPECT_EQ(SetupDiGetClassDevsA(&test::kKestrelGuid, nullptr, nullptr, 0x12), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));

  injectFailure("RegOpenKeyExA", ERROR_ACCESS_DENIED);
  // A nonzero start value proves that the failed open itself writes null to the key.
  HKEY key = reinterpret_cast<HKEY>(1);
  // Registry functions return the error code directly, so GetLastError plays no part here.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key), ERROR_ACCESS_DENIED);
  EXPECT_EQ(key, nullptr);

  injectFailure("CM_Get_Parent", CR_FAILURE);
  DEVINST parent = 0;
  EXPECT_EQ(CM_Get_Parent(&parent, 1, 0), CR_FAILURE);

  injectFailure("_beginthreadex", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(openCounts(), countsAtStart());
}

TEST_F(Faults, SkipsTheFirstCallsThenFailsCountCalls) {
  // The last two arguments let two calls through and then fail one, so i = 0, 1 and 3 open the
  // device and i = 2 does not.
  injectFailure("CreateFileA", ERROR_ACCESS_DENIED, 2, 1);
  const std::string path = interfacePath(kestrelDevices()[0]);
  std::vector<bool> opened;
  for (int i = 0; i < 4; ++i) {
    test::Handle h(test::openDevice(path));
    opened.push_back(h.valid());
  }
  EXPECT_EQ(opened, (std::vector<bool>{true, false, false, true}));
}

TEST_F(Faults, DeviceIoControlFailsBeforeTheDriverSeesIt) {
  const std::string id = kestrelDevices()[0];
  test::Handle h(test::openDevice(interfacePath(id)));
  injectFailure("DeviceIoControl", ERROR_GEN_FAILURE);
  OVERLAPPED ov = {};
  uint8_t in[8] = {}, out[4];
  EXPECT_FALSE(DeviceIoControl(h.get(), 0x807AE010, in, 8, out, 4, nullptr, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  // The OVERLAPPED began as zeros, so this value shows that the call marked it pending before it
  // failed.
  EXPECT_EQ(ov.Internal, STATUS_PENDING);
  EXPECT_TRUE(requestLog(id).empty());
}

TEST_F(Faults, RecorderListsTheCallsInOrder) {
  startCallRecording();
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetEvent(e);
  CloseHandle(e);
  EXPECT_EQ(stopCallRecording(), (std::vector<std::string>{"CreateEventA", "SetEvent", "CloseHandle"}));
  // Stopping hands over the list, so a second stop has nothing left to return.
  EXPECT_TRUE(stopCallRecording().empty());
}

TEST_F(Faults, NamesAreChecked) {
  EXPECT_THROW(injectFailure("NoSuchFunction", 1), std::invalid_argument);
  EXPECT_THROW(injectFailure("EnterCriticalSection", 1), std::invalid_argument);
  EXPECT_FALSE(canInjectFailure("GetLastError"));
  EXPECT_TRUE(canInjectFailure("RegCloseKey"));
}

}  // namespace
}  // namespace simwin
