// Messages between the simulated card library (libimpdrvr.so) and the
// simulator: one SOCK_SEQPACKET datagram per request and per answer over the
// Unix socket named by KSP_IMPSIM_CARD, or, when that names a folder of
// cards, over the socket of the card at the I/O address asked for.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace impsim {

constexpr const char* kCardSocketEnv = "KSP_IMPSIM_CARD";

// In a folder of cards, the files of the card at an I/O address: its
// simulator's socket ("sock") and the file whose flock the process using
// the card holds ("lock"), e.g. <folder>/card_d400.sock.
inline std::string card_file(const std::string& folder, uint16_t address, const char* kind) {
  char name[32];
  std::snprintf(name, sizeof name, "/card_%04x.%s", static_cast<unsigned>(address), kind);
  return folder + name;
}

enum class CardOp : uint32_t { Connect = 1, Init, Tx, Test, String, PowerOff, Disconnect };

#pragma pack(push, 1)
struct CardRequest {
  uint32_t op;
  int32_t path;
  int32_t address;
  int32_t block;
  int32_t length;
  uint32_t card_address;
  uint8_t data[256];
};
struct CardAnswer {
  int32_t status;  // path, status or test result, as the operation defines
  int32_t length;
  uint8_t data[256];
};
#pragma pack(pop)
static_assert(sizeof(CardRequest) == 280);
static_assert(sizeof(CardAnswer) == 264);

}  // namespace impsim
