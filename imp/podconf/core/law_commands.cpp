#include "law_commands.h"

#include <strings.h>

#include <cstring>
#include <sstream>

namespace podconf {

namespace {

Message warning(int id) {
  Message m;
  m.text = imp_string(id);
  m.icon = MessageIcon::warning;
  return m;
}

}  // namespace

std::string law_name_of_line(const std::string& line) {
  std::istringstream in(line);
  std::string name;
  in >> name;
  return name;
}

bool check_law_name(const std::string& name, Message* failure) {
  if (name.empty()) {
    *failure = warning(IDS_LAW_NEEDS_NAME);
    return false;
  }
  // The store's lines begin with the name up to the first space: only
  // printable ASCII without spaces comes back as it was stored.
  for (char c : name)
    if (c <= ' ' || c > '~') {
      *failure = warning(IDS_LAW_BAD_NAME);
      return false;
    }
  return true;
}

Message overwrite_question() {
  Message m;
  m.text = imp_string(IDS_LAW_EXISTS);
  m.caption = "Error";
  m.icon = MessageIcon::question;
  return m;
}

bool add_law(const std::string& folder, const ConversionLaw& law, const OverwriteQuestion& ask, Message* failure) {
  *failure = Message{};
  if (!check_law_name(std::string(law.name, strnlen(law.name, sizeof law.name)), failure)) return false;
  int replaced = 0, written = 0;
  if (save_conversion_law(folder, law.name, law, nullptr, ask, &replaced, &written) != 0) {
    *failure = warning(IDS_LAW_ADD_FAILED);
    return false;
  }
  return written != 0;
}

bool edit_law(const std::string& folder, const std::string& old_name, const ConversionLaw& law,
              const OverwriteQuestion& ask, Message* failure) {
  *failure = Message{};
  const std::string name(law.name, strnlen(law.name, sizeof law.name));
  if (!check_law_name(name, failure)) return false;
  ConversionLaw other;
  const bool renamed = strcasecmp(name.c_str(), old_name.c_str()) != 0;
  // A rename onto another law is asked about before the file is touched:
  // the store would otherwise drop the edited law when the answer is No.
  if (renamed && find_conversion_law(folder, name, &other) == 0 && !(ask && ask(name))) return false;
  int replaced = 0, written = 0;
  const OverwriteQuestion yes = [](const std::string&) { return true; };
  if (save_conversion_law(folder, name, law, old_name.c_str(), renamed ? yes : ask, &replaced, &written) != 0) {
    *failure = warning(IDS_LAW_MODIFY_FAILED);
    return false;
  }
  return replaced != 0 || written != 0;
}

bool delete_law(const std::string& folder, const std::string& name, Message* failure) {
  *failure = Message{};
  if (delete_conversion_law(folder, name) != 0) {
    *failure = warning(IDS_LAW_DELETE_FAILED);
    return false;
  }
  return true;
}

}  // namespace podconf
