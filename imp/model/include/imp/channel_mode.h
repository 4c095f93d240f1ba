// The IMP fields of a channel record: the mode word of the analogue
// hardware area (offset 188), the digital mode word (offset 192), and the
// mode codes that end up in IMP commands.
#pragma once
#include <cstdint>

constexpr int IMP_OFFSET_MODE_WORD = 188;
constexpr int IMP_OFFSET_REFERENCE_TEMP = 192;  // first channel of an analogue module
constexpr int IMP_OFFSET_LAW_NAME = 196;        // char[4]
constexpr int IMP_OFFSET_LOOP_DEST = 200;       // char[2] prefix + uint16 number
constexpr int IMP_OFFSET_DIGITAL_MODE = 192;

// Mode word bits.
namespace imp_mode {
constexpr uint32_t kOutputSet = 1u << 0;
constexpr int kCodeShift = 1;
constexpr uint32_t kCodeMask = 0x3FFu << kCodeShift;  // bits 1..10
constexpr int kSubRangeShift = 11;
constexpr uint32_t kSubRangeMask = 0x7u << kSubRangeShift;  // bits 11..13
constexpr uint32_t kExternalReference = 1u << 14;
constexpr uint32_t kConversionLaw = 1u << 15;
constexpr int kCounterRangeShift = 16;
constexpr uint32_t kCounterRangeMask = 0x7u << kCounterRangeShift;  // bits 16..18
constexpr int kTimeBaseShift = 19;
constexpr uint32_t kTimeBaseMask = 0x3u << kTimeBaseShift;  // bits 19..20
constexpr uint32_t kLoopResistance = 1u << 21;
constexpr uint32_t kLowAlarmOutput1 = 1u << 22;
constexpr uint32_t kLowAlarmOutput2 = 1u << 23;
constexpr uint32_t kHighAlarmOutput1 = 1u << 24;
constexpr uint32_t kHighAlarmOutput2 = 1u << 25;
// Digital mode word: code bits 1..10, input range bits 11..13.
constexpr int kDigitalRangeShift = 11;
}  // namespace imp_mode

constexpr int imp_mode_code(uint32_t word) { return static_cast<int>((word & imp_mode::kCodeMask) >> imp_mode::kCodeShift); }
constexpr int imp_sub_range(uint32_t word) {
  return static_cast<int>((word & imp_mode::kSubRangeMask) >> imp_mode::kSubRangeShift);
}
constexpr int imp_counter_range(uint32_t word) {
  return static_cast<int>((word & imp_mode::kCounterRangeMask) >> imp_mode::kCounterRangeShift);
}
constexpr int imp_time_base(uint32_t word) {
  return static_cast<int>((word & imp_mode::kTimeBaseMask) >> imp_mode::kTimeBaseShift);
}
constexpr uint32_t imp_with_mode_code(uint32_t word, int code) {
  return (word & ~imp_mode::kCodeMask) | ((static_cast<uint32_t>(code) << imp_mode::kCodeShift) & imp_mode::kCodeMask);
}
constexpr uint32_t imp_with_sub_range(uint32_t word, int range) {
  return (word & ~imp_mode::kSubRangeMask) |
         ((static_cast<uint32_t>(range) << imp_mode::kSubRangeShift) & imp_mode::kSubRangeMask);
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
