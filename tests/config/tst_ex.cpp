// A test extension library for the device prefix "tst": a device record with
// a decorated form, an extra block, a channel hardware type whose decorated
// form differs from the stored bytes, per-channel extra data, and
// validations that refuse marked values.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dm/extension.h"

// Gives each exported function an unmangled C name and default visibility, so the symbol stays
// visible by that name even when the rest of the library is built with hidden visibility.
#define TST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Holds a copy of the names list from the latest Ex_Validate_Device call; it stays empty until the
// first call.
std::string g_last_list;

// Only name, type, offset and size are set; every other member is zero or null.
dm_Field field(const char* name, int32_t type, int32_t offset, int32_t size) {
  return {name, type, offset, size, 0, nullptr, 0, nullptr, 0};
}

// Stored record: Count (4), Name (8), Level (4). Decorated: the same plus
// Doubled = 2 x Count at 16, 32 bytes in all.
const dm_Field kConfig[] = {field("Count", DM_VT_UINT, 0, 4), field("Name", DM_VT_FIXEDSTRING, 4, 8),
                            field("Level", DM_VT_FLOAT, 12, 4), field("Doubled", DM_VT_UINT, 16, 4)};
// Lists all four fields, so this type describes the 32-byte decorated block, not the 16 stored
// bytes.
const dm_StructType kConfigType = {"TstConfig", 4, kConfig};
const dm_Field kExtra[] = {field("Extra1", DM_VT_UINT, 0, 2), field("Extra2", DM_VT_FIXEDDATA, 2, 6)};
const dm_StructType kExtraType = {"TstExtra", 2, kExtra};
// The offsets are within the 216-byte channel record that the hardware conversions copy; HwB ends
// at byte 204.
const dm_Field kHw[] = {field("HwA", DM_VT_UINT, 188, 4), field("HwB", DM_VT_FIXEDDATA, 192, 12)};
const dm_StructType kHwType = {"TstHw", 2, kHw};
const dm_Field kChanExtra[] = {field("Weight", DM_VT_UINT, 0, 4)};
const dm_StructType kChanExtraType = {"TstChanExtra", 1, kChanExtra};

// Reads through memcpy, so unaligned offsets are fine; the byte order is the host's.
uint32_t u32(const void* p, size_t offset) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, 4);
  return v;
}
void put32(void* p, size_t offset, uint32_t v) { std::memcpy(static_cast<uint8_t*>(p) + offset, &v, 4); }

}  // namespace

TST_EXPORT void Ex_DoXml(void) {}
// The pointer stays valid only until the next validation call replaces the string.
TST_EXPORT const char* tst_last_list(void) { return g_last_list.c_str(); }

// Blocks shorter than 16 bytes cannot hold Count, Name and Level, which span bytes 0 to 15, so
// they get no type.
TST_EXPORT const dm_StructType* Ex_Get_Config_Type(const void*, int32_t size) {
  return size >= 16 ? &kConfigType : nullptr;
}
TST_EXPORT int32_t Ex_Decorated_Config_Size(int32_t) { return 32; }
// Builds the decorated form from the stored one: 32 zeroed bytes, the 16 stored bytes copied to
// the front, and Doubled written at 16 (Count 21 gives 42). Bytes 20 to 31 stay zero, and a Count
// of 2^31 or more wraps. Setting allocated marks data as this new block.
TST_EXPORT void Ex_Undecorate_Config(dm_ConvForm* form) {
  uint8_t* block = static_cast<uint8_t*>(std::calloc(32, 1));
  std::memcpy(block, form->data, 16);
  put32(block, 16, 2 * u32(block, 0));
  form->data = block;
  form->size = 32;
  form->allocated = 1;
}
// Only the first 16 bytes go back, so Doubled is dropped and any edit to it is lost.
TST_EXPORT void Ex_Decorate_Config(dm_ConvForm* parsed, void* work) { std::memcpy(work, parsed->data, 16); }
TST_EXPORT int32_t Ex_Validate_Device(const char* names, const void* record, char* message, int32_t size) {
  g_last_list = names;
  // The limit is inclusive: a Count of 100 passes and 101 is refused, with the message cut to size
  // bytes by snprintf.
  if (u32(record, 0) > 100) {
    std::snprintf(message, static_cast<size_t>(size), "Count %u is more than 100", u32(record, 0));
    return -1;
  }
  return 0;
}

