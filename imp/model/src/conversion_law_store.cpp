#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dm/kept_file.h"
#include "dm/platform.h"
#include "imp/channel_mode.h"
#include "imp/conversion_law.h"

namespace {

std::string path_of(const std::string& folder, const char* file) {
  return (folder.empty() ? std::string(".") : folder) + "/" + file;
}

// CALIB.TXT for reading; nullptr with errno (EINVAL when it is not a
// regular file, which could block the reader for good).
FILE* open_laws(const std::string& folder) {
  int fd = dm_OpenRegularFile(path_of(folder, "CALIB.TXT").c_str(), O_RDONLY);
  if (fd < 0) return nullptr;
  FILE* in = fdopen(fd, "r");
  if (!in) close(fd);
  return in;
}

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r\n") == std::string::npos; }

void write_law(std::string* out, const std::string& name, const ConversionLaw& l) {
  char numbers[160];
  snprintf(numbers, sizeof numbers, " %.11e %.11e %.11e %.11e %.11e %.11e\n", l.f, l.e, l.d, l.c, l.b, l.a);
  *out += name;
  *out += numbers;
}

// Reads every parsable law line up to the first that does not parse.
template <typename F>
void for_each_law(FILE* in, F visit) {
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&buf, &cap, in)) >= 0) {
    std::string line(buf, static_cast<size_t>(n));
    if (blank(line)) continue;
    std::string name;
    ConversionLaw law;
    if (!parse_conversion_law(line, &name, &law)) break;
    if (!visit(name, law)) break;
  }
  free(buf);
}

bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

bool parse_conversion_law(const std::string& line, std::string* name, ConversionLaw* law) {
  const char* p = line.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  const char* start = p;
  while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
  if (p == start) return false;
  std::string n(start, static_cast<size_t>(p - start));
  double v[6];
  for (double& x : v) {
    char* end;
    errno = 0;
    x = strtod(p, &end);
    if (end == p) return false;
    p = end;
  }
  memset(law, 0, sizeof *law);
  snprintf(law->name, sizeof law->name, "%.4s", n.c_str());
  // File order f, e, d, c, b, a.
  law->f = v[0];
  law->e = v[1];
  law->d = v[2];
  law->c = v[3];
  law->b = v[4];
  law->a = v[5];
  *name = n;
  return true;
}

int find_conversion_law(const std::string& folder, const std::string& name, ConversionLaw* law) {
  FILE* in = open_laws(folder);
  if (!in) return -1;
  bool found = false;
  for_each_law(in, [&](const std::string& n, const ConversionLaw& l) {
    if (!same_name(n, name)) return true;
    *law = l;
    found = true;
    return false;
  });
  fclose(in);
  if (!found) errno = ENOENT;
  return found ? 0 : -1;
}

int list_conversion_laws(const std::string& folder, std::vector<ConversionLaw>* laws) {
  FILE* in = open_laws(folder);
  if (!in) return -1;
  laws->clear();
  for_each_law(in, [&](const std::string&, const ConversionLaw& l) {
    laws->push_back(l);
    return true;
  });
  fclose(in);
  return 0;
}

namespace {

// Rewrites CALIB.TXT: `each` writes (or leaves out) every law read, then
// `tail` may add lines; the new text replaces the file whole through the
// framework's kept-file writer, so a crash leaves the old file or the new
// one and CALIB.TXT is never missing. A line that does not parse refuses
// the update (EBADMSG, the file unchanged): readers stop there, and a
// rewrite would silently drop it and every law after it. 0 / -1 with errno.
template <typename Each, typename Tail>
int rewrite_laws(const std::string& folder, Each each, Tail tail) {
  const std::string path = path_of(folder, "CALIB.TXT");
  std::string text;
  if (dm_ReadRegularFile(path.c_str(), &text) != 0 && errno != ENOENT) return -1;
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(at, end - at);
    at = end;
    if (blank(line)) continue;
    std::string name;
    ConversionLaw law;
    if (!parse_conversion_law(line, &name, &law)) {
      errno = EBADMSG;
      return -1;
    }
    each(&out, name, law);
  }
  tail(&out);
  return dm_KeepFile(path.c_str(), out.data(), out.size());
}

}  // namespace

int save_conversion_law(const std::string& folder, const std::string& name, const ConversionLaw& law,
                        const char* old_name, const OverwriteQuestion& ask, int* replaced, int* written) {
  int r = 0, w = 0;
  bool exists = false;
  const int result = rewrite_laws(
      folder,
      [&](std::string* out, const std::string& n, const ConversionLaw& l) {
        if (same_name(n, name)) {
          exists = true;
          if (ask && ask(name)) {
            write_law(out, name, law);
            r = w = 1;
          } else {
            write_law(out, n, l);
          }
        } else if (old_name && same_name(n, old_name)) {
          r = 1;  // the edited law's old line goes
        } else {
          write_law(out, n, l);
        }
      },
      [&](std::string* out) {
        if (exists) return;
        write_law(out, name, law);
        w = 1;
      });
  if (replaced) *replaced = r;
  if (written) *written = w;
  return result;
}

int delete_conversion_law(const std::string& folder, const std::string& name) {
  bool found = false;
  const int result = rewrite_laws(
      folder,
      [&](std::string* out, const std::string& n, const ConversionLaw& l) {
        if (same_name(n, name))
          found = true;
        else
          write_law(out, n, l);
      },
      [](std::string*) {});
  if (result != 0) return -1;
  if (!found) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

int load_channel_laws(ConversionLawTable& table, const std::string& folder, int channels, const ChanRecord* records,
                      int* law_index) {
  for (int i = 0; i < channels; ++i) law_index[i] = -1;
  FILE* in = open_laws(folder);
  if (!in) {
    if (errno != ENOENT) return -1;
    table.laws.clear();
    return 0;
  }
  std::vector<ConversionLaw> laws;
  for_each_law(in, [&](const std::string&, const ConversionLaw& l) {
    laws.push_back(l);
    return true;
  });
  fclose(in);
  table.laws = std::move(laws);
  for (int i = 0; i < channels; ++i) {
    const ImpAnalogueHw* hw = imp_analogue_hw(&records[i]);
    if (!(hw->Mode & IMP_MODE_LAW)) continue;
    char wanted[5] = {0};
    memcpy(wanted, hw->LawName, 4);
    // The first 4 characters of both names, case ignored, the end of a
    // shorter name included: a channel's "PT1" does not take a hand-written
    // "pt1x", which a user reading the two names would not expect either.
    for (size_t k = 0; k < table.laws.size(); ++k) {
      if (strncasecmp(table.laws[k].name, wanted, 4) == 0) {
        law_index[i] = static_cast<int>(k);
        break;
      }
    }
  }
  return 0;
}
