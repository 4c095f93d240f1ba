// Texts laid out in columns of characters: a channel's texts are UTF-8
// bytes (a letter outside ASCII takes two or more), while a printed column
// counts what is seen. A text that is not UTF-8 (an older file's bytes)
// counts one character per byte.
#pragma once
#include <string>

namespace podconf {

// The number of characters of `text`.
size_t text_characters(const std::string& text);
// At most `width` characters of `text`, never cut inside a character.
std::string cut_to_characters(const std::string& text, size_t width);
// `text` in exactly `width` characters: cut as above, padded with spaces.
std::string fit_column(const std::string& text, size_t width);

}  // namespace podconf
