/* The device model: attribute table and firmware staging, answered as simwin's driver answers. */
#include <string.h>

#include "deviceModel.h"

/* Keeps one device's state as a table of attribute slots plus at most one staged firmware image,
   and answers get, set, load and apply requests with driver status codes. Slots are found by
   identifier, so the defaults table and the model's array share one order. Load checks and stages
   an image; apply turns its version into the running one and empties the staging area, and both
   then refresh the two attributes that mirror it. Initialise a model before any other call. There
   is no locking here: callers must serialise access to a model. */
typedef struct attributeDefault {
  uint32_t id;
  uint8_t isText, writable;
  uint32_t number;
  const char* text;
} attributeDefault;

/* Rows must stay in identifier order without gaps, because slotOf turns an identifier straight
   into an index. The empty serial number is filled in by kestrelModelInit. */
static const attributeDefault defaults[KESTREL_ATTRIBUTE_COUNT] = {
    {KESTREL_ATTR_SERIAL_NUMBER, 1, 0, 0, ""},
    {KESTREL_ATTR_MODEL_NAME, 1, 0, 0, "Kestrel KX16 Cable Adapter"},
    {KESTREL_ATTR_FIRMWARE_VERSION, 1, 0, 0, "2.4.0"},
    {KESTREL_ATTR_VENDOR_ID, 0, 0, 0x1E7A, 0},
    {KESTREL_ATTR_DEVICE_ID, 0, 0, 0x0016, 0},
    {KESTREL_ATTR_LINK_SPEED, 0, 0, 16, 0},
    {KESTREL_ATTR_LINK_WIDTH, 0, 0, 16, 0},
    {KESTREL_ATTR_LINK_STATE, 0, 0, KESTREL_LINK_UP, 0},
    {KESTREL_ATTR_TEMPERATURE, 0, 0, 42, 0},
    {KESTREL_ATTR_ALIAS, 1, 1, 0, ""},
    {KESTREL_ATTR_BEACON, 0, 1, 0, 0},
    {KESTREL_ATTR_PENDING_FIRMWARE_VERSION, 1, 0, 0, ""},
    {KESTREL_ATTR_STAGED_FIRMWARE_SIZE, 0, 0, 0, 0},
};

/* Returns null outside the identifier range, so identifiers from a request need a check; the fixed
   ones used in this file are in range. Identifier 0x000A, for example, gives index 9. */
static kestrelAttributeSlot* slotOf(kestrelDeviceModel* model, uint32_t id) {
  if (id < KESTREL_ATTR_FIRST || id > KESTREL_ATTR_LAST) return 0;
  return &model->attributes[id - KESTREL_ATTR_FIRST];
}

/* Cuts the text to maxLength, which must therefore be set first. The slot's buffer has one byte
   more than the longest text, so the NUL fits. With length 0 nothing is read from text. */
static void storeText(kestrelAttributeSlot* slot, const char* text, uint32_t length) {
  if (length > slot->maxLength) length = slot->maxLength;
  memcpy(slot->text, text, length);
  slot->text[length] = '\0';
  slot->length = length;
}

