// The error-code page lists every driver error text the scanner can show:
// the texts are found in the scanner's sources, so a new or changed text
// that the page does not explain fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "imp/link.h"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string without_line_comments(const std::string& text) {
  static const std::regex comment(R"(//[^\n]*)");
  return std::regex_replace(text, comment, "");
}

// Format directives become the placeholders the page uses.
std::string as_documented(std::string t) {
  const std::pair<std::regex, const char*> rules[] = {
      {std::regex(R"(%1\.2s%d)"), "<channel>"}, {std::regex(R"(%0?4d)"), "nnnn"},
      {std::regex(R"(%zu|%d)"), "N"},            {std::regex(R"(%s)"), "<text>"},
  };
  for (const auto& [re, to] : rules) t = std::regex_replace(t, re, to);
  return t;
}

bool has_words(const std::string& documented) {
  static const std::regex placeholders(R"(<channel>|<text>|\\r|\\n)");
  const std::string rest = std::regex_replace(documented, placeholders, "");
  return std::count_if(rest.begin(), rest.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }) >= 3;
}

// A literal in capitals of two words or more ("NO IMP ANSWERS").
bool shouting(const std::string& documented) {
  static const std::regex placeholders(R"(<channel>|<text>|nnnn)");
  const std::string rest = std::regex_replace(documented, placeholders, "");
  return rest.find(' ') != std::string::npos &&
         std::none_of(rest.begin(), rest.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)); });
}

// Every text the scanner can publish as its driver error: literals of
// statements that fill the error text or report a failure, and capitalised
// messages anywhere else in the scanner (returned reasons, the event log's
// text). The status rows' own names are channel texts, not errors.
std::set<std::string> driver_error_texts() {
  static const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
  static const std::regex sink(R"(scan_status_text|report_failure\(|dm_ReportDriverError\(|dm_ReportDriverText\(|message = )");
  std::set<std::string> texts;
  for (const auto& entry : fs::directory_iterator(fs::path(KSP_SOURCE_DIR) / "imp/podscan")) {
    const std::string name = entry.path().filename().string();
    if (name == "status_channels.cpp" || name == "debug_output.cpp") continue;
    if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h") continue;
    std::stringstream statements(without_line_comments(read(entry.path())));
    std::string statement;
    while (std::getline(statements, statement, ';')) {
      if (statement.find("debug_print") != std::string::npos) continue;
      const bool filled = std::regex_search(statement, sink);
      for (std::sregex_iterator m(statement.begin(), statement.end(), literal), end; m != end; ++m) {
        const std::string text = as_documented((*m)[1].str());
        if (!has_words(text)) continue;
        if (filled || shouting(text)) texts.insert(text);
      }
    }
  }
  return texts;
}

// The channel error texts of the IMP error codes.
std::set<std::string> channel_error_texts() {
  static const std::regex returned(R"re((?:case 0x[0-9A-Fa-f]+|default):\s*return "([^"]+)")re");
  const std::string source = read(fs::path(KSP_SOURCE_DIR) / "imp/podscan/result_decoding.cpp");
  std::set<std::string> texts;
  for (std::sregex_iterator m(source.begin(), source.end(), returned), end; m != end; ++m) texts.insert((*m)[1].str());
  return texts;
}

std::vector<std::string> missing_from_page(const std::set<std::string>& texts) {
  const std::string page = read(fs::path(KSP_SOURCE_DIR) / "docs/error-codes.md");
  std::vector<std::string> missing;
  for (const auto& t : texts)
    if (page.find("`" + t + "`") == std::string::npos) missing.push_back(t);
  return missing;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& t : v) s += "\n  `" + t + "`";
  return s;
}

// The printed codes the page's code table explains: single codes
// (`-0045`) and ranges (`-0904` – `-1037`) of its first column pair.
struct CodeTable {
  std::set<int> single;
  std::vector<std::pair<int, int>> ranges;
  bool explains(int printed) const {
    if (single.count(printed)) return true;
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const auto& r) { return printed >= r.first && printed <= r.second; });
  }
};

