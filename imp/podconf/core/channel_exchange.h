// The channel export file: the document's channel records as delimited
// text lines of 43 columns (an analogue or a digital line per record), and
// reading such a file back into the records. The hardware areas of the
// records are never written nor read.
#pragma once
#include <cstdint>
#include <string>

#include "dm/chanrecord.h"

namespace podconf {

// The option record the import/export dialog fills (kept by the module list
// view between uses).
struct ImportExportOptions {
  int32_t width = 0;      // field width of real numbers
  int32_t decimals = 0;   // digits after the decimal separator
  char separator[3] = {};
  char line_end[3] = {};
  char file[260] = {};
  uint8_t header = 0;     // non-zero: a header line first
};

constexpr int kExportColumns = 43;
// The column names, "CHANNEL" to "AE_DELAY".
extern const char* const kExportColumnNames[kExportColumns];

enum class ExportMode { replace, append };

// Writes channels first..last (1-based; record n-1 for channel n). `replace`
// creates or truncates the file and writes the header when asked; `append`
// adds at the end without a header. Reals use `decimal_point`. 0, or -1
// with errno.
int export_channels(const ImportExportOptions& options, ExportMode mode, const std::string& prefix, int first,
                    int last, const ChanRecord* records, char decimal_point = '.');

// One record's line without its line end (exposed for the report and tests).
std::string export_line(const ImportExportOptions& options, const std::string& prefix, int channel,
                        const ChanRecord& record, char decimal_point = '.');

// Reads the file into records of channels first..last whose lines carry
// `prefix`. Lines are read in windows of 3073 bytes; a line without its line
// end stops the import (-1, the lines before it stay taken). 0 when the
// whole file was read, -1 with errno otherwise (EINVAL for bad options).
int import_channels(const ImportExportOptions& options, const std::string& prefix, int first, int last,
                    ChanRecord* records, char decimal_point = '.');

// Reads one line (without its line end) into a record. False when the line
// has no type or its type is above 4 (the record is then unchanged).
bool import_line(const std::string& line, const std::string& separator, ChanRecord* record,
                 char decimal_point = '.');

}  // namespace podconf
