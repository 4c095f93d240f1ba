// The remote file write ("WF") into the server's configuration folder.
#pragma once
#include <cstddef>
#include <string>

namespace kspd {

struct FileWrite {
  std::string path;       // as sent: may begin with a variable name
  long length = 0;
  long offset = 0;
  int move_method = 0;    // 0 from the start, 1 current (= start), 2 from the end
  long access = 0;        // must include GENERIC_WRITE
  int disposition = 0;    // 1 create new .. 5 truncate existing
  const char* data = nullptr;
};

// Parses the fields after "WF," (nine tab-terminated fields, then exactly
// `length` data bytes). False when malformed.
bool parse_file_write(const char* text, size_t size, FileWrite* out);

// Writes into the file below `config_folder` that the path names, without
// following links and without leaving the folder. The file is replaced
// whole as a kept file (the old bytes with the write applied); a device
// folder's "config" goes through the configuration writer, so that its XML
// form follows where the folder keeps one. The bytes written, or -1 with
// the reply's error number in *error (nothing written then).
long write_config_file(const std::string& config_folder, const FileWrite& w, int* error);

}  // namespace kspd
