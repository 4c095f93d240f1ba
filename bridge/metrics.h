// Driver health in the Prometheus text exposition format (version 0.0.4):
// per device the state, scan figures and alarm counts plus the device row
// of its driver status table, per IMP address the traffic counters of its
// row, and the bridge's own counters. Built from a snapshot that the main
// loop refreshes, so the HTTP thread never touches the shared tables.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "history_store.h"

namespace bridge {

struct DeviceHealth {
  std::string device;
  bool imp = false;  // IMP rows carry the scan interval in place of the sent bytes
  bool running = false, loaded = false, driver_error = false;
  double scan_seconds = 0;
  uint64_t scans = 0, missed_scans = 0;
  int active_alarms = 0, active_warnings = 0;
  std::vector<float> rows;  // driver status rows x 10 channels
  std::vector<uint32_t> row_status;
};

struct BridgeFigures {
  bool connected = false;
  uint64_t connects = 0;
  uint64_t values = 0, states = 0, alarms = 0, errors = 0;  // messages published
  uint64_t sparkplug = 0;  // Sparkplug B messages published
  uint64_t alarms_delivered = 0;
  uint64_t alarm_queue = 0, alarm_queue_limit = 0, alarms_dropped = 0, journal_gaps = 0;
  uint64_t value_queue = 0, value_queue_limit = 0, values_waiting = 0, values_replaced = 0;
  // Connection attempts that failed, by kind (MqttSession's ConnectFailures).
  uint64_t connects_unreachable = 0, connects_closed = 0, connects_refused = 0;
  // The subscriptions of the connection: pattern, granted by the broker.
  std::vector<std::pair<std::string, bool>> subscriptions;
  uint64_t writes_done = 0, writes_refused = 0, writes_retained = 0;
  uint64_t notifications = 0;
  // Store and forward (HistoryStore): rows kept, dropped by reason, held
  // now, forwarded per outlet, failed operations, whether it fails now.
  HistoryFigures history;  // the store's figures; failing also while it is not open
  uint64_t history_forwarded_json = 0, history_forwarded_sparkplug = 0;
  // Live changes waiting behind the history per outlet (LiveHold): now,
  // and replaced by a newer reading of their channel.
  uint64_t live_held_json = 0, live_held_sparkplug = 0;
  uint64_t live_replaced_json = 0, live_replaced_sparkplug = 0;
};

struct HealthSnapshot {
  std::vector<DeviceHealth> devices;
  BridgeFigures bridge;
};

std::string render_metrics(const HealthSnapshot& h);

}  // namespace bridge
