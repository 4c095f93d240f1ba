#include "byte_limit_validator.h"

#include <algorithm>

namespace podconf {

QValidator::State ByteLimitValidator::validate(QString& input, int& pos) const {
  if (input == shown_ || input.toUtf8().size() <= max_) return Acceptable;
  int at = std::clamp(pos, 0, static_cast<int>(input.size()));
  while (at > 0 && input.toUtf8().size() > max_) {
    // One character: a surrogate pair is two QChars.
    int width = at >= 2 && input[at - 1].isLowSurrogate() && input[at - 2].isHighSurrogate() ? 2 : 1;
    input.remove(at - width, width);
    at -= width;
  }
  // Nothing before the cursor was left to drop: the end goes.
  while (input.toUtf8().size() > max_) {
    int width = input.size() >= 2 && input.back().isLowSurrogate() ? 2 : 1;
    input.chop(width);
  }
  pos = std::min(at, static_cast<int>(input.size()));
  return Acceptable;
}

}  // namespace podconf
