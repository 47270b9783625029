// simwin: declarations of the Win32 subset that kestrel uses, written from the documented API.
// Sizes and values are those of 64-bit Windows (LLP64): LONG and DWORD are 32-bit, pointers
// and the *_PTR types are 64-bit.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WINAPI
#define CALLBACK
#define __stdcall
// Keeps the function exported from a shared library even when the build hides symbols by default.
// The calling-convention words above expand to nothing, so code written with them compiles
// unchanged.
#define SIMWIN_API __attribute__((visibility("default")))

/* Basic types. */
typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned char UCHAR;
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef int32_t INT;
typedef char CHAR;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef DWORD_PTR* PDWORD_PTR;
typedef uintptr_t UINT_PTR;
typedef size_t SIZE_T;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef ULONG* PULONG;
typedef CHAR* PSTR;
typedef CHAR* LPSTR;
typedef CHAR* PCHAR;
typedef const CHAR* PCSTR;
typedef const CHAR* LPCSTR;
typedef BOOL* LPBOOL;
typedef LONG LSTATUS;
typedef DWORD REGSAM;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HMODULE;
// A plain void pointer, so the compiler cannot tell a device information set from a HANDLE.
typedef PVOID HDEVINFO;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

/* Win32 error codes (winerror.h values). */
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_READY 21L
#define ERROR_GEN_FAILURE 31L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
#define WAIT_TIMEOUT 258L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_INSUFFICIENT_POWER 639L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_IO_DEVICE 1117L
#define ERROR_NOT_FOUND 1168L
#define ERROR_INTERNAL_ERROR 1359L
#define ERROR_NO_SYSTEM_RESOURCES 1450L
#define ERROR_TIMEOUT 1460L
#define ERROR_DEVICE_REMOVED 1617L
#define ERROR_INVALID_USER_BUFFER 1784L

/* SetupAPI error codes (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | n). */
#define ERROR_CLASS_MISMATCH 0xE0000201UL
/* SetupAPI error codes (APPLICATION_ERROR_MASK | ERROR_SEVERITY_ERROR | n). */
#define ERROR_KEY_DOES_NOT_EXIST 0xE0000204UL
// The mask and severity bits make 0xE0000000, and 0x208 is the code itself. Such values exceed the
// range of LONG, so they belong in a DWORD.
#define ERROR_DEVINFO_NOT_REGISTERED 0xE0000208UL
#define ERROR_INVALID_REG_PROPERTY 0xE0000209UL
#define ERROR_NO_SUCH_DEVINST 0xE000020BUL

/* NTSTATUS values that surface in user mode. */
#define STATUS_PENDING 0x00000103UL
#define STATUS_NO_MEMORY 0xC0000017UL
// The same number as STATUS_PENDING (0x103) and ERROR_NO_MORE_ITEMS. A thread that itself returns
// 259 cannot be told from a running one by its exit code; waiting on the handle can tell.
#define STILL_ACTIVE 259UL

/* Waits. */
#define INFINITE 0xFFFFFFFFUL
// Success is zero, so a wait result must be compared with this constant and not tested like a
// BOOL.
#define WAIT_OBJECT_0 0x00000000UL
#define WAIT_ABANDONED 0x00000080UL
// Same bits as INFINITE, but one is a result and the other a timeout. Keep the result in a DWORD:
// a 32-bit int of -1 widens to 64 set bits here and does not equal this constant.
#define WAIT_FAILED 0xFFFFFFFFUL

/* Files and devices. */
#define GENERIC_READ 0x80000000UL
#define GENERIC_WRITE 0x40000000UL
#define FILE_SHARE_READ 0x00000001UL
#define FILE_SHARE_WRITE 0x00000002UL
// The creation dispositions are alternatives, not bits to combine.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define FILE_ATTRIBUTE_NORMAL 0x00000080UL
// Equal in value to GENERIC_WRITE, but it belongs in the flags argument of CreateFileA, not in the
// access argument.
#define FILE_FLAG_OVERLAPPED 0x40000000UL

/* I/O control codes (winioctl.h). */
#define FILE_DEVICE_UNKNOWN 0x00000022UL
#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
// Packs device type from bit 16, access in bits 14-15, function in bits 2-13 and method in bits
// 0-1. Device 0x22 with function 0x800, buffered and any access, gives 0x220000 | 0x2000 =
// 0x222000. A function above 0xFFF would spill into the access bits. Each argument is made
// unsigned before its shift, which avoids signed overflow.
#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DWORD)(DeviceType) << 16) | ((DWORD)(Access) << 14) | ((DWORD)(Function) << 2) | (DWORD)(Method))

