// The scanner's debug output: trace lines of the device's work, switched on
// in the registry ("<device>_Debug" = "ON") under the product's key and sent
// to the console (standard error), a file and/or the system log at debug
// level. The options are re-read whenever the registry file changes.
#pragma once

// Creates the output for the device name and reads the options.
void debug_open(const char* device_name);
void debug_write(const char* text);
// Formats into a line of at most 99 characters and writes it.
void debug_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool debug_on();

// The ten counter channel references ("%s_DebugRxCount" ...), in the order
// received Count, TimeoutCount, CommErrorCount, CRCErrorCount,
// GoodPacketCount, then the same for sent traffic.
enum DebugCounter {
  DEBUG_RX_COUNT,
  DEBUG_RX_TIMEOUT,
  DEBUG_RX_COMM_ERROR,
  DEBUG_RX_CRC_ERROR,
  DEBUG_RX_GOOD_PACKET,
  DEBUG_TX_COUNT,
  DEBUG_TX_TIMEOUT,
  DEBUG_TX_COMM_ERROR,
  DEBUG_TX_CRC_ERROR,
  DEBUG_TX_GOOD_PACKET,
  DEBUG_COUNTERS
};
struct DebugChannel {
  char prefix[3];  // empty: counts nothing
  int number;
};
const DebugChannel& debug_counter_channel(DebugCounter c);
// A counter reference as the debug options accept it: at most 7
// characters, one or two letters (upper-cased) then digits only, 1..10000.
bool parse_debug_channel(const char* text, DebugChannel* out);