// Eight bytes is the extent of Extra1 (2 bytes) plus Extra2 (6 bytes).
TST_EXPORT const dm_StructType* Ex_Get_Config_Extra_Type(const void*, int32_t, const void*, int32_t extra_size) {
  return extra_size >= 8 ? &kExtraType : nullptr;
}
TST_EXPORT int32_t Ex_Get_Config_Extra_FileOffset(const void*, int32_t) { return 4; }
TST_EXPORT int32_t Ex_Validate_Device_Extra(const char*, const void*, const void* extra, int32_t, char* message,
                                            int32_t size) {
  uint16_t v;
  std::memcpy(&v, extra, 2);
  // Only Extra1, the first two bytes of the extra block, is checked.
  if (v == 999) {
    std::snprintf(message, static_cast<size_t>(size), "Extra1 999 refused");
    return -1;
  }
  return 0;
}

// The hardware area shows HwA as the stored value plus 1000.
TST_EXPORT const dm_StructType* Ex_Get_Channel_Hw_Type(int32_t, int32_t, const ChanRecord* record) {
  // A null record and a digital channel both get no hardware type.
  return record && !dm_ChanIsDigital(*record) ? &kHwType : nullptr;
}
TST_EXPORT void Ex_Undecorate_Channel_Hw(int32_t, int32_t, dm_ConvForm* form) {
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(216));
  std::memcpy(copy, form->data, 216);
  // Bit 0 of byte 24 chooses whether the offset applies; Ex_Decorate_Channel_Hw tests the same
  // bit, so a stored HwA of 5 shows as 1005 and goes back as 5.
  if (!(copy[24] & 1)) put32(copy, 188, u32(copy, 188) + 1000);
  form->data = copy;
  form->allocated = 1;
}
TST_EXPORT void Ex_Decorate_Channel_Hw(int32_t, int32_t, dm_ConvForm* form) {
  uint8_t* r = static_cast<uint8_t*>(form->data);
  // Works in place on form->data without allocating; the unsigned subtraction wraps for shown
  // values below 1000.
  if (!(r[24] & 1)) put32(r, 188, u32(r, 188) - 1000);
}
TST_EXPORT int32_t Ex_Validate_Chan(const char*, const ChanRecord* record, char* message, int32_t size) {
  // An exact, case-sensitive match on the joined tag.
  if (std::strcmp(dm_GetChanTag(record), "BADTAG") == 0) {
    std::snprintf(message, static_cast<size_t>(size), "tag BADTAG refused");
    return -1;
  }
  return 0;
}

// Every channel gets a 4-byte extra block holding Weight.
TST_EXPORT int32_t Ex_Get_Channel_Extra_Size(int32_t, int32_t, const ChanRecord*, const void*) { return 4; }
TST_EXPORT const dm_StructType* Ex_Get_Channel_Extra_Type(int32_t, int32_t, const ChanRecord*) {
  return &kChanExtraType;
}
TST_EXPORT int32_t Ex_Validate_Chan_Extra(const char*, const ChanRecord*, const void* extra, int32_t, char* message,
                                          int32_t size) {
  if (u32(extra, 0) == 13) {
    std::snprintf(message, static_cast<size_t>(size), "unlucky weight");
    return -1;
  }
  return 0;
}

// Analog-input files may hold digital channels too.
TST_EXPORT int32_t Ex_Get_Mixed_Channel_Type(void) { return 1; }
