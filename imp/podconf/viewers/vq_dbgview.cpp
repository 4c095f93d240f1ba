// vq_dbgview device "<print name>": follows a device's debug output. The
// device is looked up on the default server; its scanner writes the debug
// file named by "<FOLDER>_DebugFile" in the server's registry key when
// "<FOLDER>_DebugType" contains FILE. The window shows the file and what is
// appended to it, and starts again from the top when the file is renewed.
#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "dm/registry.h"
#include "ksp/request_client.h"

namespace {

// --help and --version are answered before any window or display is needed.
int help_or_version(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs("Usage: vq_dbgview device \"<print name>\"\n"
      "Follows the debug output file of a device's scanner (its <FOLDER>_DebugFile\n"
      "registry value, when <FOLDER>_DebugType contains FILE).\n\n"
      "  --help      print this help and exit\n"
      "  --version   print the version and exit\n\n"
      "Environment: KSP_REGISTRY, KSP_USER_REGISTRY, KSP_INSTANCE, KSP_RUN.\n", stdout);
      return 0;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("vq_dbgview %s\n", KSP_VERSION);
      return 0;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (int code = help_or_version(argc, argv); code >= 0) return code;
  QApplication qt(argc, argv);
  setlocale(LC_NUMERIC, "C");
  QStringList args = qt.arguments();
  if (args.size() < 3) {
    fprintf(stderr, "usage: vq_dbgview device \"<print name>\"\n");
    return 2;
  }
  std::string print_name = args[2].toStdString();
  std::string server = ksp::default_server();
  ksp::DevCapRecord device{};
  std::string report;
  std::string folder;
  if (ksp::lookup_device(server, print_name, &device, &report) > 0)
    folder.assign(device.folder_name, strnlen(device.folder_name, sizeof device.folder_name));
  const char* key = "SOFTWARE\\Velmarquist\\Kestrelpoint";
  std::string type = folder.empty() ? "" : dm_RegGetText(key, (folder + "_DebugType").c_str(), "");
  QString path = folder.empty() ? QString()
                                : QString::fromStdString(dm_RegGetText(key, (folder + "_DebugFile").c_str(), ""));

  QWidget window;
  window.setWindowTitle(QString("Debug - %1").arg(args[2]));
  auto* layout = new QVBoxLayout(&window);
  auto* where = new QLabel;
  auto* text = new QPlainTextEdit;
  text->setReadOnly(true);
  text->setMaximumBlockCount(20000);
  text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  layout->addWidget(where);
  layout->addWidget(text);
  if (folder.empty())
    where->setText(QString("Device %1 is not known to server %2.").arg(args[2], QString::fromStdString(server)));
  else if (path.isEmpty() || type.find("FILE") == std::string::npos)
    where->setText(QString("%1 writes no debug file: set %1_Debug=ON, %1_DebugType=FILE and %1_DebugFile in the "
                           "server's registry key.")
                       .arg(QString::fromStdString(folder)));
  else
    where->setText(path);

  qint64 offset = 0;
  QTimer follow;
  QObject::connect(&follow, &QTimer::timeout, [&] {
    if (path.isEmpty()) return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return;
    if (file.size() < offset) {
      // The scanner started the file anew.
      text->clear();
      offset = 0;
    }
    file.seek(offset);
    QByteArray more = file.read(1 << 20);
    offset += more.size();
    if (!more.isEmpty()) {
      if (more.endsWith('\n')) more.chop(1);
      text->appendPlainText(QString::fromLocal8Bit(more).remove('\r'));
    }
  });
  follow.start(500);
  window.resize(900, 500);
  window.show();
  int r = qt.exec();
  ksp::close_server_connection(server.c_str());
  return r;
}
