// The tables the server host creates from its device list.
#pragma once
#include <string>
#include <vector>

#include "ksp/devcap.h"

namespace kspd {

struct TableOptions {
  int loggers = 0;
  int pid = 0;  // the server's own process id: owner of its processors
};

constexpr const char* kSyserPrefix = "SY";

// Creates the device, processor, logger and error tables and every channel
// table; on failure removes what it made. 0, or -1 with `error`.
int create_server_tables(const std::vector<ksp::DevCapEntry>& devices, const TableOptions& options,
                         std::string* error);
void remove_server_tables();

}  // namespace kspd
