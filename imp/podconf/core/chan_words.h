// The channel record pieces that the module and channel dialogs edit: the
// mode word of the channel's layout (analog types 0, 2, 4 keep it at the
// start of the analog hardware area, digital types 1 and 3 at the start of
// the digital one) and the clearing of a record for a new channel type.
#pragma once
#include <cstdint>
#include <cstring>

#include "dm/chanrecord.h"
#include "imp/channel_mode.h"

namespace podconf {

inline bool is_analog_type(int type) { return type == DM_CHAN_AI || type == DM_CHAN_AO || type == DM_CHAN_CI; }

inline uint32_t mode_word(const ChanRecord& r) {
  return is_analog_type(r.a.Type) ? imp_analogue_hw(&r)->Mode : imp_digital_hw(&r)->DigitalMode;
}
inline void set_mode_word(ChanRecord& r, uint32_t word) {
  if (is_analog_type(r.a.Type))
    imp_analogue_hw(&r)->Mode = word;
  else
    imp_digital_hw(&r)->DigitalMode = word;
}
inline int chan_mode_code(const ChanRecord& r) { return imp_mode_code(mode_word(r)); }
inline void set_chan_mode_code(ChanRecord& r, int code) { set_mode_word(r, imp_with_mode_code(mode_word(r), code)); }
inline int chan_range(const ChanRecord& r) { return imp_sub_range(mode_word(r)); }

inline void set_chan_enabled(ChanRecord& r, bool on) {
  if (on)
    r.a.Flags |= DM_AF_ENABLE;
  else
    r.a.Flags &= ~DM_AF_ENABLE;
}

// The record from its flags to its end cleared; then the type set.
inline void clear_for_type(ChanRecord& r, int type) {
  memset(r.bytes + offsetof(ChanRecordAnalog, Flags), 0, sizeof r.bytes - offsetof(ChanRecordAnalog, Flags));
  r.a.Type = static_cast<uint8_t>(type);
}

}  // namespace podconf
