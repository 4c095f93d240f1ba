// Writes that MQTT clients ask for on `<base>/<device>/<channel id>/set`:
// only channels on the bridge's allow list (empty by default, so writes
// are off), only channels of the device the topic names, and then exactly
// as `kspctl set` does: the requested value (or state) into the value
// table under its lock, and signal 305 to the table's owner.
#pragma once
#include <string>
#include <vector>

namespace bridge {

struct WriteRequest {
  std::string device;   // topic level
  std::string channel;  // "AO3" as given
  std::string value;    // the text to write
};

// Splits `<base>/<device>/<channel>/set`. False when the topic is not a
// set topic under `base`.
bool parse_set_topic(const std::string& base, const std::string& topic, WriteRequest* out);
// The value of a payload: a bare number or state ("12.5", "on") or a JSON
// object {"value": 12.5}. False with a reason when it is neither.
bool parse_set_payload(const std::string& payload, std::string* value, std::string* reason);

class WriteGate {
 public:
  explicit WriteGate(std::vector<std::string> allowed);  // upper-case references
  bool enabled() const { return !allowed_.empty(); }
  bool allowed(const std::string& channel) const;
  // Checks and performs a request whose device owns the channel's table
  // (`owner_ok`). 0 with a confirmation, or -1 with the reason.
  int perform(const WriteRequest& r, bool owner_ok, std::string* message) const;

 private:
  std::vector<std::string> allowed_;
};

}  // namespace bridge
