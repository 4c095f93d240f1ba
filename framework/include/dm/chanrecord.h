// The 216-byte channel record of the channel files and the shared channel
// configuration tables, in its analog (AI, AO, CI) and digital (DI, DO)
// layouts, plus the split texts (tag, description, units) kept in pieces.
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint8_t { DM_CHAN_AI = 0, DM_CHAN_DI = 1, DM_CHAN_AO = 2, DM_CHAN_DO = 3, DM_CHAN_CI = 4 };
constexpr size_t DM_CHAN_RECORD_SIZE = 216;
constexpr size_t DM_TAG_MAX = 15;
constexpr size_t DM_DESCRIPTION_MAX = 32;
constexpr size_t DM_UNITS_MAX = 8;

// Bits of Flags, analog layout.
enum : uint32_t {
  DM_AF_ENABLE = 1u << 0,
  DM_AF_EVENT_ENABLE = 1u << 1,
  DM_AF_HIGH_ALARM_ENABLE = 1u << 2,
  DM_AF_HIGH_ALARM_DEADBAND_ENABLE = 1u << 3,
  DM_AF_HIGH_ALARM_DRIVE_COMMON = 1u << 4,
  DM_AF_LOW_ALARM_ENABLE = 1u << 5,
  DM_AF_LOW_ALARM_DEADBAND_ENABLE = 1u << 6,
  DM_AF_LOW_ALARM_DRIVE_COMMON = 1u << 7,
  DM_AF_SIG_CHANGE_ENABLE = 1u << 8,
  DM_AF_REFERENCE_ENABLE = 1u << 9,
  DM_AF_SCALING_ENABLE = 1u << 10,
  DM_AF_HIGH_WARNING_ENABLE = 1u << 11,
  DM_AF_LOW_WARNING_ENABLE = 1u << 12,
  DM_AF_ERROR_ALARM_ENABLE = 1u << 13,
  DM_AF_ERROR_ALARM_DRIVE_COMMON = 1u << 14,
};
// Bits of Flags, digital layout.
enum : uint32_t {
  DM_DF_ENABLE = 1u << 0,
  DM_DF_ALARM_DRIVE_COMMON = 1u << 1,
  DM_DF_EVENT_ENABLE = 1u << 2,
  DM_DF_ALARM_ENABLE = 1u << 3,
  DM_DF_EVENT_STATE = 1u << 4,  // 0 Low, 1 High
  DM_DF_ALARM_STATE = 1u << 5,  // 0 Low, 1 High
  DM_DF_ERROR_ALARM_ENABLE = 1u << 6,
  DM_DF_ERROR_ALARM_DRIVE_COMMON = 1u << 7,
};

#pragma pack(push, 1)
struct ChanRecordAnalog {
  char Tag1[8];
  char Description1[16];
  uint8_t Type;
  uint8_t reserved25[3];
  uint32_t Flags;
  char Units1[4];
  float Gain;
  float Offset;
  float HighEventLimit;
  float LowEventLimit;
  float HighAlarmLimit;
  float HighAlarmDeadband;
  float LowAlarmLimit;
  float LowAlarmDeadband;
  float SigChangeValue;
  uint8_t HighAlarmPriority;
  uint8_t LowAlarmPriority;
  char HighAlarmText[32];
  char LowAlarmText[32];
  char Tag2[4];
  char Description2[16];
  char Tag3[3];
  char Units2[4];
  uint8_t ErrorAlarmPriority;
  uint16_t ErrorAlarmDelay;
  float MaximumUnits;
  float MinimumUnits;
  float HighWarningLimit;
  float LowWarningLimit;
  uint16_t HighAlarmDelay;
  uint16_t LowAlarmDelay;
  uint8_t Analogue[16];  // hardware area, the driver's own layout
  uint8_t reserved204[12];
};

struct ChanRecordDigital {
  char Tag1[8];
  char Description1[16];
  uint8_t Type;
  uint8_t reserved25[3];
  uint32_t Flags;
  char HighStateText[32];
  char LowStateText[32];
  uint8_t AlarmPriority;
  char AlarmText[32];
  uint8_t reserved129[9];
  char Tag2[4];
  char Description2[16];
  char Tag3[3];
  char Units2[4];
  uint8_t reserved165[21];
  uint8_t ErrorAlarmPriority;
  uint8_t reserved187;
  uint16_t ErrorAlarmDelay;
  uint16_t AlarmDelay;
  uint8_t Digital[24];  // hardware area, the driver's own layout
};

// One record; `a` and `d` share the common part (tag, description, type,
// flags and the continuation pieces), so either may be used to read it.
struct ChanRecord {
  union {
    ChanRecordAnalog a;
    ChanRecordDigital d;
    uint8_t bytes[DM_CHAN_RECORD_SIZE];
  };
};
#pragma pack(pop)

