// Requests the simulated driver holds, one at a time: a cancel names one request by its
// OVERLAPPED, calls whose stop is refused or that ignore cancellation, and the byte queue that
// ReadFile and WriteFile reach (reads wait for bytes, writes for room).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/simwin/driver/driverRequests.h"

namespace {

using namespace driverTest;
using simwin::detail::IoMajor;
namespace asyncCall = simwin::asyncCall;
constexpr uint32_t kCapacity = simwin::byteQueue::kCapacity;

class DriverPending : public NothingLeftOpen {};

// The memory one started request refers to. The driver gets addresses of these members and the
// request outlives start(), so a Call has to stay in place until its completion has run.
struct Call {
  Event event;
  // The driver writes the request's handle here, and stop() takes it from here. It begins as 0 so
  // that a value other than 0 proves the write.
  uint64_t word = 0;
  Completion completion;
  OVERLAPPED overlapped = {};  // only its address counts: it names the request
};

// Starts a request that stays pending. value32 picks how it behaves later, for example
// asyncCall::kStopRefused, and file is the opener that cancel and cleanup go by. ASSERT_NE needs a
// function that returns void, and when it fails it leaves start() only, not the test that called
// it.
void start(KestrelDriver& driver, Call& call, uint32_t value32 = 0, uint64_t file = 1) {
  // request and io end with this function while the driver still holds the request, so whatever is
  // needed later must be taken from them during dispatch.
  const zyvelaAsyncStartRequest request{addressOf(&call.word), addressOf(call.event.handle), value32, 1, 2, 0};
  IoRequest io;
  io.code = ZYVELA_IOCTL_ASYNC_START;
  io.input = &request;
  io.inputSize = sizeof request;
  io.file = file;
  io.overlapped = &call.overlapped;
  driver.dispatch(io, recordInto(call.completion));
  ASSERT_NE(call.word, 0u);
}

TEST_F(DriverPending, ACancelWithAnOverlappedFinishesOnlyThatRequest) {
  KestrelDriver driver(identityAt(0, 0, 0));
  Call a, b;
  start(driver, a);
  start(driver, b);
  OVERLAPPED unknown = {};
  // The return value is the number of requests found; an address no request was started with finds
  // none.
  EXPECT_EQ(driver.cancel(1, &unknown), 0u);
  EXPECT_EQ(driver.cancel(2, &b.overlapped), 0u) << "the OVERLAPPED of another file";
  EXPECT_EQ(driver.cancel(1, &b.overlapped), 1u);
  EXPECT_EQ(b.completion.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  // The request started first is left alone, so the cancel went by the address and not by age.
  EXPECT_EQ(a.completion.calls, 0);
  EXPECT_EQ(driver.pendingCount(), 1u);
  // A stop ends the request with error 0, where a cancel ends it with ERROR_OPERATION_ABORTED.
  EXPECT_EQ(stop(driver, a.word).error, 0u);
  EXPECT_EQ(a.completion.error, 0u);
}

TEST_F(DriverPending, ACallWhoseStopIsRefusedEndsByCancelOrCleanup) {
  KestrelDriver driver(identityAt(0, 0, 0));
  Call refused, stubborn;
  start(driver, refused, asyncCall::kStopRefused);
  start(driver, stubborn, asyncCall::kStubborn);
  // A refused stop fails the stop request itself and leaves its target pending, so both still
  // count below.
  EXPECT_EQ(stop(driver, refused.word).error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(stop(driver, stubborn.word).error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(driver.pendingCount(), 2u);

  // A cancel finds both; only the one that lets go of it finishes.
  EXPECT_EQ(driver.cancel(1, nullptr), 2u);
  EXPECT_EQ(refused.completion.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(stubborn.completion.calls, 0);
  // The count is of requests found, not of those finished: the stubborn one is counted again and
  // still does not complete.
  EXPECT_EQ(driver.cancel(1, &stubborn.overlapped), 1u);
  EXPECT_EQ(stubborn.completion.calls, 0);

  driver.cleanup(2);
  EXPECT_EQ(stubborn.completion.calls, 0) << "another file's cleanup";
  // Cleanup of the request's own file ends even a request that ignores cancels, exactly once and
  // with the same error a cancel gives.
  driver.cleanup(1);
  EXPECT_EQ(stubborn.completion.calls, 1);
  EXPECT_EQ(stubborn.completion.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(driver.pendingCount(), 0u);
}

// One read or write with the memory it uses. A transfer may wait in the driver after read() or
// write() returns, so its buffer must not be resized and the object must not move until it
// completes.
struct Transfer {
  std::vector<unsigned char> buffer;
  Completion completion;
  OVERLAPPED overlapped = {};
};

// Reads and writes are off unless the identity asks for them, so the queue tests start from this
// one.
simwin::detail::DriverIdentity withReadWrite() {
  simwin::detail::DriverIdentity identity = identityAt(0, 0, 0);
  identity.readWrite = true;
  return identity;
}

// The buffer is sized before its address is taken and filled with 0xCC, which makes bytes the
// driver did not write easy to tell. completion.calls stays 0 while the read waits.
void read(KestrelDriver& driver, Transfer& t, std::size_t size, uint64_t file = 1) {
  t.buffer.assign(size, 0xCC);
  IoRequest io;
  io.major = IoMajor::read;
  io.output = t.buffer.data();
  io.outputSize = static_cast<DWORD>(size);
  io.file = file;
  io.overlapped = &t.overlapped;
  driver.dispatch(io, recordInto(t.completion));
}

// The text is copied into the Transfer first: callers pass temporaries, and a write that waits for
// room needs its bytes after this function has returned.
void write(KestrelDriver& driver, Transfer& t, const std::string& bytes, uint64_t file = 1) {
  t.buffer.assign(bytes.begin(), bytes.end());
  IoRequest io;
  io.major = IoMajor::write;
  io.input = t.buffer.data();
  io.inputSize = static_cast<DWORD>(bytes.size());
  io.file = file;
  io.overlapped = &t.overlapped;
  driver.dispatch(io, recordInto(t.completion));
}

// Takes only the bytes the completion reported. A read of 8 that got 3 gives "rld", without the
// 0xCC filling behind it.
std::string textOf(const Transfer& t) {
  return std::string(t.buffer.begin(), t.buffer.begin() + static_cast<std::ptrdiff_t>(t.completion.bytes));
}

TEST_F(DriverPending, WithoutReadWriteTheDriverRefusesBoth) {
  KestrelDriver driver(identityAt(0, 0, 0));
  Transfer r, w;
  read(driver, r, 4);
  write(driver, w, "abcd");
  EXPECT_EQ(r.completion.error, static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  EXPECT_EQ(w.completion.error, static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  EXPECT_EQ(r.buffer[0], 0xCC);
}

TEST_F(DriverPending, BytesComeOutInTheOrderTheyWentIn) {
  KestrelDriver driver(withReadWrite());
  Transfer w1, w2, r1, r2, empty;
  write(driver, w1, "hello ");
  write(driver, w2, "world");
  EXPECT_EQ(w1.completion.bytes, 6u);
  EXPECT_EQ(w2.completion.bytes, 5u);
  // The queue holds 11 bytes and keeps no borders between writes: this read takes all 6 of the
  // first and 2 of the second.
  read(driver, r1, 8);
  EXPECT_EQ(r1.completion.error, 0u);
  EXPECT_EQ(textOf(r1), "hello wo");
  EXPECT_EQ(r1.buffer[7], 'o');
  // Three bytes are left for a read of 8. It finishes short at once and does not wait for the
  // other five.
  read(driver, r2, 8);
  EXPECT_EQ(textOf(r2), "rld");
  EXPECT_EQ(r2.buffer[3], 0xCC) << "nothing written past the bytes read";
  // The queue is empty by now, so a read of one byte or more would wait here.
  read(driver, empty, 0);
  EXPECT_EQ(empty.completion.calls, 1) << "a read of 0 bytes finishes at once";
  EXPECT_EQ(empty.completion.bytes, 0u);
}

TEST_F(DriverPending, AReadOfAnEmptyQueueWaitsForTheNextWrite) {
  KestrelDriver driver(withReadWrite());
  Transfer first, second, w;
  read(driver, first, 4);
  read(driver, second, 4);
  EXPECT_EQ(first.completion.calls, 0);
  EXPECT_EQ(driver.pendingCount(), 2u);
  // Waiting reads are served in the order they came: of the 6 bytes the first takes its 4, and the
  // second finishes with the 2 that remain.
  write(driver, w, "abcdef");
  EXPECT_EQ(w.completion.bytes, 6u);
  EXPECT_EQ(textOf(first), "abcd");
  EXPECT_EQ(textOf(second), "ef");
  EXPECT_EQ(driver.pendingCount(), 0u);
}

TEST_F(DriverPending, AWriteIntoAFullQueueWaitsForRoom) {
  KestrelDriver driver(withReadWrite());
  Transfer fill, blocked, r, rest;
  // Offers kCapacity + 2 bytes, of which the last two y are not taken. The write still completes
  // at once with the shorter count.
  write(driver, fill, std::string(kCapacity - 2, 'x') + "yyyy");
  EXPECT_EQ(fill.completion.bytes, kCapacity) << "a write takes what there is room for";
  write(driver, blocked, "zz");
  EXPECT_EQ(blocked.completion.calls, 0);
  // Makes room for 3 bytes. The waiting "zz" takes 2 of them, so the queue then holds kCapacity -
  // 1 bytes, which is what the last read gets.
  read(driver, r, 3);
  EXPECT_EQ(textOf(r), "xxx");
  EXPECT_EQ(blocked.completion.bytes, 2u) << "the room made lets the waiting write in";
  read(driver, rest, kCapacity);
  EXPECT_EQ(rest.completion.bytes, kCapacity - 1);
  // What is left is kCapacity - 5 times x, then "yy" and "zz". Index kCapacity - 6 is therefore
  // the last x, and the five bytes from there show that the late write was put behind the older
  // bytes.
  EXPECT_EQ(textOf(rest).substr(kCapacity - 6), "xyyzz");
}

TEST_F(DriverPending, WaitingTransfersEndByCancelCleanupOrRemoval) {
  KestrelDriver driver(withReadWrite());
  Transfer a, b, c;
  read(driver, a, 4, 1);
  read(driver, b, 4, 1);
  read(driver, c, 4, 2);
  EXPECT_EQ(driver.cancel(1, &b.overlapped), 1u);
  EXPECT_EQ(b.completion.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(a.completion.calls, 0);
  // b is finished already and c belongs to file 2, so this cleanup ends a alone.
  driver.cleanup(1);
  EXPECT_EQ(a.completion.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  // Removal reaches the requests of whatever file and gives its own error. Had the cleanup of file
  // 1 touched c, c would show ERROR_OPERATION_ABORTED instead.
  driver.removeAll();
  EXPECT_EQ(c.completion.error, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
  EXPECT_EQ(driver.pendingCount(), 0u);
}

TEST_F(DriverPending, ReadWriteComesFromTheDescriptionAndIsWrittenBack) {
  simwin::setMachine(simwin::parseMachineJson(R"({"devices": [{"type": "rootBridge",
      "instanceId": "ACPI\\PNP0A08\\0", "bus": 0, "children": [
      {"type": "kestrel", "device": 1, "function": 0, "readWrite": true},
      {"type": "kestrel", "device": 2, "function": 0}]}]})"));
  std::vector<bool> takes;
  // The description goes from text to machine, back to text and is parsed again, so a member lost
  // in writing shows up as false. The loop binds to a member of a temporary, which keeps the whole
  // parsed description alive until the loop ends.
  for (const simwin::NodeSpec& n : simwin::parseMachineJson(simwin::formatMachineJson(simwin::snapshotMachine())).nodes) {
    if (n.kind == simwin::NodeKind::kestrel) takes.push_back(n.readWrite);
  }
  // The second device leaves the member out and must come back as false.
  EXPECT_EQ(takes, (std::vector<bool>{true, false}));
  // The member belongs to kestrel nodes; on a plain device it is refused, not ignored.
  EXPECT_THROW(simwin::parseMachineJson(R"({"devices": [{"type": "device", "instanceId": "ACPI\\X\\0",
      "readWrite": true}]})"),
               simwin::MachineFileError);
  // The machine set above would otherwise stay in force for tests that run later in the same
  // process.
  simwin::setEmptyMachine();
}

}  // namespace
