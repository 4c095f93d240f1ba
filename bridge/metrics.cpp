/*
 * Renders a health snapshot as Prometheus text exposition: one family per metric, with HELP and
 * TYPE lines followed by samples labelled by device, IMP address, kind, reason or result.
 * Per-device and per-address counters come from a flat table of driver status rows, ten values per
 * row, row 0 covering the whole device and each later row one IMP address. Bridge-wide figures
 * follow as unlabelled samples or samples split by a fixed label.
 */
#include "metrics.h"

#include <cstdio>

namespace bridge {

namespace {

// The counters of a driver status row: channel k of the row, name, help.
struct RowCounter {
  int k;
  const char* name;
  const char* help;
};
// Channels 2 to 9 of each row; channel 0 supplies the status bit that row_seen reads, and channel
// 1 is read by no code below.
constexpr RowCounter kRowCounters[] = {
    {2, "receive_bytes_total", "Bytes received from the S-Net."},
    {3, "receive_packets_total", "Replies read."},
    {4, "receive_timeouts_total", "Result reads of the reading cycle that failed."},
    {5, "receive_comm_errors_total", "Reply reads that failed."},
    {6, "receive_checksum_errors_total", "Replies with a bad checksum."},
    {7, "transmit_bytes_total", "Bytes sent to the S-Net."},
    {8, "transmit_packets_total", "Commands sent."},
    {9, "transmit_errors_total", "Sends that failed."},
};
// Values per row: row r, channel k sits at index r * 10 + k, so channel 4 of row 3 is index 34.
constexpr int kRowWidth = 10;

// Escapes backslash, double quote and newline for a label value: a"b becomes a\"b, and every other
// character passes unchanged.
std::string label(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Nine significant digits: 3 prints as 3, 0.25 as 0.25, and 1234567890 as 1.23456789e+09.
std::string number(double v) {
  char buf[40];
  snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// Accumulates the text; family stores the name that every following sample is written under, so a
// family's samples must come right after its family call.
class Writer {
 public:
  void family(const std::string& name, const char* type, const char* help) {
    name_ = name;
    out_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void sample(const std::string& labels, double v) {
    // Empty labels give a bare name, as in ksp_bridge_broker_connected 1; otherwise
    // ksp_device_running{device="a"} 1.
    out_ += name_ + (labels.empty() ? "" : "{" + labels + "}") + " " + number(v) + "\n";
  }
  std::string text() const { return out_; }

 private:
  std::string name_, out_;
};

// A row counts as seen when bit 0 of its channel 0 status is set or any of its channels 2 to 9 is
// nonzero; an all-zero row is left out.
bool row_seen(const DeviceHealth& d, size_t row) {
  const size_t base = row * kRowWidth;
  if (d.row_status[base] & 1) return true;
  for (int k = 2; k < kRowWidth; ++k)
    if (d.rows[base + static_cast<size_t>(k)] != 0) return true;
  return false;
}

}  // namespace

std::string render_metrics(const HealthSnapshot& h) {
  Writer w;
  // The device label with its name escaped, shared by every per-device and per-address sample.
  auto dev = [](const DeviceHealth& d) { return "device=\"" + label(d.device) + "\""; };
  // Writes one family, then one sample per device in snapshot order, with value giving each
  // number.
  auto per_device = [&](const char* name, const char* type, const char* help, auto value) {
    w.family(name, type, help);
    for (const DeviceHealth& d : h.devices) w.sample(dev(d), value(d));
  };
  per_device("ksp_device_running", "gauge", "1 while the device's scanner runs.",
             [](const DeviceHealth& d) { return d.running ? 1.0 : 0.0; });
  per_device("ksp_device_loaded", "gauge", "1 when the scanner has loaded its configuration.",
             [](const DeviceHealth& d) { return d.loaded ? 1.0 : 0.0; });
  per_device("ksp_device_driver_error", "gauge", "1 while the driver reports an error text.",
             [](const DeviceHealth& d) { return d.driver_error ? 1.0 : 0.0; });
  per_device("ksp_device_scan_duration_seconds", "gauge", "Duration of the last scan.",
             [](const DeviceHealth& d) { return d.scan_seconds; });
  per_device("ksp_device_scans_total", "counter", "Reads of the device seen by the bridge.",
             [](const DeviceHealth& d) { return static_cast<double>(d.scans); });
  per_device("ksp_device_missed_scans_total", "counter", "Fast scan periods that passed without a read.",
             [](const DeviceHealth& d) { return static_cast<double>(d.missed_scans); });
  per_device("ksp_device_active_alarms", "gauge", "Channels of the device in alarm.",
             [](const DeviceHealth& d) { return static_cast<double>(d.active_alarms); });
  per_device("ksp_device_active_warnings", "gauge", "Channels of the device in warning.",
             [](const DeviceHealth& d) { return static_cast<double>(d.active_warnings); });

  // Row 0 of the driver status table: the whole device.
  for (const RowCounter& c : kRowCounters) {
    w.family(std::string("ksp_device_") + c.name, "counter", c.help);
    // A device whose table lacks a full row 0 gets no sample here, though the family lines are
    // still written.
    for (const DeviceHealth& d : h.devices)
      if (d.rows.size() >= kRowWidth) w.sample(dev(d), d.rows[static_cast<size_t>(c.k)]);
  }
  // Rows 1..: one per IMP address, shown once it has seen traffic.
  auto per_imp = [&](auto sample) {
    // Stops at the last complete row: with 35 values, rows 1 and 2 are visited and the trailing
    // five values are ignored.
    for (const DeviceHealth& d : h.devices)
      for (size_t row = 1; row < d.rows.size() / kRowWidth; ++row)
        if (row_seen(d, row)) sample(d, row, dev(d) + ",address=\"" + std::to_string(row) + "\"");
  };
  w.family("ksp_imp_active", "gauge", "1 once the IMP address has seen traffic since the last reset.");
  per_imp([&](const DeviceHealth& d, size_t row, const std::string& l) {
    // Only the activity bit counts here, unlike row_seen, which also accepts counters; an address
    // shown only for its counters reads 0.
    w.sample(l, (d.row_status[row * kRowWidth] & 1) ? 1 : 0);
  });
  bool any_plain = false;  // a device whose rows count sent bytes
  for (const DeviceHealth& d : h.devices) any_plain = any_plain || !d.imp;
  for (const RowCounter& c : kRowCounters) {
    // For IMP devices, channel 7 of an address row holds the module's scan interval in
    // milliseconds, not sent bytes. Their samples are therefore left out of transmit_bytes_total,
    // and the family is dropped when every device is IMP.
    const bool interval = c.k == 7;
    if (interval && !any_plain) continue;
    w.family(std::string("ksp_imp_") + c.name, "counter", c.help);
    per_imp([&](const DeviceHealth& d, size_t row, const std::string& l) {
      if (!(interval && d.imp)) w.sample(l, d.rows[row * kRowWidth + static_cast<size_t>(c.k)]);
    });
  }
  w.family("ksp_imp_scan_interval_seconds", "gauge", "Scan interval of the IMP module.");
  per_imp([&](const DeviceHealth& d, size_t row, const std::string& l) {
    // Milliseconds to seconds, so 2500 becomes 2.5; devices that are not IMP get no sample.
    if (d.imp) w.sample(l, d.rows[row * kRowWidth + 7] / 1000.0);
  });

  const BridgeFigures& b = h.bridge;
  w.family("ksp_bridge_broker_connected", "gauge", "1 while the bridge is connected to the MQTT broker.");
  w.sample("", b.connected ? 1 : 0);
  w.family("ksp_bridge_broker_connects_total", "counter", "Connections made to the broker.");
  w.sample("", static_cast<double>(b.connects));
  w.family("ksp_bridge_broker_connect_failures_total", "counter",
           "Connection attempts that failed: no connection, closed by the broker before it accepted, refused by it.");
  // Each of the three reasons is written as its own sample, even at 0.
  w.sample("reason=\"unreachable\"", static_cast<double>(b.connects_unreachable));
  w.sample("reason=\"closed\"", static_cast<double>(b.connects_closed));
  w.sample("reason=\"refused\"", static_cast<double>(b.connects_refused));
  w.family("ksp_bridge_subscription_granted", "gauge",
           "1 while the broker has granted the bridge's subscription to the topic filter, 0 refused or not yet granted.");
  // One sample per subscribed topic filter, its pattern escaped as a label value.
  for (const auto& [pattern, granted] : b.subscriptions) w.sample("topic=\"" + label(pattern) + "\"", granted ? 1 : 0);
  w.family("ksp_bridge_messages_published_total", "counter", "MQTT messages handed to the broker connection.");
  w.sample("kind=\"value\"", static_cast<double>(b.values));
  w.sample("kind=\"state\"", static_cast<double>(b.states));
  w.sample("kind=\"alarm\"", static_cast<double>(b.alarms));
  w.sample("kind=\"error\"", static_cast<double>(b.errors));
  w.sample("kind=\"sparkplug\"", static_cast<double>(b.sparkplug));
  w.family("ksp_bridge_alarms_delivered_total", "counter", "Alarm messages the broker acknowledged.");
  w.sample("", static_cast<double>(b.alarms_delivered));
  w.family("ksp_bridge_alarm_queue_length", "gauge", "Alarm messages waiting for the broker.");
  w.sample("", static_cast<double>(b.alarm_queue));
  w.family("ksp_bridge_alarm_queue_limit", "gauge", "Alarm messages the queue holds at most.");
  w.sample("", static_cast<double>(b.alarm_queue_limit));
  w.family("ksp_bridge_alarms_dropped_total", "counter", "Alarm messages dropped because the queue was full.");
  w.sample("", static_cast<double>(b.alarms_dropped));
  w.family("ksp_bridge_alarm_journal_gaps_total", "counter",
           "Alarm journal files that were gone before the bridge had read them to their end.");
  w.sample("", static_cast<double>(b.journal_gaps));
  w.family("ksp_bridge_value_queue_length", "gauge",
           "Value and state messages in the broker connection (not yet written, or at QoS 1 not yet acknowledged).");
  w.sample("", static_cast<double>(b.value_queue));
  w.family("ksp_bridge_value_queue_limit", "gauge", "Value and state messages held in the broker connection at most.");
  w.sample("", static_cast<double>(b.value_queue_limit));
  w.family("ksp_bridge_values_waiting", "gauge",
           "Value and state messages waiting for room in the broker connection, one per topic at most.");
  w.sample("", static_cast<double>(b.values_waiting));
  w.family("ksp_bridge_values_replaced_total", "counter",
           "Value and state messages replaced by a newer one of the same topic while the connection was full.");
  w.sample("", static_cast<double>(b.values_replaced));
  w.family("ksp_bridge_history_kept_total", "counter",
           "Value changes kept on disk because they could not go out live (no broker, primary host offline).");
  w.sample("", static_cast<double>(b.history.kept));
  w.family("ksp_bridge_history_dropped_total", "counter",
           "Value changes the store dropped: the oldest for its size or age bound, or ones it could not write.");
  w.sample("reason=\"size\"", static_cast<double>(b.history.dropped_size));
  w.sample("reason=\"age\"", static_cast<double>(b.history.dropped_age));
  w.sample("reason=\"failed\"", static_cast<double>(b.history.dropped_failed));
  w.family("ksp_bridge_history_forwarded_total", "counter",
           "Kept value changes sent as historical after the outage, per outlet.");
  w.sample("kind=\"json\"", static_cast<double>(b.history_forwarded_json));
  w.sample("kind=\"sparkplug\"", static_cast<double>(b.history_forwarded_sparkplug));
  w.family("ksp_bridge_history_live_waiting", "gauge",
           "Live value changes waiting in memory, the newest per channel, until the history has gone out, per outlet.");
  w.sample("kind=\"json\"", static_cast<double>(b.live_held_json));
  w.sample("kind=\"sparkplug\"", static_cast<double>(b.live_held_sparkplug));
  w.family("ksp_bridge_history_live_replaced_total", "counter",
           "Live value changes that waited behind the history and were replaced by a newer one of their channel.");
  w.sample("kind=\"json\"", static_cast<double>(b.live_replaced_json));
  w.sample("kind=\"sparkplug\"", static_cast<double>(b.live_replaced_sparkplug));
  w.family("ksp_bridge_history_rows", "gauge", "Value changes waiting in the store.");
  w.sample("", static_cast<double>(b.history.rows));
  w.family("ksp_bridge_history_bytes", "gauge", "Bytes the waiting value changes take in the store.");
  w.sample("", static_cast<double>(b.history.bytes));
  w.family("ksp_bridge_history_errors_total", "counter",
           "Store operations that failed (disk full, folder not writable, a damaged database moved aside).");
  w.sample("", static_cast<double>(b.history.errors));
  w.family("ksp_bridge_history_failing", "gauge", "1 while the store cannot keep value changes.");
  w.sample("", b.history.failing ? 1.0 : 0.0);
  w.family("ksp_bridge_set_requests_total", "counter", "Write requests received on set topics.");
  w.sample("result=\"written\"", static_cast<double>(b.writes_done));
  w.sample("result=\"refused\"", static_cast<double>(b.writes_refused));
  w.sample("result=\"retained\"", static_cast<double>(b.writes_retained));
  w.family("ksp_bridge_table_notifications_total", "counter", "Table change signals received.");
  w.sample("", static_cast<double>(b.notifications));
  return w.text();
}

}  // namespace bridge
