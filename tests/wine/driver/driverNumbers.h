/* The kestrel driver's own numbers, for the Wine test driver and the programs that check it:
 * the same values as simwin/kestrelDriver.h (C++ only), kept equal by driverNumbersMatch.cpp. */
#ifndef KESTREL_DRIVER_NUMBERS_H
#define KESTREL_DRIVER_NUMBERS_H

/* Attribute identifiers. */
#define KESTREL_ATTR_SERIAL_NUMBER 0x0001u            /* text, read */
#define KESTREL_ATTR_MODEL_NAME 0x0002u               /* text, read */
#define KESTREL_ATTR_FIRMWARE_VERSION 0x0003u         /* text, read; changed by apply */
#define KESTREL_ATTR_VENDOR_ID 0x0004u                /* u32, read */
#define KESTREL_ATTR_DEVICE_ID 0x0005u                /* u32, read */
#define KESTREL_ATTR_LINK_SPEED 0x0006u               /* u32, read, GT/s */
#define KESTREL_ATTR_LINK_WIDTH 0x0007u               /* u32, read, lanes */
#define KESTREL_ATTR_LINK_STATE 0x0008u               /* u32, read */
#define KESTREL_ATTR_TEMPERATURE 0x0009u              /* u32, read, degrees Celsius */
#define KESTREL_ATTR_ALIAS 0x000Au                    /* text, read-write */
#define KESTREL_ATTR_BEACON 0x000Bu                   /* u32, read-write, 0 off / 1 on */
#define KESTREL_ATTR_PENDING_FIRMWARE_VERSION 0x000Cu /* text, read; "" when nothing is staged */
#define KESTREL_ATTR_STAGED_FIRMWARE_SIZE 0x000Du     /* u32, read; bytes staged */
#define KESTREL_ATTR_FIRST KESTREL_ATTR_SERIAL_NUMBER
#define KESTREL_ATTR_LAST KESTREL_ATTR_STAGED_FIRMWARE_SIZE

#define KESTREL_LINK_DOWN 0u
#define KESTREL_LINK_UP 1u
#define KESTREL_LINK_TRAINING 2u

/* Longest texts, in bytes without the terminating NUL. */
#define KESTREL_MAX_ALIAS_LENGTH 63u
#define KESTREL_MAX_TEXT_LENGTH 63u

/* Driver status codes in the replies. */
#define KESTREL_DRV_OK 0
#define KESTREL_DRV_UNKNOWN_ATTRIBUTE (-20001)
#define KESTREL_DRV_READ_ONLY (-20002)
#define KESTREL_DRV_WRONG_SIZE (-20003)
#define KESTREL_DRV_TEXT_TOO_LONG (-20004)
#define KESTREL_DRV_BUFFER_TOO_SMALL (-20005)
#define KESTREL_DRV_NULL_BUFFER (-20006)
#define KESTREL_DRV_INVALID_VALUE (-20007)
#define KESTREL_DRV_NOTHING_STAGED (-20008)
#define KESTREL_DRV_IMAGE_EMPTY (-20009)
#define KESTREL_DRV_IMAGE_TOO_LARGE (-20010)
#define KESTREL_DRV_CHECKSUM_MISMATCH (-20011)
#define KESTREL_DRV_IMAGE_ALREADY_STAGED 20001   /* warning */
#define KESTREL_DRV_FIRMWARE_UNCHANGED 20002     /* warning */
#define KESTREL_DRV_VALUE_UNCHANGED 20003        /* warning */

/* Firmware: load value1 = version (major << 16 | minor << 8 | patch, not 0), value2 = checksum
 * (sum of the image's bytes modulo 2^32) or 0 for none; apply value 0 installs, 1 verifies. */
#define KESTREL_FW_MAX_IMAGE_SIZE (16u * 1024u * 1024u)
#define KESTREL_FW_APPLY_NOW 0u
#define KESTREL_FW_APPLY_VERIFY 1u
#define KESTREL_FW_NO_CHECKSUM 0u
#define KESTREL_FW_VERSION(major, minor, patch) \
  ((((unsigned)(major)) << 16) | ((((unsigned)(minor)) & 0xFFu) << 8) | (((unsigned)(patch)) & 0xFFu))

/* An asynchronous start request with this value32 is refused (ERROR_NOT_SUPPORTED). */
#define KESTREL_ASYNC_REFUSE 0xFFFFFFFFu
/* The call starts, but its stop fails (ERROR_ACCESS_DENIED); cancel, cleanup and removal end it. */
#define KESTREL_ASYNC_STOP_REFUSED 0xFFFFFFFEu
/* As above, and the start ignores cancellation: only cleanup and removal end it. */
#define KESTREL_ASYNC_STUBBORN 0xFFFFFFFDu
/* The start finishes at once with the warning STATUS_BUFFER_OVERFLOW, its output buffer (any
 * size) filled with up to KESTREL_ASYNC_WARNING_BYTES bytes of KESTREL_ASYNC_WARNING_FILL. */
#define KESTREL_ASYNC_WARNING 0xFFFFFFFCu
#define KESTREL_ASYNC_WARNING_BYTES 16u
#define KESTREL_ASYNC_WARNING_FILL 0x5Au

/* ReadFile / WriteFile: one byte queue per device; a read of an empty queue and a write into a
 * full one wait. */
#define KESTREL_BYTE_QUEUE_CAPACITY 256u

#endif