static_assert(sizeof(ChanRecordAnalog) == 216);
static_assert(sizeof(ChanRecordDigital) == 216);
static_assert(sizeof(ChanRecord) == 216);
static_assert(offsetof(ChanRecordAnalog, Description1) == 8);
static_assert(offsetof(ChanRecordAnalog, Type) == 24);
static_assert(offsetof(ChanRecordAnalog, Flags) == 28);
static_assert(offsetof(ChanRecordAnalog, Units1) == 32);
static_assert(offsetof(ChanRecordAnalog, Gain) == 36);
static_assert(offsetof(ChanRecordAnalog, Offset) == 40);
static_assert(offsetof(ChanRecordAnalog, HighEventLimit) == 44);
static_assert(offsetof(ChanRecordAnalog, LowEventLimit) == 48);
static_assert(offsetof(ChanRecordAnalog, HighAlarmLimit) == 52);
static_assert(offsetof(ChanRecordAnalog, HighAlarmDeadband) == 56);
static_assert(offsetof(ChanRecordAnalog, LowAlarmLimit) == 60);
static_assert(offsetof(ChanRecordAnalog, LowAlarmDeadband) == 64);
static_assert(offsetof(ChanRecordAnalog, SigChangeValue) == 68);
static_assert(offsetof(ChanRecordAnalog, HighAlarmPriority) == 72);
static_assert(offsetof(ChanRecordAnalog, LowAlarmPriority) == 73);
static_assert(offsetof(ChanRecordAnalog, HighAlarmText) == 74);
static_assert(offsetof(ChanRecordAnalog, LowAlarmText) == 106);
static_assert(offsetof(ChanRecordAnalog, Tag2) == 138);
static_assert(offsetof(ChanRecordAnalog, Description2) == 142);
static_assert(offsetof(ChanRecordAnalog, Tag3) == 158);
static_assert(offsetof(ChanRecordAnalog, Units2) == 161);
static_assert(offsetof(ChanRecordAnalog, ErrorAlarmPriority) == 165);
static_assert(offsetof(ChanRecordAnalog, ErrorAlarmDelay) == 166);
static_assert(offsetof(ChanRecordAnalog, MaximumUnits) == 168);
static_assert(offsetof(ChanRecordAnalog, MinimumUnits) == 172);
static_assert(offsetof(ChanRecordAnalog, HighWarningLimit) == 176);
static_assert(offsetof(ChanRecordAnalog, LowWarningLimit) == 180);
static_assert(offsetof(ChanRecordAnalog, HighAlarmDelay) == 184);
static_assert(offsetof(ChanRecordAnalog, LowAlarmDelay) == 186);
static_assert(offsetof(ChanRecordAnalog, Analogue) == 188);
static_assert(offsetof(ChanRecordAnalog, reserved204) == 204);
static_assert(offsetof(ChanRecordDigital, Type) == 24);
static_assert(offsetof(ChanRecordDigital, Flags) == 28);
static_assert(offsetof(ChanRecordDigital, HighStateText) == 32);
static_assert(offsetof(ChanRecordDigital, LowStateText) == 64);
static_assert(offsetof(ChanRecordDigital, AlarmPriority) == 96);
static_assert(offsetof(ChanRecordDigital, AlarmText) == 97);
static_assert(offsetof(ChanRecordDigital, reserved129) == 129);
static_assert(offsetof(ChanRecordDigital, Tag2) == 138);
static_assert(offsetof(ChanRecordDigital, Description2) == 142);
static_assert(offsetof(ChanRecordDigital, Tag3) == 158);
static_assert(offsetof(ChanRecordDigital, Units2) == 161);
static_assert(offsetof(ChanRecordDigital, reserved165) == 165);
static_assert(offsetof(ChanRecordDigital, ErrorAlarmPriority) == 186);
static_assert(offsetof(ChanRecordDigital, ErrorAlarmDelay) == 188);
static_assert(offsetof(ChanRecordDigital, AlarmDelay) == 190);
static_assert(offsetof(ChanRecordDigital, Digital) == 192);

inline bool dm_ChanIsDigital(const ChanRecord& r) { return (r.a.Type & 1) != 0; }
inline bool dm_ChanIsEnabled(const ChanRecord& r) { return (r.a.Flags & DM_AF_ENABLE) != 0; }

// "ai", "di", "ao", "do", "ci", "dc", "dc" for 0..6; "" for other numbers.
const char* dm_ChanTypeName(int type);

// The joined texts, in a framework buffer per function that the next call
// overwrites. A text that fills all its pieces has no terminator in the
// record; the result always has one.
const char* dm_GetChanTag(const ChanRecord* r);
const char* dm_GetChanDescription(const ChanRecord* r);
const char* dm_GetChanUnits(const ChanRecord* r);
// Splits a text over the pieces (longer texts are cut): each piece gets its
// part padded with NULs; a piece whose part is empty gets a NUL in its first
// byte and keeps its other bytes.
void dm_SetChanTag(ChanRecord* r, const char* text);
void dm_SetChanDescription(ChanRecord* r, const char* text);
void dm_SetChanUnits(ChanRecord* r, const char* text);
