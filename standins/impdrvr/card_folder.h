// A folder of simulated cards (KSP_IMPSIM_CARD names a folder): the card at
// each I/O address has a simulator of its own at card_file(folder, address,
// "sock"), and a process uses a card only while it holds the flock of the
// card's lock file beside it. The kernel drops the flock when the process
// ends however it ends, so a card is free again once its holder disconnects
// or dies. Paths of this kind are numbered from kFolderPathBase, above those
// a single simulator hands out.
#pragma once
#include <cstdint>
#include <string>

#include "impsim/card_protocol.h"

namespace impdrvr {

constexpr int kFolderPathBase = 16;
constexpr int kFolderPaths = 16;

inline bool is_folder_path(int path) { return path >= kFolderPathBase && path < kFolderPathBase + kFolderPaths; }

// Claims a path for the card address in the folder; the path, or -1 when
// every path is taken. Nothing is opened before folder_init.
int16_t folder_connect(const std::string& folder, uint16_t address);
// Takes the card of the path: its flock, its simulator and the simulator's
// Init. 0 when the card answers; otherwise minus the reason (ENXIO: no card
// at that address, EBUSY: another process holds it, EBADF: no such path)
// and the path holds nothing.
int folder_init(int16_t path);
// One request to the simulator of a path that folder_init made ready (the
// request's path is set to the simulator's own). False with errno when the
// path is not ready (ENXIO) or its simulator does not answer.
bool folder_call(int16_t path, impsim::CardRequest& q, impsim::CardAnswer& r);
// Gives the card back (its flock and its simulator connection) and frees
// the path.
void folder_disconnect(int16_t path);

}  // namespace impdrvr
