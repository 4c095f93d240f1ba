// The Sparkplug dialect of the bridge: what goes out when, over the node's
// encoder (SparkplugNode). Births per session (NBIRTH, a DBIRTH per live
// device) and on the primary host's coming online or a rebirth request,
// DDEATH when a device stops, a device's changes held for a scan period
// into one DDATA, alarms as DDATA, kept changes as historical DDATA, DCMD
// through the write checks, the primary host's STATE, and the NDEATH the
// node leaves a broker after.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge_config.h"
#include "channel_watch.h"
#include "device_state.h"
#include "history_store.h"
#include "metrics.h"
#include "mqtt_session.h"
#include "sparkplug_node.h"
#include "write_requests.h"

namespace bridge {

class SparkplugOutlet {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the NDEATH before leaving a broker waits for its
  // acknowledgement.
  static constexpr int kGoodbyeMs = 5000;

  // What the outlet asks of the bridge around it.
  struct Links {
    // Publishes on the session; false when the connection did not take it.
    std::function<bool(const std::string& topic, const std::string& payload, int qos, bool retain, int* mid)> send;
    // Ends the connection; the session goes on to the next broker.
    std::function<void()> leave_broker;
    // The node was born: what the store and the alarm feed owe goes now.
    std::function<void()> born;
    // Whether the session is connected, as the main loop has seen it.
    std::function<bool()> online;
    // Whether the server's tables are there.
    std::function<bool()> server_running;
    // The device a write names (-1 with the reason when none), and the
    // write through the allow list (0, or -1 with the reason).
    std::function<int(const std::string& device, std::string* reason)> write_target;
    std::function<int(int device, const WriteRequest& r, std::string* reason)> write;
  };

  SparkplugOutlet(const BridgeConfig& c, const ChannelWatch& watch, const DeviceStates& states,
                  BridgeFigures& figures, Links links);

  // The will of each session: the death certificate with its own bdSeq.
  SessionWill will();
  // The subscriptions of each connection: NCMD, DCMD, the host's STATE.
  std::vector<std::string> patterns() const;

  // What a batch of changes means for the node: whether each reading's
  // status word changed, and the born devices whose channel texts or
  // limits changed (a reconfigure: a DDATA cannot carry them, a new
  // DBIRTH does). The batch is then the newest reading of its channels.
  struct Marks {
    std::vector<bool> status_changed;
    std::set<int> reconfigured;
  };
  Marks take(const std::vector<ChannelReading>& changes);
  // The newest reading of every channel, for the births.
  void remember(const std::vector<ChannelReading>& readings);
  // Live changes: new births for the reconfigured devices, the rest held
  // for their device's DDATA.
  void live(const std::vector<ChannelReading>& changes, Marks& marks);

  bool born() const { return node_born_; }
  bool leaving() const { return leave_after_.has_value(); }

  // The session's events.
  void connected();
  void disconnected();
  void published(int mid);
  void message(const std::string& topic, const std::string& payload);

  // Devices started or stopped.
  void states_changed(const std::vector<int>& devices);
  // The server removed its tables: every born device dies.
  void server_gone();
  // NBIRTH (seq 0) and a DBIRTH for every live device.
  void births();

  // An alarm line as the String metric "Alarm" of its device (of the node
  // for a table no born device owns); false when the connection refused it.
  bool alarm(int device, const std::string& line, const std::string& place, bool historical, int* mid);
  // Kept changes from rows[from]: one historical DDATA of the consecutive
  // rows of one device (HistoryForwarder::Send).
  int forward(const std::vector<HistoryRow>& rows, size_t from, size_t* used, int* mid);
  // The orderly stop's NDEATH; false when the connection did not take it.
  bool goodbye(int* mid);

  // The next timer (a held DDATA, the NDEATH's deadline), and its work.
  std::optional<Clock::time_point> next_due() const;
  void due(Clock::time_point now);

 private:
  // ---- One DDATA per device and pass -----------------------------------------
  // A scanner publishes its tables one by one through its pass (each kind
  // when read, the status rows after each exchange), a notification each.
  // The changes of a device are held from the first one for a scan period
  // (20 ms at least, 1 s at most), then go out as one DDATA: the channels
  // that changed, by alias, each channel once with its newest reading.
  struct HeldData {
    std::vector<ChannelReading> readings;
    std::vector<bool> status_changed;
    std::unordered_map<uint64_t, size_t> index;  // channel key -> readings
    Clock::time_point due{};
  };
  int ddata_hold_ms(int device) const;
  void send_held(int device);
  const std::string& device_name(int d) const { return watch_.devices()[static_cast<size_t>(d)].name; }
  bool send(const std::string& topic, const std::string& payload, int qos, int* mid = nullptr);
  bool device_alive(int d) const;
  void device_birth_or_death(int d);
  void device_death(int d);
  void host_state(const std::string& payload);
  void write(const std::string& device_text, const SparkplugCommand& c);
  void leave_broker();

  const BridgeConfig& c_;
  const ChannelWatch& watch_;
  const DeviceStates& states_;
  BridgeFigures& figures_;
  Links links_;
  SparkplugNode node_;
  // The newest reading per device and channel, the devices born in this
  // session, the primary host's state.
  std::unordered_map<uint64_t, ChannelReading> latest_;  // by SparkplugNode::channel_key
  std::set<int> born_;
  bool node_born_ = false, host_online_ = false;
  // The NDEATH the node leaves its broker after (its acknowledgement, or
  // leave_by_ when none comes).
  std::optional<int> leave_after_;
  Clock::time_point leave_by_{};
  std::map<int, HeldData> held_;  // by device
  // The timestamps of the primary host's last STATE online and offline.
  std::optional<uint64_t> host_online_at_, host_offline_at_;
  std::string last_write_error_;
};

}  // namespace bridge