/* Registry. */
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
// The LONG cast makes the number negative, and widening then copies the sign: the key is
// 0xFFFFFFFF80000001, as on 64-bit Windows. Without that cast the upper half would be zero.
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define KEY_QUERY_VALUE 0x0001UL
#define KEY_ENUMERATE_SUB_KEYS 0x0008UL
#define KEY_NOTIFY 0x0010UL
#define READ_CONTROL 0x00020000UL
// READ_CONTROL with the query, enumerate and notify rights: 0x20000 + 0x1 + 0x8 + 0x10.
#define KEY_READ 0x00020019UL
#define REG_NONE 0UL
#define REG_SZ 1UL
#define REG_EXPAND_SZ 2UL
#define REG_BINARY 3UL
#define REG_DWORD 4UL
// Several strings in a row, each with its terminator, and an empty string to end the list.
#define REG_MULTI_SZ 7UL
#define REG_QWORD 11UL

/* SetupAPI. */
#define DIGCF_DEFAULT 0x00000001UL
#define DIGCF_PRESENT 0x00000002UL
#define DIGCF_ALLCLASSES 0x00000004UL
#define DIGCF_PROFILE 0x00000008UL
// Makes SetupDiGetClassDevsA read its GUID as an interface class; without it the GUID names a
// setup class. It combines with DIGCF_PRESENT.
#define DIGCF_DEVICEINTERFACE 0x00000010UL
#define DICS_FLAG_GLOBAL 0x00000001UL
#define DICS_FLAG_CONFIGSPECIFIC 0x00000002UL
#define DIREG_DEV 0x00000001UL
#define DIREG_DRV 0x00000002UL
#define SPINT_ACTIVE 0x00000001UL
#define SPINT_DEFAULT 0x00000002UL
#define SPINT_REMOVED 0x00000004UL
// The SPDRP_ values number the properties one by one. They are not flags, and zero is a valid
// property.
#define SPDRP_DEVICEDESC 0x00000000UL
#define SPDRP_HARDWAREID 0x00000001UL
#define SPDRP_SERVICE 0x00000004UL
#define SPDRP_CLASS 0x00000007UL
#define SPDRP_LOCATION_INFORMATION 0x0000000DUL
#define SPDRP_BUSNUMBER 0x00000015UL
#define SPDRP_ENUMERATOR_NAME 0x00000016UL
// For a PCI device the value holds the device number in the high word and the function in the low
// word: device 2, function 0 is 0x00020000.
#define SPDRP_ADDRESS 0x0000001CUL

typedef struct _SP_DEVINFO_DATA {
  // The caller sets this to the structure's size before the call, on output parameters too;
  // Windows uses it to check the layout. The members before Reserved fill 24 bytes, so the total
  // is 32 without padding.
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  // A combination of the SPINT_ bits.
  DWORD Flags;
  ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

// The head of a variable-length block: the path runs on past the one declared character, so the
// caller allocates the size reported by a first call. A path of 80 characters needs 4 + 80 + 1 =
// 85 bytes.
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  // The size of this fixed part, 8, and not that of the allocated block.
  DWORD cbSize;
  CHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_A, *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;

/* Configuration manager. */
typedef DWORD DEVINST;
typedef DWORD DEVNODE;
typedef DEVINST* PDEVINST;
typedef DWORD RETURN_TYPE;
typedef RETURN_TYPE CONFIGRET;
// Configuration manager functions return these directly and do not report through GetLastError.
// The numbers overlap with Win32 errors: 0x0D is CR_NO_SUCH_DEVNODE here but ERROR_INVALID_DATA
// there.
#define CR_SUCCESS 0x00000000UL
#define CR_OUT_OF_MEMORY 0x00000002UL
#define CR_INVALID_POINTER 0x00000003UL
#define CR_INVALID_FLAG 0x00000004UL
#define CR_INVALID_DEVNODE 0x00000005UL
#define CR_INVALID_DEVINST CR_INVALID_DEVNODE
#define CR_NO_SUCH_DEVNODE 0x0000000DUL
#define CR_NO_SUCH_DEVINST CR_NO_SUCH_DEVNODE
#define CR_FAILURE 0x00000013UL
#define CR_BUFFER_SMALL 0x0000001AUL
#define MAX_DEVICE_ID_LEN 200

/* Overlapped I/O, security attributes, synchronisation. */
typedef struct _OVERLAPPED {
  // Holds the request's status, STATUS_PENDING while it runs, and InternalHigh the number of bytes
  // transferred. The structure must therefore stay in place until the request has ended.
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  // The offset pair and the pointer share the same 8 bytes. Both levels are named here, so code
  // writes u.s.Offset.
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    } s;
    PVOID Pointer;
  } u;
  // Signalled when the request ends. Each request running at the same time needs its own event, or
  // a waiter cannot tell which one finished.
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef struct _RTL_CRITICAL_SECTION {
  PVOID DebugInfo;
  LONG LockCount;
  // The owner may enter again, and must leave as many times as it entered before another thread
  // can get in.
  LONG RecursionCount;
  HANDLE OwningThread;
  HANDLE LockSemaphore;
  ULONG_PTR SpinCount;
} RTL_CRITICAL_SECTION, CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;
/* InitializeCriticalSectionEx: DebugInfo is (void*)-1, no debug information. */
#define CRITICAL_SECTION_NO_DEBUG_INFO 0x01000000UL

