// The card library's side of one simulator connection.
#pragma once
#include "impsim/card_protocol.h"

namespace impdrvr {

// A connection to the simulator's card socket at `path`: fd, or -1 with
// errno. A simulator that stops answering fails a request after 5 s.
int connect_simulator(const char* path);
// One request and its whole answer on a connection; errno tells why when
// the request was not sent or not answered.
enum class Exchange { Answered, NotSent, NotAnswered };
Exchange exchange(int fd, const impsim::CardRequest& q, impsim::CardAnswer& r);

}  // namespace impdrvr
