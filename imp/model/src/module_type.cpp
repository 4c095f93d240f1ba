/*
 * Maps module codes to rows of a fixed table of module types (name, class, channel count) and
 * reads a code from two characters. imp_module_type remembers the last code and its row in one
 * atomic word, so asking again for the same code skips the scan.
 */
#include <atomic>

#include "imp/module_type.h"

namespace {

const ImpModuleType kTypes[] = {
    {IMP_CODE_NONE, "", IMP_CLASS_NONE, 20},
    {IMP_CODE_35951A, "35951A", IMP_CLASS_ANALOGUE, 20},
    {IMP_CODE_35951B, "35951B", IMP_CLASS_ANALOGUE, 10},
    {IMP_CODE_35951C, "35951C", IMP_CLASS_ANALOGUE, 20},
    {IMP_CODE_35952A, "35952A", IMP_CLASS_35952, 20},
    {IMP_CODE_35951D, "35951D", IMP_CLASS_DIGITAL, 4},
    {IMP_CODE_35952B, "35952B", IMP_CLASS_35952, 32},
    {IMP_CODE_35951E, "35951E", IMP_CLASS_ANALOGUE, 20},
    {IMP_CODE_35951HJ, "35951H/1J", IMP_CLASS_ANALOGUE, 20},
    {IMP_CODE_35951Q, "35951Q", IMP_CLASS_ANALOGUE, 20},
};
constexpr int kCount = sizeof kTypes / sizeof kTypes[0];

// The last code and its row, packed in one word so readers on any thread
// see a consistent pair.
std::atomic<uint32_t> g_last{0};

}  // namespace

const ImpModuleType& imp_module_type(int code) {
  uint32_t last = g_last.load(std::memory_order_relaxed);
  // A packed value of 0 means nothing is cached; the code sits above the low byte and the row is
  // in the low byte.
  if (last != 0 && static_cast<int>(last >> 8) == code) return kTypes[last & 0xFF];
  // Row 0 is the answer for unknown codes; the scan never stops early, so with duplicate codes the
  // last row wins.
  int row = 0;
  for (int i = 1; i < kCount; ++i)
    if (kTypes[i].code == code) row = i;
  // Only codes from 0 up to below 2^23 fit above the row byte; any other code is scanned for again
  // on every call.
  if (code >= 0 && code < (1 << 23)) g_last.store((static_cast<uint32_t>(code) << 8) | static_cast<uint32_t>(row) | 0u, std::memory_order_relaxed);
  return kTypes[row];
}

const ImpModuleType* imp_module_types(int* count) {
  if (count) *count = kCount;
  return kTypes;
}

int imp_module_code_from_text(const char text[2]) {
  // "3Q" or "3q" gives the 35951Q code, two digits such as "07" give 7, and anything else gives
  // -1.
  if (text[0] == '3' && (text[1] == 'Q' || text[1] == 'q')) return IMP_CODE_35951Q;
  if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') return -1;
  return (text[0] - '0') * 10 + (text[1] - '0');
}
