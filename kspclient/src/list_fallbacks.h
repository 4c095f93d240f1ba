// The server's own list files, read from its KSP_CURRENT_CONFIG folder when
// the server does not answer.
#pragma once
#include <string>

#include "ksp/request_client.h"

namespace ksp {

// The DEVCAP.TXT line of the device: 1 with `out` filled, 0 when not found,
// -1 when the file cannot be opened, -2 with the parse report.
int devcap_fallback(const std::string& server, const std::string& device_identifier, DevCapRecord* out,
                    std::string* parse_error);
// The number of loggers LOGCAP.TXT lists (lines that are blank or begin
// with "*" do not count), or -1 when it cannot be read.
int logcap_count(const std::string& server);

}  // namespace ksp
