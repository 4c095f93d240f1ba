// The codes that travel on the signal channel between the server, its
// tools and the scanners, and their names for operators.
#pragma once
#include <cstdint>

#include "dm/tables.h"  // DM_SIGNAL_TABLE_CHANGED (32), DM_SIGNAL_VALUES_WRITTEN (305)

constexpr int32_t DM_SIGNAL_STOP = 31;                // end the scanner in order
constexpr int32_t DM_SIGNAL_SCAN = 300;               // scan the device now
constexpr int32_t DM_SIGNAL_RECONFIGURE = 302;        // read the configuration again
constexpr int32_t DM_SIGNAL_RESET_COUNTERS = 303;     // zero the driver's counters
constexpr int32_t DM_SIGNAL_INITIALISE_VALUES = 304;  // set the values to their start state

// What a code asks for, in the words an operator reads ("reconfigure"), or
// nullptr for a code that is none of the above.
constexpr const char* dm_SignalName(int32_t code) {
  switch (code) {
    case DM_SIGNAL_STOP: return "stop";
    case DM_SIGNAL_TABLE_CHANGED: return "table changed";
    case DM_SIGNAL_SCAN: return "scan";
    case DM_SIGNAL_RECONFIGURE: return "reconfigure";
    case DM_SIGNAL_RESET_COUNTERS: return "reset counters";
    case DM_SIGNAL_INITIALISE_VALUES: return "initialise values";
    case DM_SIGNAL_VALUES_WRITTEN: return "values written";
    default: return nullptr;
  }
}
