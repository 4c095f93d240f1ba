// The driver status channels and the traffic counters.
//
// The device's driver status table (8 bytes per channel) holds one row of
// ten channels for the whole device (row 0) and one row per IMP address
// (row r = address r): running state "ST", reset switch "RS" and eight
// counters of the S-Net traffic. Every change is published at once, but
// for the counts of a pass (status_batch_begin/end), which are published
// together at its end; the server's "RESET" on a row's RS channel zeroes that row at the next
// publication. The registry-named debug counter channels (debug_output.h)
// receive running totals of the same traffic.
//
// Everything here runs on the scanner's main thread; the publication also
// takes a process-wide lock and the configuration table's lock.
#pragma once
#include <cstdint>

#include "dm/tables.h"

class ImpLinkSink;

// The counters of a row, in channel order (channel = row * 10 + k + 1).
enum StatusCounter {
  STATUS_ST = 0,  // running state
  STATUS_RS = 1,  // reset switch
  STATUS_RB = 2,  // bytes received
  STATUS_RP = 3,  // replies read
  STATUS_RT = 4,  // failed result reads of the reading cycle
  STATUS_RE = 5,  // failed reply reads
  STATUS_RC = 6,  // never counted
  STATUS_TB = 7,  // bytes sent; the scan interval on IMP rows of an IMP device
  STATUS_TP = 8,  // commands sent
  STATUS_TE = 9,  // failed sends
  STATUS_CHANNELS_PER_ROW = 10
};

// Fills the status table `prefix` for the device and publishes it in full
// (forced). Nothing is shown when the table is missing, is not 8 bytes per
// channel or has fewer than 10 channels. Called again at every
// reconfiguration: the rows are refilled and the counters start from 0.
void setup_status_channels(const DeviceRecord& device, const char* prefix);
// Adds `amount` to counter k (2..9) of the address's row (0 = the device
// row) and of row 0, marks the row and the device row running (traffic
// shows the device running again after its row was reset; the row of a
// silent module only by a reply), then publishes.
// Counter 7 of an IMP row is left to set_scan_interval on an IMP device.
void count_status(int address, int k, int amount);
// A configured IMP that did not answer its status question: one receive
// time-out on its row and on the device row, and its row shown not running
// (ST off) until a reply from it is counted; commands sent to it meanwhile
// (its status question put again) leave the row off.
void count_silent_module(int address);
// From begin to end (nested: the outermost pair) the counts, the silent
// modules and the scan intervals are kept and the rows they touched are
// published once, at the end, instead of at each count: a pass publishes
// its traffic once.
void status_batch_begin();
void status_batch_end();
// The IMP's scan interval on its row's channel 7 (addresses 1..rows-1).
void set_scan_interval(int address, int milliseconds);
// Writes what changed since the last publication (everything after a
// set-up). A row whose RS channel the server switched to "RESET" is zeroed
// first and RS returns to "NORESET".
void publish_status_channels();
// Shows every row "DISABLED" and releases the rows.
void shutdown_status_channels();
// Whether the status channels are set up (for tests and diagnostics).
bool status_channels_active();
// The number of rows set up, 0 when inactive.
int status_channel_rows();

// The debug counter channels: each adds to the channel that its registry
// value names (nothing when it names none).
void count_bytes_received(int n);
void count_bytes_sent(int n);
void count_packet_received();
void count_packet_sent();
void count_receive_error();
void count_send_error();
void count_receive_timeout(int n);

// The sink that connects the link layer's debug lines to the debug output
// and its traffic counts to the counters above and to the status rows.
ImpLinkSink& scanner_link_sink();