/* Appends value in the given base with at least width digits; returns the new end. */
static char* appendNumber(char* at, uint32_t value, uint32_t base, int width) {
  /* Ten decimal digits are the most a 32-bit value needs; width must not exceed 12 either. */
  char digits[12];
  int n = 0;
  /* Digits come out lowest first and are copied back in reverse. The do loop makes 0 yield one
     digit. */
  do {
    digits[n++] = "0123456789ABCDEF"[value % base];
    value /= base;
  } while (value != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *at++ = digits[--n];
  return at;
}

/* major.minor.patch of an encoded version; returns the length. */
static uint32_t formatVersion(uint32_t version, char* text) {
  /* 0x020501 becomes "2.5.1". The longest result, "65535.255.255", takes 14 bytes with its NUL, so
     the callers' 24 are enough. */
  char* end = appendNumber(text, version >> 16, 10, 1);
  *end++ = '.';
  end = appendNumber(end, (version >> 8) & 0xFFu, 10, 1);
  *end++ = '.';
  end = appendNumber(end, version & 0xFFu, 10, 1);
  *end = '\0';
  return (uint32_t)(end - text);
}

void kestrelModelInit(kestrelDeviceModel* model, uint32_t bus, uint32_t device, uint32_t function) {
  char serial[32];
  char* end = serial;
  uint32_t i;
  memset(model, 0, sizeof *model);
  for (i = 0; i < KESTREL_ATTRIBUTE_COUNT; ++i) {
    kestrelAttributeSlot* slot = &model->attributes[i];
    slot->id = defaults[i].id;
    slot->isText = defaults[i].isText;
    slot->writable = defaults[i].writable;
    slot->number = defaults[i].number;
    if (slot->isText) {
      /* Has to precede storeText: after the memset the limit is 0 and would cut every default to
         nothing. */
      slot->maxLength = slot->id == KESTREL_ATTR_ALIAS ? KESTREL_MAX_ALIAS_LENGTH : KESTREL_MAX_TEXT_LENGTH;
      storeText(slot, defaults[i].text, (uint32_t)strlen(defaults[i].text));
    }
  }
  /* Stable per location: "KS", bus, device, function in hex, then the routing id in decimal. */
  bus &= 0xFFu;
  /* The masks keep each part within its digits: 5 bits of device, 3 of function. */
  device &= 0x1Fu;
  function &= 7u;
  *end++ = 'K';
  *end++ = 'S';
  end = appendNumber(end, bus, 16, 2);
  end = appendNumber(end, device, 16, 2);
  end = appendNumber(end, function, 16, 1);
  /* Bus 3, device 2, function 1 give 768 + 16 + 1 = 785, so the serial number is "KS0302100785".
     The routing id is at most 65535, so the length is always 12. */
  end = appendNumber(end, bus << 8 | device << 3 | function, 10, 5);
  storeText(slotOf(model, KESTREL_ATTR_SERIAL_NUMBER), serial, (uint32_t)(end - serial));
}

/* Leaves the two staging attributes as they are; a caller that keeps using the model must run
   publishStaging afterwards. */
static void dropStaged(kestrelDeviceModel* model) {
  if (model->stagedImage) kestrelModelRelease(model->stagedImage);
  model->stagedImage = 0;
  model->staged = 0;
  model->stagedSize = model->stagedVersion = model->stagedChecksum = 0;
}

void kestrelModelFree(kestrelDeviceModel* model) { dropStaged(model); }

/* *value points into the model, so the bytes must be copied out before the model can change;
   requests.c holds its lock until then. It stays null on every failure, while *reported still
   gives the needed size for a known attribute. */
int32_t kestrelModelGet(const kestrelDeviceModel* model, uint32_t attribute, int nullBuffer, uint32_t size,
                        const void** value, uint32_t* reported) {
  const kestrelAttributeSlot* slot = slotOf((kestrelDeviceModel*)model, attribute);
  *value = 0;
  *reported = 0;
  if (!slot) return KESTREL_DRV_UNKNOWN_ATTRIBUTE;
  if (!slot->isText) {
    *reported = sizeof(uint32_t);
    if (nullBuffer && size != 0) return KESTREL_DRV_NULL_BUFFER;
    /* Numbers need the exact size, so a null buffer of size 0 ends here too, with 4 reported. */
    if (size != sizeof(uint32_t)) return KESTREL_DRV_WRONG_SIZE;
    *value = &slot->number;
    return KESTREL_DRV_OK;
  }
  *reported = slot->length + 1;
  if (nullBuffer && size != 0) return KESTREL_DRV_NULL_BUFFER;
  /* Too small, a null buffer of size 0 included: the reported size tells what is needed. */
  if (size < slot->length + 1) return KESTREL_DRV_BUFFER_TOO_SMALL;
  *value = slot->text;
  return KESTREL_DRV_OK;
}

/* A set *fault means the status returned is meaningless, so callers must test the fault first.
   Every check comes before the store, so a refused or failed set changes nothing. */
int32_t kestrelModelSet(kestrelDeviceModel* model, uint32_t attribute, int nullBuffer, uint32_t size,
                        const kestrelSource* source, kestrelFault* fault) {
  kestrelAttributeSlot* slot = slotOf(model, attribute);
  char text[KESTREL_MAX_TEXT_LENGTH + 1];
  uint32_t length, take;
  const char* nul;
  *fault = kestrelNoFault;
  if (!slot) return KESTREL_DRV_UNKNOWN_ATTRIBUTE;
  if (!slot->writable) return KESTREL_DRV_READ_ONLY;
  if (nullBuffer && size != 0) return KESTREL_DRV_NULL_BUFFER;
  if (!slot->isText) {
    uint32_t number = 0;
    if (size != sizeof(uint32_t)) return KESTREL_DRV_WRONG_SIZE;
    if (source->read(source->context, 0, &number, sizeof number)) {
      *fault = kestrelFaultBadAddress;
      return KESTREL_DRV_OK;
    }
    if (slot->id == KESTREL_ATTR_BEACON && number > 1) return KESTREL_DRV_INVALID_VALUE;
    if (slot->number == number) return KESTREL_DRV_VALUE_UNCHANGED;
    slot->number = number;
    return KESTREL_DRV_OK;
  }
  /* The text ends at its first NUL or after size bytes; one byte past the longest text tells
   * whether it is too long, so no more is read. */
  take = size < sizeof text ? size : (uint32_t)sizeof text;
  if (take != 0 && source->read(source->context, 0, text, take)) {
    *fault = kestrelFaultBadAddress;
    return KESTREL_DRV_OK;
  }
  nul = take == 0 ? 0 : (const char*)memchr(text, '\0', take);
  /* Without a NUL the length is the full size, not take: 100 bytes without one in the first 64
     give 100 and are refused as too long. */
  length = nul ? (uint32_t)(nul - text) : size;
  if (length > slot->maxLength) return KESTREL_DRV_TEXT_TOO_LONG;
  if (slot->length == length && memcmp(slot->text, text, length) == 0) return KESTREL_DRV_VALUE_UNCHANGED;
  storeText(slot, text, length);
  return KESTREL_DRV_OK;
}

/* Run after each change of the staging fields so that the attributes agree with them. With nothing
   staged, the version becomes "" and the size 0. */
static void publishStaging(kestrelDeviceModel* model) {
  char text[24];
  uint32_t length = model->staged ? formatVersion(model->stagedVersion, text) : 0;
  storeText(slotOf(model, KESTREL_ATTR_PENDING_FIRMWARE_VERSION), text, length);
  slotOf(model, KESTREL_ATTR_STAGED_FIRMWARE_SIZE)->number = model->staged ? model->stagedSize : 0;
}

static int stagedIsRunning(kestrelDeviceModel* model) {
  char text[24];
  uint32_t length = formatVersion(model->stagedVersion, text);
  const kestrelAttributeSlot* running = slotOf(model, KESTREL_ATTR_FIRMWARE_VERSION);
  return running->length == length && memcmp(running->text, text, length) == 0;
}

/* As with set, *fault outranks the returned status. The new image is read into its own allocation
   and fully checked before the old one is dropped, so both exist for a while. */
int32_t kestrelModelLoad(kestrelDeviceModel* model, uint32_t version, uint32_t checksum, int nullImage,
                         uint32_t size, const kestrelSource* source, kestrelFault* fault) {
  uint8_t* copy;
  uint32_t i, sum = 0;
  *fault = kestrelNoFault;
  /* A failed load leaves whatever was staged before in place. */
  if (nullImage && size != 0) return KESTREL_DRV_NULL_BUFFER;
  if (size == 0) return KESTREL_DRV_IMAGE_EMPTY;
  if (size > KESTREL_FW_MAX_IMAGE_SIZE) return KESTREL_DRV_IMAGE_TOO_LARGE;
  if (version == 0) return KESTREL_DRV_INVALID_VALUE;
  copy = (uint8_t*)kestrelModelAllocate(size);
  if (!copy) {
    *fault = kestrelFaultNoMemory;
    return KESTREL_DRV_OK;
  }
  if (source->read(source->context, 0, copy, size)) {
    kestrelModelRelease(copy);
    *fault = kestrelFaultBadAddress;
    return KESTREL_DRV_OK;
  }
  /* Even 16 MiB of 0xFF bytes add up to 4278190080, so the sum cannot wrap at the permitted sizes. */
  for (i = 0; i < size; ++i) sum += copy[i];
  if (checksum != KESTREL_FW_NO_CHECKSUM && checksum != sum) {
    kestrelModelRelease(copy);
    return KESTREL_DRV_CHECKSUM_MISMATCH;
  }
  /* The checksum is compared as given: the same image sent again with a checksum instead of 0
     replaces the staged one. */
  if (model->staged && model->stagedVersion == version && model->stagedChecksum == checksum &&
      model->stagedSize == size && memcmp(model->stagedImage, copy, size) == 0) {
    kestrelModelRelease(copy);
    return KESTREL_DRV_IMAGE_ALREADY_STAGED;
  }
  dropStaged(model);
  model->staged = 1;
  /* The model owns the copy from here on; dropStaged releases it. */
  model->stagedImage = copy;
  model->stagedSize = size;
  model->stagedVersion = version;
  model->stagedChecksum = checksum;
  publishStaging(model);
  return KESTREL_DRV_OK;
}

int32_t kestrelModelApply(kestrelDeviceModel* model, uint32_t value) {
  char text[24];
  int32_t status;
  if (value != KESTREL_FW_APPLY_NOW && value != KESTREL_FW_APPLY_VERIFY) return KESTREL_DRV_INVALID_VALUE;
  if (!model->staged) return KESTREL_DRV_NOTHING_STAGED;
  /* Decided before the version text is overwritten, since afterwards the two would always match.
     An unchanged version is only a warning: apply now still installs it, empties the staging area
     and counts it. */
  status = stagedIsRunning(model) ? KESTREL_DRV_FIRMWARE_UNCHANGED : KESTREL_DRV_OK;
  if (value == KESTREL_FW_APPLY_VERIFY) return status;
  storeText(slotOf(model, KESTREL_ATTR_FIRMWARE_VERSION), text, formatVersion(model->stagedVersion, text));
  dropStaged(model);
  ++model->appliedCount;
  publishStaging(model);
  return status;
}
