// imp_cf [/S server] [/T] [device number]: the IMP device configuration
// program. The device name comes from the program's own file name
// ("<device>_cf").
#include <QApplication>
#include <clocale>
#include <cstdio>

#include "startup.h"

#include "imp_app.h"
#include "main_frame.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  // Help and version are answered without a window.
  if (podconf::CommandLineAnswer answer = podconf::help_or_version(argv[0], words); answer.code >= 0) {
    fputs(answer.text.c_str(), stdout);
    return answer.code;
  }
  QApplication qt(argc, argv);
  // The user's locale for texts, but numbers in files stay in the C form.
  setlocale(LC_NUMERIC, "C");
  std::vector<std::string> args(argv + 1, argv + argc);
  podconf::CImpApp app(podconf::make_request_client_link());
  switch (app.InitInstance(argv[0], args)) {
    case podconf::CImpApp::quiet: return 0;
    case podconf::CImpApp::failed: return 1;
    case podconf::CImpApp::started: break;
  }
  app.frame()->show();
  return qt.exec();
}
