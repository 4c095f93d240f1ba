// The registry-named debug counter channels and the link layer's sink,
// which feeds them, the status rows and the debug output.
#include <cstdint>

#include "debug_output.h"
#include "dm/tables.h"
#include "dm/value_writers.h"
#include "imp/link_sink.h"
#include "status_channels.h"

namespace {

// A channel's value as a count: what a float cannot hold as an unsigned
// count (negative, NaN, too large) starts again from 0.
uint32_t as_count(float v) {
  if (!(v >= 0.0f) || v >= 4294967296.0f) return 0;
  return static_cast<uint32_t>(v);
}

// Adds n to the channel that the counter's registry value names. A failed
// read or write counts nothing.
void add_to_channel(DebugCounter c, uint32_t n) {
  const DebugChannel& ch = debug_counter_channel(c);
  if (!ch.prefix[0]) return;
  float value;
  if (dm_ReadValues(ch.prefix, ch.number, ch.number, &value) != 0) return;
  float total = static_cast<float>(as_count(value) + n);
  dm_WriteAnalogValues(ch.prefix, ch.number, ch.number, &total);
}

class ScannerLinkSink final : public ImpLinkSink {
 public:
  void debug(const char* text) override { debug_write(text); }
  bool wants_debug() override { return debug_on(); }
  void count(ImpCounter counter, int address, uint32_t amount) override {
    const int n = static_cast<int>(amount);
    switch (counter) {
      case ImpCounter::DebugTxCount:
        add_to_channel(DEBUG_TX_COUNT, amount);
        break;
      case ImpCounter::DebugTxCRCErrorCount:
        add_to_channel(DEBUG_TX_CRC_ERROR, amount);
        break;
      case ImpCounter::DebugTxGoodPacketCount:
        add_to_channel(DEBUG_TX_GOOD_PACKET, amount);
        break;
      case ImpCounter::DebugRxCommErrorCount:
        add_to_channel(DEBUG_RX_COMM_ERROR, amount);
        break;
      case ImpCounter::DebugRxGoodPacketCount:
        add_to_channel(DEBUG_RX_GOOD_PACKET, amount);
        break;
      case ImpCounter::DebugRxCount:
        add_to_channel(DEBUG_RX_COUNT, amount);
        break;
      case ImpCounter::RowTB:
        count_status(address, STATUS_TB, n);
        break;
      case ImpCounter::RowTP:
        count_status(address, STATUS_TP, n);
        break;
      case ImpCounter::RowTE:
        count_status(address, STATUS_TE, n);
        break;
      case ImpCounter::RowRE:
        count_status(address, STATUS_RE, n);
        break;
      case ImpCounter::RowRP:
        count_status(address, STATUS_RP, n);
        break;
      case ImpCounter::RowRB:
        count_status(address, STATUS_RB, n);
        break;
    }
  }
};

ScannerLinkSink g_sink;

}  // namespace

void count_bytes_received(int n) { add_to_channel(DEBUG_RX_COUNT, static_cast<uint32_t>(n)); }
void count_bytes_sent(int n) { add_to_channel(DEBUG_TX_COUNT, static_cast<uint32_t>(n)); }
void count_packet_received() { add_to_channel(DEBUG_RX_GOOD_PACKET, 1); }
void count_packet_sent() { add_to_channel(DEBUG_TX_GOOD_PACKET, 1); }
void count_receive_error() { add_to_channel(DEBUG_RX_COMM_ERROR, 1); }
void count_send_error() { add_to_channel(DEBUG_TX_CRC_ERROR, 1); }
void count_receive_timeout(int n) { add_to_channel(DEBUG_RX_TIMEOUT, static_cast<uint32_t>(n)); }

ImpLinkSink& scanner_link_sink() { return g_sink; }
