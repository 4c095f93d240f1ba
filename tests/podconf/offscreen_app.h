// The configuration program's Qt application for widget tests, offscreen.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace podconf_test {

// The fonts the tests draw with, whatever else the machine has installed:
// a font set of the DejaVu core fonts alone (fonts-dejavu-core, which ./run
// installs), the generic families named to them, and fixed rendering
// settings, so that pictures compared pixel by pixel do not depend on the
// system's fonts. Set before the application loads its font database.
inline void pin_test_fonts() {
  const std::string root = "/tmp/ksp-test-fonts-" + std::to_string(getuid());
  const std::string fonts = root + "/dejavu";
  mkdir(root.c_str(), 0700);
  mkdir(fonts.c_str(), 0700);
  for (const char* file : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSans-Oblique.ttf",
                           "DejaVuSans-BoldOblique.ttf", "DejaVuSansMono.ttf", "DejaVuSansMono-Bold.ttf",
                           "DejaVuSansMono-Oblique.ttf", "DejaVuSansMono-BoldOblique.ttf", "DejaVuSerif.ttf",
                           "DejaVuSerif-Bold.ttf"})
    (void)!symlink((std::string("/usr/share/fonts/truetype/dejavu/") + file).c_str(), (fonts + "/" + file).c_str());
  auto alias = [](const char* family, const char* font) {
    return std::string("<alias binding=\"same\"><family>") + family + "</family><prefer><family>" + font +
           "</family></prefer></alias>\n";
  };
  std::string conf = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n";
  conf += "<dir>" + fonts + "</dir>\n<cachedir>" + root + "/cache</cachedir>\n";
  for (const char* family : {"sans-serif", "sans", "Sans Serif", "Sans"}) conf += alias(family, "DejaVu Sans");
  for (const char* family : {"monospace", "Monospace", "mono"}) conf += alias(family, "DejaVu Sans Mono");
  conf += alias("serif", "DejaVu Serif");
  conf +=
      "<match target=\"font\"><edit name=\"antialias\" mode=\"assign\"><bool>true</bool></edit>"
      "<edit name=\"hinting\" mode=\"assign\"><bool>true</bool></edit>"
      "<edit name=\"hintstyle\" mode=\"assign\"><const>hintslight</const></edit>"
      "<edit name=\"rgba\" mode=\"assign\"><const>none</const></edit>"
      "<edit name=\"lcdfilter\" mode=\"assign\"><const>lcdnone</const></edit></match>\n</fontconfig>\n";
  // Written whole under a name of this process, then renamed into place:
  // tests running at the same time never read half a file.
  const std::string path = root + "/fonts.conf";
  const std::string temp = path + "." + std::to_string(getpid());
  if (FILE* f = fopen(temp.c_str(), "w")) {
    fputs(conf.c_str(), f);
    fclose(f);
    rename(temp.c_str(), path.c_str());
  }
  setenv("FONTCONFIG_FILE", path.c_str(), 1);
}

// Once per test process: the widgets need an application; numbers written
// into files stay in the C locale whatever Qt sets.
inline void start_offscreen_app() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "imp_cf";
  static char* argv[] = {name, nullptr};
  if (!QApplication::instance()) {
    pin_test_fonts();
    new QApplication(argc, argv);
  }
  setlocale(LC_NUMERIC, "C");
}

}  // namespace podconf_test
