// Where the link layer's debug lines and traffic counts go. The scanner
// connects its debug output and its counters here; without a sink both are
// dropped. Tests install a sink that records everything.
#pragma once
#include <cstdint>

// The counters that every exchange updates. The Debug* ones are the
// device's registry-named counters ("%s_DebugTxCount" ...); the Row* ones
// are the diagnostics counters of the device row and of the IMP's row.
enum class ImpCounter {
  DebugTxCount,            // "%s_DebugTxCount" (bytes)
  DebugTxCRCErrorCount,    // "%s_DebugTxCRCErrorCount"
  DebugTxGoodPacketCount,  // "%s_DebugTxGoodPacketCount"
  DebugRxCommErrorCount,   // "%s_DebugRxCommErrorCount"
  DebugRxGoodPacketCount,  // "%s_DebugRxGoodPacketCount"
  DebugRxCount,            // "%s_DebugRxCount" (bytes)
  RowTB,                   // transmitted bytes
  RowTP,                   // transmitted packets
  RowTE,                   // transmit errors
  RowRE,                   // receive errors
  RowRP,                   // received packets
  RowRB,                   // received bytes
};

class ImpLinkSink {
 public:
  virtual ~ImpLinkSink() = default;
  // One debug line, exactly as formatted (line ends included).
  virtual void debug(const char* text) = 0;
  // Whether debug lines are wanted now: when not, they are not even
  // formatted (a pass would format dozens for nothing).
  virtual bool wants_debug() { return true; }
  // Adds `amount` to a counter; `address` is the IMP address (1..50) the
  // exchange concerned, 0 for a broadcast.
  virtual void count(ImpCounter counter, int address, uint32_t amount) = 0;
};

// Installs the process-wide sink (nullptr: none). Not thread-safe against
// running exchanges: set it before opening a path.
void imp_set_link_sink(ImpLinkSink* sink);
ImpLinkSink* imp_link_sink();

// printf-style debug line through the sink (nothing without one).
void imp_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void imp_count(ImpCounter counter, int address, uint32_t amount);
