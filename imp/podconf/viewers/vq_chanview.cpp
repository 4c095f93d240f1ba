// vq_chanview /S "<server>" [prefix]: the live values of one channel table
// of the server (AI unless a prefix is given, changeable in the window):
// channel, status word and value, read from the shared table every second.
#include <sys/mman.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dm/platform.h"
#include "dm/tables.h"

namespace {

struct Look {
  bool present = false;
  int driver_status = 0;
  std::vector<uint32_t> status;
  std::vector<float> values;
};

Look look(const std::string& prefix) {
  Look out;
  size_t length = 0;
  void* t = dm_ShmOpen(("dm_" + prefix).c_str(), &length);
  if (!t) return out;
  if (length >= sizeof(TableHeader) + sizeof(ValueTableData)) {
    ValueTableData head;
    memcpy(&head, dm_TableData(t), sizeof head);
    size_t n = head.Channels;
    if (length >= sizeof(TableHeader) + sizeof(ValueTableData) + n * head.BytesPerChannel) {
      out.present = true;
      out.driver_status = head.DriverStatus;
      const uint8_t* p = dm_TableData(t) + sizeof(ValueTableData);
      out.status.resize(n);
      memcpy(out.status.data(), p, 4 * n);
      if (head.BytesPerChannel == 8) {
        out.values.resize(n);
        memcpy(out.values.data(), p + 4 * n, 4 * n);
      }
    }
  }
  munmap(t, length);
  return out;
}

}  // namespace

namespace {

// --help and --version are answered before any window or display is needed.
int help_or_version(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs("Usage: vq_chanview [/S server] [prefix]\n"
      "Shows the channels of one of the server's value tables (AI unless a prefix is\n"
      "given) with their status words and values, read every second.\n\n"
      "  /S server   the server named in the window's title\n"
      "  prefix      the table: AI, DI, AO, DO, CI, ST ...\n"
      "  --help      print this help and exit\n"
      "  --version   print the version and exit\n\n"
      "Environment: KSP_INSTANCE (the tables' instance).\n", stdout);
      return 0;
    }
    if (strcmp(argv[i], "--version") == 0) {
      printf("vq_chanview %s\n", KSP_VERSION);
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
  QString server = ".";
  QString prefix = "AI";
  for (int i = 1; i < args.size(); ++i) {
    if (args[i].compare("/S", Qt::CaseInsensitive) == 0 && i + 1 < args.size()) server = args[++i];
    else prefix = args[i].toUpper();
  }
  QWidget window;
  window.setWindowTitle(QString("Channel Monitor - %1").arg(server));
  auto* layout = new QVBoxLayout(&window);
  auto* top = new QHBoxLayout;
  auto* table_name = new QLineEdit(prefix);
  table_name->setMaximumWidth(60);
  auto* state = new QLabel;
  top->addWidget(new QLabel("Table :"));
  top->addWidget(table_name);
  top->addWidget(state, 1);
  layout->addLayout(top);
  auto* grid = new QTableWidget(0, 3);
  grid->setHorizontalHeaderLabels({"Channel", "Status", "Value"});
  grid->verticalHeader()->hide();
  grid->horizontalHeader()->setStretchLastSection(true);
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  layout->addWidget(grid);

  auto refresh = [&] {
    std::string p = table_name->text().trimmed().toUpper().toStdString();
    Look l = look(p);
    if (!l.present) {
      state->setText(QString("No table %1 on this machine.").arg(QString::fromStdString(p)));
      grid->setRowCount(0);
      return;
    }
    state->setText(QString("Driver status %1").arg(l.driver_status));
    int n = static_cast<int>(l.status.size());
    grid->setRowCount(n);
    for (int i = 0; i < n; ++i) {
      auto cell = [&](int column, const QString& text) {
        QTableWidgetItem* item = grid->item(i, column);
        if (!item) grid->setItem(i, column, item = new QTableWidgetItem);
        if (item->text() != text) item->setText(text);
      };
      cell(0, QString("%1%2").arg(QString::fromStdString(p)).arg(i + 1));
      cell(1, QString("%1").arg(l.status[static_cast<size_t>(i)], 8, 16, QChar('0')));
      cell(2, i < static_cast<int>(l.values.size()) ? QString::number(l.values[static_cast<size_t>(i)], 'g', 7)
                                                    : QString::number(l.status[static_cast<size_t>(i)] & 1));
    }
  };
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, refresh);
  QObject::connect(table_name, &QLineEdit::editingFinished, refresh);
  refresh();
  timer.start(1000);
  window.resize(520, 640);
  window.show();
  return qt.exec();
}
