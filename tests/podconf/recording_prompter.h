// A prompter for the configuration program's tests: it keeps every message
// shown and every question asked, and answers each question the same way.
#pragma once
#include <vector>

#include "imp_doc.h"

namespace podconf_test {

class RecordingPrompter : public podconf::Prompter {
 public:
  explicit RecordingPrompter(Answer answer = yes) : answer(answer) {}
  void show(const podconf::Message& m) override { shown.push_back(m); }
  Answer ask(const podconf::Message& m, bool) override {
    asked.push_back(m);
    return answer;
  }
  Answer answer;
  std::vector<podconf::Message> shown, asked;
};

}  // namespace podconf_test