CodeTable code_table() {
  const std::string page = read(fs::path(KSP_SOURCE_DIR) / "docs/error-codes.md");
  const size_t begin = page.find("## The codes"), end = page.find("\n## ", begin + 1);
  const std::string section = page.substr(begin, end - begin);
  CodeTable t;
  static const std::regex row(R"(\n\|[^|\n]*\|([^|\n]*)\|)");
  static const std::regex range("`-([0-9]{4})` – `-([0-9]{4})`");
  static const std::regex single("`-([0-9]{4})`");
  for (std::sregex_iterator r(section.begin(), section.end(), row), none; r != none; ++r) {
    const std::string printed = (*r)[1].str();
    std::smatch m;
    if (std::regex_search(printed, m, range))
      t.ranges.emplace_back(std::stoi(m[1].str()), std::stoi(m[2].str()));
    else if (std::regex_search(printed, m, single))
      t.single.insert(std::stoi(m[1].str()));
  }
  return t;
}

// A failure's number as the texts print it: its low 12 bits.
int printed(int n) { return n & 0xfff; }

TEST(ErrorCodePage, CodeTableExplainsEveryNumberTheScannerCanPrint) {
  const CodeTable table = code_table();
  ASSERT_FALSE(table.ranges.empty()) << "no code table found";
  // System errors, and the link layer's families over every system error
  // and transport status a reply or a test can carry.
  constexpr int kLastErrno = 133;  // EHWPOISON, the highest Linux errno
  std::vector<std::pair<std::string, int>> numbers = {{"no module programmed", 45},
                                                      {"command not sent", IMP_ERR_NOT_SENT}};
  for (int e = 1; e <= kLastErrno; ++e) {
    numbers.emplace_back("errno", e);
    numbers.emplace_back("reply not read, status", IMP_ERR_READ_STATUS + e);
    numbers.emplace_back("interface failed awaiting a reply", IMP_ERR_READ_NEGATIVE + e);
    numbers.emplace_back("test of a reply block", IMP_ERR_TEST + e);
  }
  numbers.emplace_back("single look found no reply", IMP_ERR_READ_STATUS);
  std::string missing;
  for (const auto& [what, n] : numbers) {
    char shown[16];
    snprintf(shown, sizeof shown, "-%04d", printed(n));
    if (!table.explains(printed(n))) missing += "\n  " + std::string(shown) + " (" + what + ", " + std::to_string(n) + ")";
  }
  EXPECT_TRUE(missing.empty()) << "docs/error-codes.md's code table does not explain:" << missing;
}

TEST(ErrorCodePage, ListsEveryDriverErrorText) {
  const std::set<std::string> texts = driver_error_texts();
  // The search itself must have looked at the scanner.
  ASSERT_TRUE(texts.count("CAN'T SCAN DEVICE -nnnn")) << "no driver error texts found under imp/podscan";
  ASSERT_TRUE(texts.count("NO IMP ANSWERS"));
  const auto missing = missing_from_page(texts);
  EXPECT_TRUE(missing.empty()) << "docs/error-codes.md does not explain:" << joined(missing);
}

TEST(ErrorCodePage, ListsEveryImpErrorText) {
  const std::set<std::string> texts = channel_error_texts();
  ASSERT_TRUE(texts.count("Open circuit t/couple")) << "no IMP error texts found in result_decoding.cpp";
  const auto missing = missing_from_page(texts);
  EXPECT_TRUE(missing.empty()) << "docs/error-codes.md does not list:" << joined(missing);
}

// The programs' --version is the package's: the newest entry of
// debian/changelog.
TEST(Version, IsTheNewestChangelogEntrys) {
  std::istringstream changelog(read(fs::path(KSP_SOURCE_DIR) / "debian/changelog"));
  std::string head;
  std::getline(changelog, head);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(head, m, std::regex(R"(^\S+ \(([^)]+)\))"))) << head;
  EXPECT_EQ(m[1].str(), KSP_VERSION);
}

}  // namespace
