/*
 * Wraps Qt's default locale, with group separators left out of output and refused on input. Every
 * helper builds a fresh locale through user_numbers, so a change of the default locale applies at
 * the next call.
 */
#include "user_numbers.h"

#include <cmath>

namespace podconf {

QLocale user_numbers() {
  QLocale locale;
  locale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
  return locale;
}

QString number_text(double v, int precision) { return user_numbers().toString(v, 'g', precision); }

bool read_number(const QString& text, double* value) {
  bool ok = false;
  double v = user_numbers().toDouble(text.trimmed(), &ok);
  // On failure *value is left untouched; infinities and NaN are refused even when the locale
  // parses them.
  if (!ok || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

char user_decimal_point() {
  QString point = user_numbers().decimalPoint();
  // A multi-character or non-ASCII separator falls back to '.', so callers always get one plain
  // byte.
  return point.size() == 1 && point[0].unicode() < 128 ? static_cast<char>(point[0].unicode()) : '.';
}

}  // namespace podconf
