// The alarm message that value writers send to the alarm processor's
// mailslot "xalarms": one 296-byte datagram.
#pragma once
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct AlarmMessage {
  char prefix[2];
  uint16_t channel;   // 1-based; bit 15 = status bit 5 (raise and clear only)
  uint16_t delay;     // alarm raise only
  uint16_t zero6;
  uint32_t flags;
  uint32_t value;     // float bits, or 0x7FFFFFFF without a value
  char computer[16];
  char user[260];
  uint32_t zero292;
};
#pragma pack(pop)
static_assert(sizeof(AlarmMessage) == 296);
static_assert(offsetof(AlarmMessage, flags) == 8);
static_assert(offsetof(AlarmMessage, value) == 12);
static_assert(offsetof(AlarmMessage, computer) == 16);
static_assert(offsetof(AlarmMessage, user) == 32);

constexpr uint32_t DM_ALARM_NO_VALUE = 0x7FFFFFFF;
constexpr uint16_t DM_ALARM_CHANNEL_INVALID = 0x8000;

// Message flags.
constexpr uint32_t DM_MSG_CLEAR = 1u << 0;
constexpr uint32_t DM_MSG_WARNING = 1u << 2;
constexpr uint32_t DM_MSG_OUTPUT = 1u << 3;  // copy of status bit 7
constexpr uint32_t DM_MSG_HIGH = 1u << 4;
constexpr uint32_t DM_MSG_DRIVE_COMMON = 1u << 5;
constexpr int DM_MSG_PRIORITY_SHIFT = 7;  // bits 7-14
constexpr uint32_t DM_MSG_PRIORITY_MASK = 0xFFu << DM_MSG_PRIORITY_SHIFT;

// Status word bits.
constexpr uint32_t DM_ST_SIGCHANGE = 1u << 0;  // digital: the state
constexpr uint32_t DM_ST_CONFIRMED = 1u << 1;
constexpr uint32_t DM_ST_ALARM_HIGH = 1u << 2;
constexpr uint32_t DM_ST_EVENT = 1u << 3;
constexpr uint32_t DM_ST_EVENT_HIGH = 1u << 4;
constexpr uint32_t DM_ST_INVALID = 1u << 5;
constexpr uint32_t DM_ST_NODELAY = 1u << 6;
constexpr uint32_t DM_ST_OUTPUT = 1u << 7;
constexpr uint32_t DM_ST_WARNING_HIGH = 1u << 9;
constexpr uint32_t DM_ST_WARNING = 1u << 10;
constexpr uint32_t DM_ST_ALARM = 1u << 11;
