// The configuration program's Qt application for widget tests, offscreen.
#pragma once
#include <QApplication>
#include <clocale>
#include <cstdlib>

namespace podconf_test {

// Once per test process: the widgets need an application; numbers written
// into files stay in the C locale whatever Qt sets.
inline void start_offscreen_app() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "imp_cf";
  static char* argv[] = {name, nullptr};
  if (!QApplication::instance()) new QApplication(argc, argv);
  setlocale(LC_NUMERIC, "C");
}

}  // namespace podconf_test
