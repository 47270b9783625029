/* A program of the Microsoft ABI (clang-cl, lld-link) that links kestrel.lib and kernel32 only,
 * with no C runtime: it lists the session's devices with their serial numbers, one a line,
 * "device 0x0101: serial number KS...". Exit code 0 when the listing worked. */
#include "kestrel.h"

/* kernel32, declared here as Windows documents it (no SDK headers on this side). */
typedef void* HANDLE;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void* data, unsigned long size, unsigned long* written,
                                              void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);
#define STD_OUTPUT_HANDLE ((unsigned long)-11)

#define SERIAL_NUMBER 1u

/* Text gathers here until endLine writes it out. `used` is the length, and no terminating zero is
   kept. */
static char line[256];
static unsigned used;

/* Text past the 256th byte is dropped, and so is the newline if the line is already full. */
static void put(const char* text) {
  while (*text && used < sizeof line) line[used++] = *text++;
}
static void putHex16(unsigned value) {
  static const char digits[] = "0123456789abcdef";
  char text[7] = {'0', 'x', digits[(value >> 12) & 15], digits[(value >> 8) & 15], digits[(value >> 4) & 15],
                  digits[value & 15], 0};
  put(text);
}
/* Digits are filled in from the end of the buffer, lowest first; 24 bytes hold a sign, 19 digits
   and the zero. */
static void putNumber(long long value) {
  char text[24];
  int at = 23;
  int negative = value < 0;
  /* Negated as unsigned, because the most negative value has no positive counterpart in long long. */
  unsigned long long magnitude = negative ? 0ull - (unsigned long long)value : (unsigned long long)value;
  text[at] = 0;
  /* The body runs once even for 0, which therefore prints as "0". */
  do {
    text[--at] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (negative) text[--at] = '-';
  put(text + at);
}
static void endLine(void) {
  unsigned long written = 0;
  put("\n");
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, used, &written, 0);
  used = 0;
}

/* Returns 1 so that a caller can use it directly as the exit code. */
static int fail(const char* what, int32_t status) {
  put(what);
  put(": ");
  putNumber(status);
  endLine();
  return 1;
}

static int listDevices(void) {
  uint32_t session = 0;
  int32_t status = CabledPcie_OpenSession(&session);
  if (status != KESTREL_OK) return fail("open session", status);
  uint16_t devices[16];
  /* Goes in as the room in `devices` and is read afterwards as the number of entries to walk. */
  uint32_t count = 16;
  status = CabledPcie_GetDevices(session, devices, &count);
  if (status != KESTREL_OK) {
    CabledPcie_CloseSession(session);
    return fail("list devices", status);
  }
  putNumber(count);
  put(" device(s)");
  endLine();
  int result = 0;
  for (uint32_t i = 0; i < count; ++i) {
    char serial[64];
    /* One byte is held back for the zero written below. */
    uint64_t size = sizeof serial - 1;
    status = CabledPcie_OpenDeviceByDeviceIdentifier(session, devices[i]);
    if (status == KESTREL_OK) {
      status = CabledPcie_GetAttributeUTF8(session, devices[i], SERIAL_NUMBER, serial, &size);
      /* Closed even when the read failed; `status` still holds the read's result. */
      CabledPcie_CloseDevice(session, devices[i]);
    }
    if (status != KESTREL_OK) {
      /* One unreadable device makes the exit code 1, but the rest are still listed. */
      result = fail("read the serial number", status);
      continue;
    }
    /* `size` serves as an index here, so it is capped at 63, the last byte. */
    serial[size < sizeof serial ? size : sizeof serial - 1] = 0;
    put("device ");
    putHex16(devices[i]);
    put(": serial number ");
    put(serial);
    endLine();
  }
  CabledPcie_CloseSession(session);
  return result;
}

/* The entry point has no C runtime to return to, so it ends the process itself. */
void __cdecl start(void) { ExitProcess((unsigned)listDevices()); }
