// The numbers the user reads and types: one rule for the whole program,
// the user's locale (Qt's default locale, taken from the environment at
// start). Every field, list, export and import shows and takes its decimal
// separator; no group separators are shown, and a text with one (a point
// under a comma locale) is refused rather than read as thousands.
#pragma once
#include <QLocale>
#include <QString>

namespace podconf {

QLocale user_numbers();
// `v` in the user's form with `precision` significant digits.
QString number_text(double v, int precision);
// A finite number in the user's form; false for anything else.
bool read_number(const QString& text, double* value);
// The user's decimal separator as one byte ('.' when it is not ASCII).
char user_decimal_point();

}  // namespace podconf
