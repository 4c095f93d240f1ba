// The channel export file: the document's channel records as delimited
// text lines of 43 columns (an analogue or a digital line per record), and
// reading such a file back into the records. The hardware areas of the
// records are never written nor read.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// Why a file written with these options could not be read back as it was
// written: a separator that is empty, holds a space (texts are padded with
// spaces), a digit, a sign or a decimal separator (of either kind: numbers
// are written with `decimal_point`), or shares a character with the line
// end. Empty when the options are sound.
std::string separator_refusal(const ImportExportOptions& options, char decimal_point);

// Why channels first..last cannot be exported with these options: the
// separator's refusal, or the first text of a record that holds the
// separator or a line end character. Empty when they can.
std::string export_refusal(const ImportExportOptions& options, int first, int last, const ChanRecord* records,
                           char decimal_point);

// Writes channels first..last (1-based; record n-1 for channel n). `replace`
// writes the header when asked and replaces the file whole (a temporary
// file, synced and renamed over it: a failed write leaves the old file);
// `append` adds at the end of a regular file without a header. A name that
// is not a regular file (a FIFO, device or folder) is refused. Reals use
// `decimal_point`. 0, or -1 with errno (EINVAL when export_refusal()
// refuses or the file is not a regular one; the text in `why`).
int export_channels(const ImportExportOptions& options, ExportMode mode, const std::string& prefix, int first,
                    int last, const ChanRecord* records, char decimal_point = '.', std::string* why = nullptr);

// What an import did, line by line.
struct ImportReport {
  int lines = 0;                     // lines read, each with its line end
  int headers = 0;                   // of them, lines of column names
  int taken = 0;                     // lines read into a record
  std::vector<std::string> skipped;  // one entry per line not taken: "line N: why"
  // Lines taken with checks switched off as the channel dialog switches
  // them off: "line N: AI10: warning".
  std::vector<std::string> adjusted;
  // Lines taken for a channel an earlier line was taken for: the later
  // line's values stand. "line N: AI5 again, replacing line M".
  std::vector<std::string> repeated;
  std::string stopped;               // why the reading stopped before the end of the file ("" when it did not)
  // Called now and then with the bytes read so far and the file's size;
  // false cancels the import (nothing is taken).
  std::function<bool(long long done, long long total)> progress;
};

// One record's line without its line end (exposed for the report and tests).
std::string export_line(const ImportExportOptions& options, const std::string& prefix, int channel,
                        const ChanRecord& record, char decimal_point = '.');

// The report shown after an import of `file`: the counts, why reading
// stopped, and the reasons of the first skipped lines.
std::string import_report_text(const ImportReport& report, const std::string& file);

// The longest line (without its line end) that the import reads: a line
// and its line end fit in the 3073-byte read window.
size_t longest_import_line(const std::string& line_end);

// The line end of the first line of `bytes` ("\r\n", "\n", "\r"), or ""
// when it holds none.
std::string detect_line_end(std::string_view bytes);

// Reads the file into records of channels first..last whose lines carry
// `prefix`. A UTF-8 byte order mark at the start is passed over. Lines are
// read in windows of 3073 bytes; a line without its line end, or longer
// than the window, stops the import (-1 with ENODATA, the lines before it
// stay taken). Each line is held to the channel dialog's rules
// (import_line). Nothing is taken, and -1 returned with EINVAL, when the
// file's lines end otherwise than the options say or its numbers use the
// other decimal separator; -1 with ECANCELED when the progress callback
// cancels. 0 when the whole file was read, -1 with errno otherwise (EINVAL
// for bad options); the reason is in report->stopped.
int import_channels(const ImportExportOptions& options, const std::string& prefix, int first, int last,
                    ChanRecord* records, char decimal_point = '.', ImportReport* report = nullptr);

// Reads one line (without its line end) into a record, held to the channel
// dialog's rules: 43 fields, a type from 0 to 4, flags 0 or 1, priorities
// 0..255, delays 0..65535, finite reals a float can hold, texts within
// their fields (counted in bytes, as the record holds them), and the limit
// checks of check_channel_limits(), whose warnings' string ids go to
// `warnings`. Returns "" when taken, otherwise why the line was refused
// (the record is then unchanged).
std::string import_line(const std::string& line, const std::string& separator, ChanRecord* record,
                        char decimal_point = '.', std::vector<int>* warnings = nullptr);

}  // namespace podconf
