// The law list's commands over CALIB.TXT: add, edit and delete a law, with
// the messages of their failures, the name of a list line, and the check
// of the law dialog's name. After each command the list is filled again
// from the file, so it always shows what the file holds.
#pragma once
#include <string>

#include "imp/conversion_law.h"
#include "string_table.h"

namespace podconf {

// The name of a law list line (its first token).
std::string law_name_of_line(const std::string& line);

// The law dialog's OK: an empty name gives the warning and keeps it open.
bool check_law_name(const std::string& name, Message* failure);

// Each returns true when the command ran (the list is then filled again);
// false with `failure` set when it failed, with `failure` empty when the
// user declined. `ask` is the overwrite question.
bool add_law(const std::string& folder, const ConversionLaw& law, const OverwriteQuestion& ask, Message* failure);
// Editing a law to the name of another existing law asks first; No keeps
// both laws as they are (the edited one is not dropped).
bool edit_law(const std::string& folder, const std::string& old_name, const ConversionLaw& law,
              const OverwriteQuestion& ask, Message* failure);
bool delete_law(const std::string& folder, const std::string& name, Message* failure);

// The overwrite question's message.
Message overwrite_question();

}  // namespace podconf
