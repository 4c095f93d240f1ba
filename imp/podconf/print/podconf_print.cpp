// podconf.so: the print library of the configuration program. Its two
// routines draw the configuration report on the printer's painter (the
// device context the program passes), 110 lines of up to 200 characters a
// page in the painter's fixed-pitch font, and start a new page on the
// printer after each page. A negative result tells the program the
// printing failed.
#include <QPagedPaintDevice>
#include <QLocale>
#include <QPainter>

#include "config_report.h"
#include "print_library.h"

namespace {

using namespace podconf;

int draw_pages(void* dc, const std::vector<std::string>& lines) {
  auto* painter = static_cast<QPainter*>(dc);
  if (!painter || !painter->isActive()) return -1;
  auto* device = dynamic_cast<QPagedPaintDevice*>(painter->device());
  const QRect area = painter->viewport();
  const qreal step = static_cast<qreal>(area.height()) / kReportLinesPerPage;
  const qreal ascent = QFontMetricsF(painter->font()).ascent();
  // Each word starts at its own character column: the columns stay in line
  // whatever widths the font gives its letters.
  const qreal cell = static_cast<qreal>(area.width()) / kReportColumns;
  auto pages = paginate_report(lines, lines.empty() ? std::string() : lines.front());
  for (size_t p = 0; p < pages.size(); ++p) {
    if (p > 0 && !(device && device->newPage())) return -1;
    qreal y = ascent;
    for (const std::string& bytes : pages[p]) {
      const QString line = QString::fromStdString(bytes);
      for (qsizetype at = 0; at < line.size();) {
        if (line[at] == ' ') {
          ++at;
          continue;
        }
        qsizetype end = line.indexOf(' ', at);
        if (end < 0) end = line.size();
        painter->drawText(QPointF(cell * static_cast<qreal>(at), y), line.mid(at, end - at));
        at = end;
      }
      y += step;
    }
  }
  return static_cast<int>(pages.size());
}

ReportDevice report_device(const char* server, const ksp::DevCapRecord* devcap, const ImpDeviceSettings* settings,
                           const ChanRecord* records) {
  ReportDevice d;
  d.server = server ? server : "";
  if (devcap) d.devcap = *devcap;
  d.settings = settings;
  d.records = records;
  // The user's decimal separator, as the program's fields show it.
  const QString point = QLocale().decimalPoint();
  if (point.size() == 1 && point[0].unicode() < 128) d.decimal = static_cast<char>(point[0].unicode());
  return d;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int PrintConfig(void* dc, const char* server,
                                                                  const ksp::DevCapRecord* devcap, int, int first,
                                                                  int last, const ImpDeviceSettings* settings,
                                                                  const ChanRecord* records) {
  if (!devcap || !records) return -1;
  return draw_pages(dc, channel_report(report_device(server, devcap, settings, records), first, last));
}

extern "C" __attribute__((visibility("default"))) int PrintAllConfig(
    void* dc, const char* server, const ksp::DevCapRecord* devcap, uint8_t auto_enable, uint8_t save_outputs,
    uint8_t save_by_tag, uint32_t save_rate, const ImpDeviceSettings* settings, ChanRecord* const* records) {
  if (!devcap || !settings || !records || !*records) return -1;
  ReportDevice d = report_device(server, devcap, settings, *records);
  d.auto_enable = auto_enable;
  d.save_outputs = save_outputs;
  d.save_by_tag = save_by_tag;
  d.save_rate = save_rate;
  return draw_pages(dc, full_report(d));
}

// The routine types the program looks up must match these definitions.
static_assert(std::is_same_v<decltype(&PrintConfig), PrintConfigFn>);
static_assert(std::is_same_v<decltype(&PrintAllConfig), PrintAllConfigFn>);
