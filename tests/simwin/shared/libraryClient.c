/* A program in C on the library's exported functions, for the tests of fork and of a machine that
 * cannot be set up. It runs the steps named on its command line, in order, and prints one line
 * per step (C is the library's status code):
 *
 *   session          open a session: "session C"
 *   list             list its devices: "list C N"
 *   open             open device 0x0010: "open C"
 *   get              read its alias: "get C TEXT"
 *   set:TEXT         write its alias: "set C"
 *   close            close the device and the session: "close"
 *   slow             start a thread that reads the alias (a slow device keeps it pending):
 *                    "slow started", once the request has had time to reach the driver
 *   slowdone         wait for that thread: "slowdone C"
 *   wait             "waiting", then read a line from standard input
 *   fork[:S1,S2,..]  fork; the child runs the steps S1, S2, ... (each line prefixed "child: ")
 *                    and returns from main (so exit() runs every handler), the parent waits
 *                    (at most 30 s, then kills it): "fork EXIT" or "fork hung"
 *   firstfork:NS     a thread makes the process's first session while this one forks NS
 *                    nanoseconds after the thread was let go; the child only _exit()s, the
 *                    parent waits for it (at most 10 s): "firstfork EXIT" or "firstfork hung"
 *
 * It exits 0 when every step ran. */
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "kestrel.h"

enum { kAlias = 0x000A, kDevice = 0x0010 };

static uint32_t session;
static pid_t firstProcess;

/* LeakSanitizer cannot look into the threads a forked child did not keep, so in a child it takes
 * what only they reached for leaks. The parent is checked as every program is. */
__attribute__((visibility("default"), used)) int __lsan_is_turned_off(void) {
  return firstProcess != 0 && getpid() != firstProcess;
}
static const char* prefix = "";
static pthread_t slowThread;
static int32_t slowCode;

static void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printf("%s", prefix);
  vprintf(format, args);
  printf("\n");
  fflush(stdout);
  va_end(args);
}

static void* readSlowly(void* unused) {
  (void)unused;
  char value[64];
  uint64_t size = sizeof value;
  slowCode = CabledPcie_GetAttributeUTF8(session, kDevice, kAlias, value, &size);
  return NULL;
}

static atomic_int firstGo;

static void* openFirstSession(void* unused) {
  (void)unused;
  while (!atomic_load(&firstGo)) {
  }
  uint32_t first = 0;
  if (CabledPcie_OpenSession(&first) == 0) CabledPcie_CloseSession(first);
  return NULL;
}

static long long nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void sleepMs(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static int run(const char* step);

/* The child runs the comma-separated steps, then returns through main. */
static int forkAndRun(const char* steps) {
  fflush(stdout);
  const pid_t child = fork();
  if (child < 0) {
    say("fork failed");
    return 1;
  }
  if (child == 0) {
    prefix = "child: ";
    char* copy = strdup(steps);
    for (char* s = strtok(copy, ","); s != NULL; s = strtok(NULL, ",")) {
      if (run(s) != 0) exit(3);
    }
    free(copy);
    return -1; /* the child returns from main */
  }
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      say("fork %d", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      return 0;
    }
    sleepMs(10);
  }
  kill(child, SIGKILL);
  waitpid(child, NULL, 0);
  say("fork hung");
  return 0;
}

/* The child is gone within 10 s, or killed: its exit code, or -1. */
static int reapWithin10s(pid_t child) {
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    sleepMs(10);
  }
  kill(child, SIGKILL);
  waitpid(child, NULL, 0);
  return -1;
}

static int forkDuringFirstSession(long long delay) {
  pthread_t thread;
  pthread_create(&thread, NULL, openFirstSession, NULL);
  sleepMs(1); /* the thread is waiting for its start */
  atomic_store(&firstGo, 1);
  const long long until = nowNs() + delay;
  while (nowNs() < until) {
  }
  const pid_t child = fork();
  if (child == 0) _exit(0);
  const int code = child < 0 ? -2 : reapWithin10s(child);
  pthread_join(thread, NULL);
  if (code == -1) {
    say("firstfork hung");
  } else {
    say("firstfork %d", code);
  }
  return 0;
}

static int run(const char* step) {
  if (strncmp(step, "firstfork:", 10) == 0) return forkDuringFirstSession(atoll(step + 10));
  if (strcmp(step, "session") == 0) {
    say("session %d", CabledPcie_OpenSession(&session));
  } else if (strcmp(step, "list") == 0) {
    uint16_t devices[16];
    uint32_t count = 16;
    const int32_t code = CabledPcie_GetDevices(session, devices, &count);
    say("list %d %u", code, code == 0 ? count : 0u);
  } else if (strcmp(step, "open") == 0) {
    say("open %d", CabledPcie_OpenDeviceByDeviceIdentifier(session, kDevice));
  } else if (strcmp(step, "get") == 0) {
    char value[64] = "";
    uint64_t size = sizeof value;
    const int32_t code = CabledPcie_GetAttributeUTF8(session, kDevice, kAlias, value, &size);
    say("get %d %s", code, code == 0 ? value : "");
  } else if (strncmp(step, "set:", 4) == 0) {
    say("set %d", CabledPcie_SetAttributeUTF8(session, kDevice, kAlias, step + 4, strlen(step + 4) + 1));
  } else if (strcmp(step, "close") == 0) {
    CabledPcie_CloseDevice(session, kDevice);
    CabledPcie_CloseSession(session);
    say("close");
  } else if (strcmp(step, "slow") == 0) {
    pthread_create(&slowThread, NULL, readSlowly, NULL);
    sleepMs(50);
    say("slow started");
  } else if (strcmp(step, "slowdone") == 0) {
    pthread_join(slowThread, NULL);
    say("slowdone %d", slowCode);
  } else if (strcmp(step, "wait") == 0) {
    say("waiting");
    char line[64];
    if (fgets(line, sizeof line, stdin) == NULL) return 1;
  } else if (strncmp(step, "fork", 4) == 0) {
    return forkAndRun(step[4] == ':' ? step + 5 : "");
  } else {
    fprintf(stderr, "libraryClient: unknown step %s\n", step);
    return 2;
  }
  return 0;
}

int main(int argc, char** argv) {
  firstProcess = getpid();
  for (int a = 1; a < argc; ++a) {
    const int result = run(argv[a]);
    if (result < 0) return 0; /* a child that ran its steps */
    if (result > 0) return result;
  }
  return 0;
}