/* Debugging. */
SIMWIN_API void WINAPI OutputDebugStringA(LPCSTR lpOutputString);
SIMWIN_API BOOL WINAPI IsDebuggerPresent(void);
SIMWIN_API void WINAPI DebugBreak(void);

/* Last error (per thread). */
SIMWIN_API DWORD WINAPI GetLastError(void);
SIMWIN_API void WINAPI SetLastError(DWORD dwErrCode);

/* SetupAPI. */
SIMWIN_API HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent,
                                                DWORD Flags);
// Call with MemberIndex 0, 1, 2 and so on until it returns FALSE; ERROR_NO_MORE_ITEMS then marks
// the regular end.
SIMWIN_API BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                   const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                                   PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// Usually called twice: first without a buffer, which fails with ERROR_INSUFFICIENT_BUFFER and
// reports RequiredSize, then with a buffer of that size.
SIMWIN_API BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
                                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                                        DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                        PSP_DEVINFO_DATA DeviceInfoData);
// Failure is INVALID_HANDLE_VALUE, not NULL. The key is closed with RegCloseKey.
SIMWIN_API HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope,
                                            DWORD HwProfile, DWORD KeyType, REGSAM samDesired);
SIMWIN_API BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
SIMWIN_API BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                         DWORD Property, PDWORD PropertyRegDataType,
                                                         PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                                         PDWORD RequiredSize);
SIMWIN_API BOOL WINAPI SetupDiOpenDeviceInfoA(HDEVINFO DeviceInfoSet, PCSTR DeviceInstanceId, HWND hwndParent,
                                              DWORD OpenFlags, PSP_DEVINFO_DATA DeviceInfoData);

/* Configuration manager. */
SIMWIN_API CONFIGRET WINAPI CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
SIMWIN_API CONFIGRET WINAPI CM_Get_Child(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
// Children are visited by one CM_Get_Child and then repeated calls of this, until
// CR_NO_SUCH_DEVNODE.
SIMWIN_API CONFIGRET WINAPI CM_Get_Sibling(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
SIMWIN_API CONFIGRET WINAPI CM_Get_Device_IDA(DEVINST dnDevInst, PSTR Buffer, ULONG BufferLen, ULONG ulFlags);

/* Registry. */
SIMWIN_API LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                        PHKEY phkResult);
// lpcbData goes in as the buffer's size and comes back as the data's size. A buffer that is too
// small gives ERROR_MORE_DATA, and a null lpData only asks for the size.
SIMWIN_API LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                           LPBYTE lpData, LPDWORD lpcbData);
SIMWIN_API LSTATUS WINAPI RegCloseKey(HKEY hKey);

/* Files and devices. */
SIMWIN_API HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// On a handle opened for overlapped use, FALSE with ERROR_IO_PENDING means the request is under
// way. The output buffer and the OVERLAPPED must then outlive it.
SIMWIN_API BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                       LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                       LPOVERLAPPED lpOverlapped);
SIMWIN_API BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
SIMWIN_API BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
SIMWIN_API BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                           LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
// Only asks for cancellation; a null lpOverlapped covers all of the process's requests on the
// handle. Wait for each request to end, often with ERROR_OPERATION_ABORTED, before freeing its
// memory.
SIMWIN_API BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
SIMWIN_API BOOL WINAPI CloseHandle(HANDLE hObject);

