// vq_chanview /S "<server>" [prefix]: the live values of one channel table
// of the server (AI unless a prefix is given, changeable in the window),
// read every second, with the trend of the selected channels.
#include <QApplication>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "chan_monitor.h"

namespace {

const char kHelp[] =
    "Usage: vq_chanview [/S server] [prefix]\n"
    "Shows the channels of one table of the server (AI unless a prefix is given)\n"
    "with their tag, status and value, read every second. Select rows to see their\n"
    "trend over the last minutes (alarm limits dashed, invalid stretches as gaps);\n"
    "Pause holds the trend, Export CSV/PNG saves what it shows.\n"
    "  /S server   the server whose tables are read (this machine's tables)\n"
    "  --help      this text\n"
    "  --version   the program's version\n"
    "Environment: KSP_INSTANCE (the server instance whose tables are read)\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(kHelp, stdout);
      return 0;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("vq_chanview %s\n", KSP_VERSION);
      return 0;
    }
    if (argv[i][0] == '-' && argv[i][1] == '-') {
      fprintf(stderr, "vq_chanview: unknown option %s\nRun with --help for more information.\n", argv[i]);
      return 2;
    }
  }
  QApplication qt(argc, argv);
  setlocale(LC_NUMERIC, "C");
  QStringList args = qt.arguments();
  QString server = ".";
  QString prefix = "AI";
  for (int i = 1; i < args.size(); ++i) {
    if (args[i].compare("/S", Qt::CaseInsensitive) == 0 && i + 1 < args.size()) server = args[++i];
    else prefix = args[i].toUpper();
  }
  chanview::ChannelMonitor window(server, prefix);
  window.Refresh();
  window.show();
  return qt.exec();
}
