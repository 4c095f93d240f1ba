/*
 * Looks up mode codes for 35951H/1J modules in a fixed table of six pairs.
 */
#include "imp/channel_mode.h"

int imp_translate_hj_mode(int code) {
  static const struct {
    int from, to;
  } kTable[] = {{211, 213}, {212, 214}, {221, 223}, {222, 224}, {411, 433}, {412, 413}};
  // A linear scan; each source code appears only once, so order never matters.
  for (const auto& t : kTable)
    if (t.from == code) return t.to;
  return code;
}
