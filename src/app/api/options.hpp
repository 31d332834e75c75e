// The command line: eight options, written with one or two dashes as "-x v" or "-x=v";
// parsing stops at the first word that is not an option, the rest are positional arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace app::api {

struct Options {
  int64_t port = 27028;  // "Bind Port Number"
  std::string address = "0.0.0.0";
  std::string log;
  std::string config;
  std::string offline_update_zip;
  std::string portnum;
  int64_t update_split_size = 10240;
  std::string cmd;
  std::vector<std::string> args;  // the positional arguments
};

enum class ParseOutcome { Ok, Help, Error };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Ok;
  std::string message;  // the parser's message on Error, e.g. "flag provided but not defined: -x"
  Options options;
};

// Parses the words after the program name.
ParseResult ParseOptions(const std::vector<std::string>& words);

// "Usage of <program>:" and one entry per option, sorted by name.
std::string UsageText(std::string_view program);

// What `main` does with a parse: on Error writes the message and the usage text to standard
// error and returns 2; on Help writes the usage text and returns 0; otherwise -1.
int ReportParse(const ParseResult& result, std::string_view program);

}  // namespace app::api
