// Command-line flag parsing: "-name=value", "-name value", "--name", boolean
// flags by name or "=true"/"=false". Parsing stops at the first non-flag, a
// lone "-", after "--" (dropped), or before a configured stop word.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ruvak::flags {

// Go-compatible boolean words: 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> parse_bool(std::string_view s);

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void string_flag(std::string name, std::string* target, std::string help);
  void bool_flag(std::string name, bool* target, std::string help);
  // Arguments before which parsing stops (compared lower-cased), e.g. "-h".
  void stop_before(std::vector<std::string> words) { stop_words_ = std::move(words); }
  // Writes the usage; default: "Usage of <name>:" and the flag listing.
  void set_usage(std::function<void(const FlagSet&)> fn) { usage_ = std::move(fn); }
  // Where errors and usage go; default standard error.
  void set_output(std::function<void(std::string_view)> out) { out_ = std::move(out); }

  // On an error, writes its line and the usage, and returns the error. "-help"
  // and "-h" (when not defined) write only the usage and return an error of
  // kind Invalid with message "flag: help requested".
  Result<std::vector<std::string>> parse(const std::vector<std::string>& args);

  // The flag listing in name order: "  -name string\n    \thelp\n".
  std::string defaults() const;
  void write(std::string_view s) const;
  const std::string& name() const { return name_; }

 private:
  struct Flag {
    std::string name;
    std::string help;
    bool is_bool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
  };
  Error fail(std::string msg);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> stop_words_;
  std::function<void(const FlagSet&)> usage_;
  std::function<void(std::string_view)> out_;
};

}  // namespace ruvak::flags