/* Events, waits and threads. */
SIMWIN_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                      BOOL bInitialState, LPCSTR lpName);
SIMWIN_API BOOL WINAPI SetEvent(HANDLE hEvent);
SIMWIN_API BOOL WINAPI ResetEvent(HANDLE hEvent);
SIMWIN_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
SIMWIN_API BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
// Returns 0 on failure, and otherwise a handle that the caller must close. The implementation
// ignores security and stack_size and refuses a nonzero initflag with ERROR_INVALID_PARAMETER.
SIMWIN_API uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned(__stdcall* start_address)(void*),
                                    void* arglist, unsigned initflag, unsigned* thrdaddr);

/* Critical sections. */
SIMWIN_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
SIMWIN_API BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount,
                                                   DWORD Flags);
SIMWIN_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
SIMWIN_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
SIMWIN_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
/* Nonzero when the calling thread now owns the section (also when it owned it already); zero,
   without waiting, when another thread owns it. */
SIMWIN_API BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

/* Gives the rest of the time slice to another thread ready to run on this processor. Windows
   answers zero when there was none; simwin cannot tell and always answers nonzero. */
SIMWIN_API BOOL WINAPI SwitchToThread(void);

/* Waits on an address (Windows 8 and later): sleeps while the AddressSize bytes at Address equal
   those at CompareAddress, until a wake names Address or the time is up (FALSE, ERROR_TIMEOUT).
   It may also return without either, as Windows' may: callers look again. simwin takes aligned
   4-byte words only. */
SIMWIN_API BOOL WINAPI WaitOnAddress(volatile VOID* Address, PVOID CompareAddress, SIZE_T AddressSize,
                                     DWORD dwMilliseconds);
SIMWIN_API void WINAPI WakeByAddressSingle(PVOID Address);
SIMWIN_API void WINAPI WakeByAddressAll(PVOID Address);

/* The performance counter: ticks of a monotonic clock at a fixed frequency (10 MHz, as Windows 10
   and Wine give). Both always succeed. */
SIMWIN_API BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
SIMWIN_API BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);

/* Modules. A reference on the module (shared object, or the program) that holds an address,
   dropped by FreeLibrary. simwin takes GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS only. */
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002UL
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004UL
SIMWIN_API BOOL WINAPI GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule);
SIMWIN_API BOOL WINAPI FreeLibrary(HMODULE hLibModule);
/* Ends the calling thread, which must be one of _beginthreadex, with that exit code, and only
   then drops the module reference: the thread may run in the module's code up to this call.
   (simwin leaves the thread's frames by unwinding them, so their destructors run; Windows' does
   not unwind.) */
SIMWIN_API __attribute__((noreturn)) void WINAPI FreeLibraryAndExitThread(HMODULE hLibModule, DWORD dwExitCode);

/* The calling thread's identifier: unique among the threads running, never 0. */
SIMWIN_API DWORD WINAPI GetCurrentThreadId(void);

/* The process: its pseudo handle, and the processors it may run on (the first 64). */
SIMWIN_API HANDLE WINAPI GetCurrentProcess(void);
SIMWIN_API BOOL WINAPI GetProcessAffinityMask(HANDLE hProcess, PDWORD_PTR lpProcessAffinityMask,
                                              PDWORD_PTR lpSystemAffinityMask);

/* A hint to the processor that the caller is spinning (winnt.h's macro). */
static inline void YieldProcessor(void) {
#if defined(__x86_64__) || defined(__i386__)
  // Elsewhere the function is empty, which is harmless: the pause only eases a spin loop and
  // orders no memory accesses.
  __builtin_ia32_pause();
#endif
}

#ifdef __cplusplus
} /* extern "C" */

// These checks pin the 64-bit Windows layout at compile time, so a changed member type fails the
// build instead of shifting fields.
static_assert(sizeof(GUID) == 16, "GUID");
static_assert(sizeof(SP_DEVINFO_DATA) == 32, "SP_DEVINFO_DATA");
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32, "SP_DEVICE_INTERFACE_DATA");
// 4 bytes of size, 1 of path and 3 of padding. The padding is why cbSize is 8 although the path
// starts at 4.
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8, "SP_DEVICE_INTERFACE_DETAIL_DATA_A");
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) == 4, "DevicePath offset");
static_assert(sizeof(OVERLAPPED) == 32, "OVERLAPPED");
static_assert(sizeof(CRITICAL_SECTION) == 40, "CRITICAL_SECTION");
#endif
