#include <atomic>

#include "tests/simwin/machine/helpers.h"

namespace simwin {
namespace {

class Sync : public SimwinFixture {};

TEST_F(Sync, ManualAndAutoResetEvents) {
  // The second argument selects manual reset and the third the starting state: this event starts
  // unset, and the automatic one below starts set.
  test::Handle manual(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  test::Handle automatic(CreateEventA(nullptr, FALSE, TRUE, nullptr));
  ASSERT_TRUE(manual.valid() && automatic.valid());
  EXPECT_EQ(openCounts().events, 2u);
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(manual.get()));
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual.get(), INFINITE), WAIT_OBJECT_0);  // stays set
  EXPECT_TRUE(ResetEvent(manual.get()));
  EXPECT_EQ(WaitForSingleObject(manual.get(), 10), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic.get(), 0), WAIT_TIMEOUT);  // consumed
}

TEST_F(Sync, ClosedHandlesAreInvalidAndValuesComeBack) {
  HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(h));
  for (HANDLE bad : {HANDLE(nullptr), INVALID_HANDLE_VALUE, HANDLE(uintptr_t(0x7777))}) {
    EXPECT_FALSE(CloseHandle(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  // This comes last because the new event takes over the old handle value. From here on h would
  // name a live event, and the checks for a closed handle would no longer hold.
  test::Handle again(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  EXPECT_EQ(again.get(), h);  // reused at once, as Windows does
}

TEST_F(Sync, LastErrorIsPerThread) {
  SetLastError(1234);
  std::thread([] {
    // A new thread starts with 0 and does not inherit the 1234 of the thread that created it.
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(99);
  }).join();
  EXPECT_EQ(GetLastError(), 1234u);
}

unsigned __stdcall returnSeven(void*) { return 7; }
// The event arrives as the thread argument and has to stay open until the wait is over. The fixed
// exit code 3 shows that the thread ran to its end.
unsigned __stdcall waitForEvent(void* event) {
  WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  return 3;
}

TEST_F(Sync, ThreadsAreWaitableAndKeepTheirExitCode) {
  test::Handle t(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, returnSeven, nullptr, 0, nullptr)));
  ASSERT_TRUE(t.valid());
  EXPECT_EQ(WaitForSingleObject(t.get(), INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t.get(), &code));
  EXPECT_EQ(code, 7u);

  test::Handle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  test::Handle running(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, waitForEvent, go.get(), 0, nullptr)));
  EXPECT_TRUE(GetExitCodeThread(running.get(), &code));
  // The thread cannot end before go is set, so this check and the next two do not depend on
  // timing.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(running.get(), 0), WAIT_TIMEOUT);
  // The first thread has ended but its handle t is still open, so it counts along with the running
  // one.
  EXPECT_EQ(openCounts().threads, 2u);
  SetEvent(go.get());
  EXPECT_EQ(WaitForSingleObject(running.get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(running.get(), &code));
  EXPECT_EQ(code, 3u);
}

TEST_F(Sync, ThreadObjectLivesUntilHandleClosedAndThreadEnded) {
  test::Handle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  HANDLE t = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, waitForEvent, go.get(), 0, nullptr));
  ASSERT_TRUE(CloseHandle(t));
  EXPECT_EQ(openCounts().threads, 1u);  // still running
  // No handle is left to wait on, so the loop polls until the thread has ended and its object is
  // gone. The event outlives the thread for the same reason.
  SetEvent(go.get());
  while (openCounts().threads != 0) std::this_thread::yield();
}

// The counter is a plain long, so the critical section alone keeps concurrent increments from
// being lost.
struct Shared {
  CRITICAL_SECTION cs;
  long counter = 0;
};

unsigned __stdcall addMany(void* p) {
  auto* s = static_cast<Shared*>(p);
  for (int i = 0; i < 10000; ++i) {
    EnterCriticalSection(&s->cs);
    EnterCriticalSection(&s->cs);  // recursive for the owner
    ++s->counter;
    // The first leave only undoes the inner enter; other threads get in after the second.
    LeaveCriticalSection(&s->cs);
    LeaveCriticalSection(&s->cs);
  }
  return 0;
}

TEST_F(Sync, CriticalSectionsAreRecursiveAndExclusive) {
  for (DWORD spinCount : {0u, 4000u}) {  // waiting at once, and spinning first
    SCOPED_TRACE(spinCount);
    Shared s;
    ASSERT_TRUE(InitializeCriticalSectionEx(&s.cs, spinCount, 0));
    EXPECT_EQ(openCounts().criticalSections, 1u);
    test::Handle a(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, addMany, &s, 0, nullptr)));
    test::Handle b(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, addMany, &s, 0, nullptr)));
    test::Handle c(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, addMany, &s, 0, nullptr)));
    // The threads use s on this stack frame, so all three must have ended before the section is
    // deleted and s goes out of scope.
    WaitForSingleObject(a.get(), INFINITE);
    WaitForSingleObject(b.get(), INFINITE);
    WaitForSingleObject(c.get(), INFINITE);
    // Three threads add 10000 each; a section that let two in together could lose increments and
    // end below 30000.
    EXPECT_EQ(s.counter, 30000);
    DeleteCriticalSection(&s.cs);
  }
  Shared s;
  InitializeCriticalSection(&s.cs);
  DeleteCriticalSection(&s.cs);
}

TEST_F(Sync, InitializeCriticalSectionExReportsAnInjectedFailure) {
  CRITICAL_SECTION cs;
  injectFailure("InitializeCriticalSectionEx", ERROR_NOT_ENOUGH_MEMORY);
  // Clearing the last error first proves that the code read below was set by the failing call. The
  // section was never created, so it is not counted and must not be deleted.
  SetLastError(0);
  EXPECT_FALSE(InitializeCriticalSectionEx(&cs, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(openCounts().criticalSections, 0u);
}

TEST_F(Sync, MisusedCriticalSectionsStopTheProcessLoudly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CRITICAL_SECTION cs = {};
  EXPECT_DEATH(EnterCriticalSection(&cs), "misuse of EnterCriticalSection");
  CRITICAL_SECTION unowned;
  InitializeCriticalSection(&unowned);
  EXPECT_DEATH(LeaveCriticalSection(&unowned), "misuse of LeaveCriticalSection");
  DeleteCriticalSection(&unowned);
  EXPECT_DEATH(EnterCriticalSection(&unowned), "misuse of EnterCriticalSection");  // deleted
}

}  // namespace
}  // namespace simwin
