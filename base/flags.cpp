/*
 * Maps flag names to variables owned by the caller and fills them while walking the arguments from
 * the left. Registration stores a raw pointer, so the targets must outlive each parse() call.
 * parse() assigns values as it goes, so flags ahead of a bad one keep what they were given, and it
 * returns the arguments it did not consume. Syntax and value errors pass through fail(), which
 * prints the message and the usage before returning the error.
 */
#include "base/flags.hpp"

#include <unistd.h>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/strings.hpp"

namespace ruvak::flags {

Result<bool> parse_bool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Error(str::quote(s) +
                   " is not a boolean; accepted values: true, false, 1, 0, t, f (also TRUE, True, T, FALSE, "
                   "False, F)",
               ErrorKind::Invalid);
}

void FlagSet::string_flag(std::string name, std::string* target, std::string help) {
  Flag f;
  f.name = name;
  f.help = std::move(help);
  f.str = target;
  // Assignment by name: registering a name twice keeps the later target and help.
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::bool_flag(std::string name, bool* target, std::string help) {
  Flag f;
  f.name = name;
  f.help = std::move(help);
  f.is_bool = true;
  f.boolean = target;
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::write(std::string_view s) const {
  if (out_) {
    out_(s);
    return;
  }
  (void)fs::write_all(STDERR_FILENO, s, "stderr");
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.is_bool) line += " string";
    // Two spaces, a dash and a one-letter name make 4 characters, so "  -d" keeps its help on the
    // same line; "  -debug" has 8 and puts it on the next.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += str::replace_all(f.help, "\n", "\n    \t");
    out += line + "\n";
  }
  return out;
}

Error FlagSet::fail(std::string msg) {
  write(msg + "\n");
  if (usage_) {
    usage_(*this);
  } else {
    write("Usage of " + name_ + ":\n" + defaults());
  }
  return Error(std::move(msg), ErrorKind::Invalid);
}

Result<std::vector<std::string>> FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::string low = str::ascii_lower(s);
    bool stop = false;
    // Only the argument is lower-cased, so a stop word matches only when it was given in lower
    // case.
    for (const auto& w : stop_words_) stop = stop || low == w;
    if (stop) break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // Split at the first '=': "-config=a=b" gives the name config and the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        if (usage_) {
          usage_(*this);
        } else {
          write("Usage of " + name_ + ":\n" + defaults());
        }
        return Error("flag: help requested", ErrorKind::Invalid);
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.is_bool) {
      // A boolean does not take the next argument: "-d x" sets it to true and leaves "x" to end
      // the parsing.
      if (has_value) {
        auto b = parse_bool(value);
        if (!b.ok())
          return fail(
              fmt::format("invalid boolean value {} for -{}: {}", str::quote(value), name, b.error().message()));
        *f.boolean = *b;
      } else {
        *f.boolean = true;
      }
    } else {
      if (!has_value) {
        if (i >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[i++];
      }
      *f.str = value;
    }
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

}  // namespace ruvak::flags
