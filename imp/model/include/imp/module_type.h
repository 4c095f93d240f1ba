// IMP module types by the code a module reports, and the addressing of
// modules and channels on an S-Net.
#pragma once
#include <cstdint>

#include "imp/device_settings.h"

struct ImpModuleType {
  uint8_t code;
  const char* model;  // "" for no module
  uint8_t module_class;  // 0 analogue input, 1 35952 family, 2 digital 35951D, 5 none
  uint8_t channels;
};

// Also defined by the link layer's transport table; one definition per unit.
#ifndef IMP_MAX_ADDRESS_DEFINED
#define IMP_MAX_ADDRESS_DEFINED
constexpr int IMP_MAX_ADDRESS = 50;
#endif
constexpr int IMP_MAX_CHANNELS = IMP_MAX_ADDRESS * IMP_CHANNELS_PER_ADDRESS;

enum : uint8_t {
  IMP_CLASS_ANALOGUE = 0,
  IMP_CLASS_35952 = 1,
  IMP_CLASS_DIGITAL = 2,
  IMP_CLASS_NONE = 5,
};

enum : uint8_t {
  IMP_CODE_NONE = 0,
  IMP_CODE_35951A = 1,
  IMP_CODE_35951B = 2,
  IMP_CODE_35951C = 3,
  IMP_CODE_35952A = 4,
  IMP_CODE_35951D = 11,
  IMP_CODE_35952B = 18,
  IMP_CODE_35951E = 25,
  IMP_CODE_35951HJ = 30,
  IMP_CODE_35951Q = 40,
};

// The row of a module code; row 0 (no module) for codes not in the table.
// A repeated code is answered from the last lookup.
const ImpModuleType& imp_module_type(int code);
// The table itself (10 rows), for lists in the configuration program.
const ImpModuleType* imp_module_types(int* count);
// Module code from the two characters of an "ST" reply ("3Q" is 40); -1
// when they are not a code.
int imp_module_code_from_text(const char text[2]);

constexpr int imp_channel_index(int address, int channel) {
  return (address - 1) * IMP_CHANNELS_PER_ADDRESS + channel - 1;
}
constexpr int imp_address_of(int index) { return index / IMP_CHANNELS_PER_ADDRESS + 1; }
constexpr int imp_channel_of(int index) { return index % IMP_CHANNELS_PER_ADDRESS + 1; }
// IMP addresses a device uses: its AI channel count / 20, rounded up.
constexpr int imp_address_count(int ai_channels) {
  return (ai_channels + IMP_CHANNELS_PER_ADDRESS - 1) / IMP_CHANNELS_PER_ADDRESS;
}
