// Splitting a text reply or request into its records and fields (the
// request client and the server host both use these).
#pragma once
#include <string>
#include <vector>

namespace ksp {

// The payload of a text reply: what follows the first comma, up to the
// first zero byte. False when the reply has no comma.
bool reply_payload(const std::string& reply, std::string* payload);
std::vector<std::string> split_text(const std::string& text, char separator);
// Copies `text` into a fixed-width field, NUL-padded, cut to the width.
void copy_fixed(char* field, size_t width, const std::string& text);

}  // namespace ksp
