// vq_chanview /S "<server>" [prefix]: the live values of one channel table
// of the server (AI unless a prefix is given, changeable in the window),
// read every second, with the trend of the selected channels.
#include <QApplication>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chan_monitor.h"

namespace {

const char kHelp[] =
    "Usage: vq_chanview [/S server] [--history-minutes N] [prefix]\n"
    "Shows the channels of one table of the server (AI unless a prefix is given)\n"
    "with their tag, status and value, read every second. Select rows to see their\n"
    "trend over the last minutes, one pane per unit (alarm limits dashed and\n"
    "labelled, invalid stretches as gaps, the mouse reads the values at its time);\n"
    "the wheel zooms and a drag pans over the kept history, holding the view until\n"
    "Pause is cleared. Pause holds the trend, Export CSV/PNG saves what it shows.\n"
    "Every channel of the table is kept for the history's minutes, so that a row\n"
    "selected later has its trend at once: 16 bytes a sample, a sample a second,\n"
    "about 1 MB a minute for 1000 channels (60 MB for the hour).\n"
    "  /S server              the server whose tables are read (this machine's tables)\n"
    "  --history-minutes N    minutes of history kept, 1 to 60 (60)\n"
    "  --help                 this text\n"
    "  --version              the program's version\n"
    "Environment: KSP_INSTANCE (the server instance whose tables are read)\n";

}  // namespace

// Options are checked on the raw argv before QApplication exists, so --help, --version and bad
// options are answered without needing a display; exit code 2 marks a usage error.
int main(int argc, char** argv) {
  int history_minutes = 60;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--history-minutes") == 0) {
      char* end = nullptr;
      const long m = i + 1 < argc ? strtol(argv[i + 1], &end, 10) : 0;
      // The whole argument must be a decimal number from 1 to 60: "5x" fails because end points at
      // 'x', "" fails because end stays at the start, and a missing value is reported as
      // "nothing".
      if (i + 1 >= argc || !end || *end || end == argv[i + 1] || m < 1 || m > 60) {
        fprintf(stderr, "vq_chanview: --history-minutes takes 1 to 60, not %s\n", i + 1 < argc ? argv[i + 1] : "nothing");
        return 2;
      }
      history_minutes = static_cast<int>(m);
      ++i;
      continue;
    }
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(kHelp, stdout);
      return 0;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("vq_chanview %s\n", KSP_VERSION);
      return 0;
    }
    // Only double-dash words are rejected here; "/S", its server and a prefix pass through to the
    // second loop.
    if (argv[i][0] == '-' && argv[i][1] == '-') {
      fprintf(stderr, "vq_chanview: unknown option %s\nRun with --help for more information.\n", argv[i]);
      return 2;
    }
  }
  QApplication qt(argc, argv);
  // Numeric formatting is set back to the C locale after QApplication is built, so numbers use '.'
  // whatever the environment's locale.
  setlocale(LC_NUMERIC, "C");
  QStringList args = qt.arguments();
  QString server = ".";
  QString prefix = "AI";
  // /S is matched case-insensitively and takes the next argument; the already checked minutes
  // value is skipped. Any other word becomes the prefix, uppercased, and the last one wins, so a
  // trailing "/S" with no server becomes the prefix "/S".
  for (int i = 1; i < args.size(); ++i) {
    if (args[i].compare("/S", Qt::CaseInsensitive) == 0 && i + 1 < args.size()) server = args[++i];
    else if (args[i] == "--history-minutes") ++i;
    else prefix = args[i].toUpper();
  }
  chanview::ChannelMonitor window(server, prefix);
  window.setHistoryMinutes(history_minutes);
  window.Refresh();
  window.show();
  return qt.exec();
}
