// A REGEDIT4 registry file as the framework parses it: parsing never fails
// outright, and what it kept must read back the same once written out.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/registry_file.h"

namespace {

bool same(const dm::reg::File& a, const dm::reg::File& b) {
  if (a.keys.size() != b.keys.size()) return false;
  for (auto ia = a.keys.begin(), ib = b.keys.begin(); ia != a.keys.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.path != ib->second.path ||
        ia->second.values.size() != ib->second.values.size())
      return false;
    for (auto va = ia->second.values.begin(), vb = ib->second.values.begin(); va != ia->second.values.end();
         ++va, ++vb)
      if (va->first != vb->first || va->second.name != vb->second.name || va->second.type != vb->second.type ||
          va->second.data != vb->second.data)
        return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const char* root : {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"}) {
    dm::reg::File f = dm::reg::parse(text, root);
    dm::reg::File again = dm::reg::parse(dm::reg::serialize(f, root), root);
    if (!same(f, again)) std::abort();  // a value or key changed on its way through the file
    // A write that keeps the file's own lines reads back as what was written.
    dm::reg::Key& k = f.keys["software\\fuzz"];
    if (k.path.empty()) k.path = "Software\\Fuzz";
    k.values["v"] = dm::reg::Value{"V", 1, std::string("x\0", 2)};
    if (!f.keys.empty()) f.keys.begin()->second.values.clear();
    if (!same(f, dm::reg::parse(dm::reg::rewrite(text, f, root), root))) std::abort();
  }
  return 0;
}
