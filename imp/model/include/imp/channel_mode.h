// Reading the IMP mode words (bits in imp/chan_hw.h), the module word of
// the device settings, and the mode codes that end up in IMP commands.
#pragma once
#include <cstdint>

#include "imp/chan_hw.h"

constexpr int imp_mode_code(uint32_t word) { return static_cast<int>((word & IMP_MODE_CODE_MASK) >> IMP_MODE_CODE_SHIFT); }
constexpr int imp_sub_range(uint32_t word) {
  return static_cast<int>((word & IMP_MODE_SUBRANGE_MASK) >> IMP_MODE_SUBRANGE_SHIFT);
}
constexpr int imp_counter_range(uint32_t word) {
  return static_cast<int>((word & IMP_MODE_COUNTER_RANGE_MASK) >> IMP_MODE_COUNTER_RANGE_SHIFT);
}
constexpr int imp_time_base(uint32_t word) {
  return static_cast<int>((word & IMP_MODE_TIMEBASE_MASK) >> IMP_MODE_TIMEBASE_SHIFT);
}
constexpr int imp_digital_range(uint32_t word) {
  return static_cast<int>((word & IMP_DMODE_RANGE_MASK) >> IMP_DMODE_RANGE_SHIFT);
}
constexpr uint32_t imp_with_mode_code(uint32_t word, int code) {
  return (word & ~IMP_MODE_CODE_MASK) | ((static_cast<uint32_t>(code) << IMP_MODE_CODE_SHIFT) & IMP_MODE_CODE_MASK);
}
constexpr uint32_t imp_with_sub_range(uint32_t word, int range) {
  return (word & ~IMP_MODE_SUBRANGE_MASK) |
         ((static_cast<uint32_t>(range) << IMP_MODE_SUBRANGE_SHIFT) & IMP_MODE_SUBRANGE_MASK);
}

// Mode codes with a fixed meaning.
enum : int {
  IMP_MODE_OFF = 0,
  IMP_MODE_VOLTS = 100,
  IMP_MODE_USER_TC2 = 395,
  IMP_MODE_LOOP_FIRST = 310,
  IMP_MODE_LOOP_LAST = 395,
  IMP_MODE_DIGITAL_INPUT = 700,
  IMP_MODE_EVENT_CAPTURE = 760,
  IMP_MODE_EVENT_FIRST = 760,
  IMP_MODE_EVENT_LAST = 762,
  IMP_MODE_DIGITAL_OUTPUT = 800,
  IMP_MODE_ALARM_OUTPUT_FIRST = 810,
  IMP_MODE_ALARM_OUTPUT_LAST = 850,
  IMP_MODE_PERIOD = 910,
  IMP_MODE_ONE_SHOT = 920,
};

// Module word of the device settings (one per address).
namespace imp_module_word {
constexpr uint32_t kFastList = 1u << 0;
constexpr int kCodeShift = 1;
constexpr uint32_t kCodeMask = 0x3Fu << kCodeShift;  // bits 1..6
constexpr uint32_t kThermocoupleCheck = 1u << 7;
}  // namespace imp_module_word

constexpr int imp_module_word_code(uint32_t word) {
  return static_cast<int>((word & imp_module_word::kCodeMask) >> imp_module_word::kCodeShift);
}

// The code sent to a 35951H/1J for a mode code (sub-range already added):
// 211->213, 212->214, 221->223, 222->224, 411->433, 412->413, else unchanged.
int imp_translate_hj_mode(int code);
