// Command-line conventions shared by the programs: --version, usage errors
// exit 2 with the message on standard error after the program's name,
// --help and --version exit 0.
#pragma once
#include <CLI/CLI.hpp>
#include <cstdio>

namespace ksp {

// Adds --version and a footer naming the environment variables the program
// reads.
inline void cli_setup(CLI::App& app, const char* environment) {
  app.set_version_flag("--version", KSP_VERSION);
  if (environment && *environment) app.footer(std::string("Environment: ") + environment);
}

// True when `word` ("--name", "-n", "--name=value") is an option of the
// app or of one of its subcommands.
inline bool cli_knows(const CLI::App& app, const std::string& word) {
  std::string name = word.substr(0, word.find('='));
  if (app.get_option_no_throw(name)) return true;
  if (name.size() > 2 && name[1] != '-' && app.get_option_no_throw(name.substr(0, 2))) return true;  // -n5
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    if (cli_knows(*sub, word)) return true;
  return false;
}

// Parses; -1 to go on, else the exit code. A misspelt option is named even
// when a required argument is missing too.
inline int cli_parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string name = app.get_name();
    name = name.substr(name.rfind('/') + 1);
    // A program of sub-commands names a word that is none of them.
    if (!app.get_subcommands([](const CLI::App*) { return true; }).empty() &&
        (dynamic_cast<const CLI::RequiredError*>(&e) || dynamic_cast<const CLI::ExtrasError*>(&e))) {
      for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word.size() > 1 && word[0] == '-') {
          const CLI::Option* opt = app.get_option_no_throw(word.substr(0, word.find('=')));
          if (opt && opt->get_items_expected_min() > 0 && word.find('=') == std::string::npos) ++i;
          continue;
        }
        const auto subs = app.get_subcommands([&word](const CLI::App* sub) { return sub->check_name(word); });
        if (subs.empty()) {
          fprintf(stderr, "%s: unknown command %s\nRun with --help for more information.\n", name.c_str(),
                  word.c_str());
          return 2;
        }
        break;
      }
    }
    if (dynamic_cast<const CLI::RequiredError*>(&e)) {
      for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
        std::string word = argv[i];
        if (word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9') && !cli_knows(app, word)) {
          fprintf(stderr, "%s: unknown option %s\nRun with --help for more information.\n", name.c_str(),
                  word.c_str());
          return 2;
        }
      }
    }
    // CLI11's own message, after the program's name like every other one.
    fprintf(stderr, "%s: %s\nRun with --help for more information.\n", name.c_str(), e.what());
    return 2;
  }
  return -1;
}

}  // namespace ksp
