// The IMP use of the channel record's hardware areas.
#pragma once
#include <cstddef>
#include <cstdint>

#include "dm/chanrecord.h"

// Bits of the mode word (analogue hardware area, record offset 188).
enum : uint32_t {
  IMP_MODE_OUTPUT_SET = 1u << 0,
  IMP_MODE_CODE_SHIFT = 1,  // bits 1..10: mode code 0..1023
  IMP_MODE_CODE_MASK = 0x3FFu << 1,
  IMP_MODE_SUBRANGE_SHIFT = 11,  // bits 11..13
  IMP_MODE_SUBRANGE_MASK = 7u << 11,
  IMP_MODE_EXTERNAL_REF = 1u << 14,  // first channel of a module
  IMP_MODE_LAW = 1u << 15,
  IMP_MODE_COUNTER_RANGE_SHIFT = 16,  // bits 16..18
  IMP_MODE_COUNTER_RANGE_MASK = 7u << 16,
  IMP_MODE_TIMEBASE_SHIFT = 19,  // bits 19..20
  IMP_MODE_TIMEBASE_MASK = 3u << 19,
  IMP_MODE_LOOP_RESISTANCE = 1u << 21,
  IMP_MODE_LOW_ALARM_OUT1 = 1u << 22,
  IMP_MODE_LOW_ALARM_OUT2 = 1u << 23,
  IMP_MODE_HIGH_ALARM_OUT1 = 1u << 24,
  IMP_MODE_HIGH_ALARM_OUT2 = 1u << 25,
};

// Bits of the digital mode word (digital hardware area, record offset 192).
enum : uint32_t {
  IMP_DMODE_CODE_SHIFT = 1,  // bits 1..10
  IMP_DMODE_CODE_MASK = 0x3FFu << 1,
  IMP_DMODE_RANGE_SHIFT = 11,  // bits 11..13
  IMP_DMODE_RANGE_MASK = 7u << 11,
};

#pragma pack(push, 1)
struct ImpAnalogueHw {
  uint32_t Mode;
  float ExternalReference;  // first channel of an analogue module
  char LawName[4];          // conversion law, 4 characters compared
  char LoopResPrefix[2];    // destination of a measured loop resistance
  uint16_t LoopResChannel;
};
struct ImpDigitalHw {
  uint32_t DigitalMode;
  uint8_t unused[20];
};
#pragma pack(pop)

static_assert(sizeof(ImpAnalogueHw) == 16);
static_assert(sizeof(ImpDigitalHw) == 24);
static_assert(offsetof(ImpAnalogueHw, ExternalReference) == 4);
static_assert(offsetof(ImpAnalogueHw, LawName) == 8);
static_assert(offsetof(ImpAnalogueHw, LoopResPrefix) == 12);
static_assert(offsetof(ImpAnalogueHw, LoopResChannel) == 14);

// Record offsets of the areas.
constexpr size_t IMP_ANALOGUE_HW_OFFSET = offsetof(ChanRecordAnalog, Analogue);
constexpr size_t IMP_DIGITAL_HW_OFFSET = offsetof(ChanRecordDigital, Digital);
static_assert(IMP_ANALOGUE_HW_OFFSET == 188 && IMP_DIGITAL_HW_OFFSET == 192);

inline ImpAnalogueHw* imp_analogue_hw(ChanRecord* r) { return reinterpret_cast<ImpAnalogueHw*>(r->a.Analogue); }
inline const ImpAnalogueHw* imp_analogue_hw(const ChanRecord* r) {
  return reinterpret_cast<const ImpAnalogueHw*>(r->a.Analogue);
}
inline ImpDigitalHw* imp_digital_hw(ChanRecord* r) { return reinterpret_cast<ImpDigitalHw*>(r->d.Digital); }
inline const ImpDigitalHw* imp_digital_hw(const ChanRecord* r) {
  return reinterpret_cast<const ImpDigitalHw*>(r->d.Digital);
}
