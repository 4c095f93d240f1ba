// The bridge as a Sparkplug B 3.0 edge node: its topics, the birth/death
// sequence (bdSeq, kept in the state folder, one more per session), the
// message sequence (seq 0..255, 0 at NBIRTH), the channels' aliases, and
// the protobuf payloads of every message kind. SparkplugOutlet decides
// when each goes out; this class only encodes.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "channel_watch.h"

namespace bridge {

// The node metrics of an NBIRTH.
struct NodeFigures {
  bool server_running = false;
  int devices = 0;
  uint64_t values = 0, alarms = 0, writes_done = 0, writes_refused = 0;
  std::string last_write_error;
};

// One metric of an NCMD or DCMD.
struct SparkplugCommand {
  std::string name;  // "" when given by alias only
  uint64_t alias = 0;
  bool has_alias = false;
  // The value as a write request's text ("12.5", "on"), "" when none.
  std::string value;
  bool boolean = false, boolean_value = false;
};

// A primary host's STATE message (3.0): {"online": ..., "timestamp": ...}.
struct HostState {
  bool online = false;
  uint64_t timestamp = 0;  // ms since 1970, the host's
};

class SparkplugNode {
 public:
  SparkplugNode(std::string group, std::string node, std::string bdseq_file);

  // The death certificate of the next session: bdSeq one more than the
  // last (kept whole in the state folder before it is used). "" with the
  // reason in `error` when it cannot be kept.
  std::string next_death(std::string* error);
  uint64_t bdseq() const { return bdseq_; }

  std::string node_topic(const char* kind) const;  // spBv1.0/G/<kind>/N
  std::string device_topic(const char* kind, const std::string& device) const;
  std::string state_topic(const std::string& host) const { return "spBv1.0/STATE/" + host; }

  // NBIRTH: seq 0, bdSeq, Node Control/Rebirth and the node metrics.
  std::string nbirth(const NodeFigures& f, uint64_t now_ms);
  std::string ndeath() const;  // the same bdSeq, for an orderly stop
  // NDATA: the last refused write's reason.
  std::string ndata_write_error(const std::string& reason, uint64_t now_ms);
  // DBIRTH: every channel with name, alias, datatype, value and properties.
  std::string dbirth(int device, const std::vector<ChannelReading>& channels, uint64_t now_ms);
  // DDATA: the changed channels changed[from, to) by alias only; a
  // channel's status word goes with it when it changed (`status_changed`,
  // one flag per reading of `changed`).
  // `historical`: changes that waited in the store; every metric carries
  // is_historical and its reading's own time.
  std::string ddata(int device, const std::vector<ChannelReading>& changed, const std::vector<bool>& status_changed,
                    size_t from, size_t to, uint64_t now_ms, bool historical = false);
  std::string ddeath(uint64_t now_ms);
  // DDATA with the String metric "Alarm" (the journal line and its place).
  std::string alarm(const std::string& text, bool historical, uint64_t now_ms);

  // The alias of a channel: numbered from 1 in the order the node first
  // names them, the same at every birth of the process (small numbers keep
  // a DDATA short). Its inverse; false when no channel has it.
  uint64_t alias_of(int device, const std::string& prefix, int channel);
  bool channel_of(uint64_t alias, int* device, std::string* channel_id) const;
  // One number for a device's channel (device, table prefix, channel).
  static uint64_t channel_key(int device, const std::string& prefix, int channel);

  // The metrics of an NCMD/DCMD payload; false when it does not decode.
  static bool decode_commands(const std::string& payload, std::vector<SparkplugCommand>* out);

  // A STATE payload; false with the reason in `why` when it is not one
  // (not JSON, "online" not a boolean, no whole-number "timestamp").
  static bool parse_state(const std::string& payload, HostState* out, std::string* why);

  uint64_t next_seq();

 private:
  std::string group_, node_, bdseq_file_;
  uint64_t bdseq_ = 0;
  uint64_t seq_ = 0;
  std::unordered_map<uint64_t, uint64_t> aliases_;     // channel key -> alias
  std::vector<std::pair<int, std::string>> channels_;  // alias - 1 -> device, channel id
};

// Milliseconds since 1970 of a FILETIME (0 stays 0).
uint64_t unix_ms(uint64_t filetime);

}  // namespace bridge
