// The permission file commands.
#include "internal/permissions/convert.hpp"

#include <iostream>
#include <iterator>
#include <sstream>

#include "base/flags.hpp"
#include "base/fs.hpp"
#include "base/strings.hpp"
#include "internal/permissions/permissions.hpp"
#include "internal/permissions/persist.hpp"

namespace ruvak::permissions {

namespace {

// Goes out whole on `err` for a missing subcommand, a help word and an unknown word.
// convert_test.cpp compares it byte for byte with a copy of its own.
constexpr const char* kUsage =
    "Usage:\n"
    "  ruvak permissions convert [-w] <file|->   Upgrade an old-format ruvak\n"
    "                                           permissions.json to the new\n"
    "                                           nomenclature. -w rewrites in place\n"
    "                                           (with a .bak backup).\n"
    "  ruvak permissions import  [-o out] <file|->  Convert a Claude Code\n"
    "                                           settings.json (or its permissions\n"
    "                                           block) into a ruvak permissions.json.\n";

// Takes "-" as the stream and anything else as a path, so a file really named "-" has to be given
// as "./-".
Result<std::string> read_source(const std::string& arg, std::istream& in) {
  if (arg == "-") {
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Error("read standard input: I/O error");
    return data;
  }
  return fs::read_file(arg);
}

// Output is buffered, so a full disk or closed pipe may show only at the flush; the stream state
// is therefore tested after it, not after the insertion.
Status write_out(std::ostream& out, const std::string& bytes) {
  out << bytes;
  out.flush();
  if (!out) return Error("write standard output: I/O error");
  return {};
}

// Parses the sub-command's flags; errors and help go to `err`.
Result<std::vector<std::string>> parse_flags(flags::FlagSet& fs, const std::vector<std::string>& args,
                                             std::ostream& err) {
  // The lambda keeps a reference to `err`, which outlives the flag set because both belong to the
  // calling command. A request for help comes back from the parse as an error too, so callers stop
  // on it like on a bad flag.
  fs.set_output([&err](std::string_view s) { err << s; });
  return fs.parse(args);
}

// The conversion of `arg`; in place, the caller holds the file's locks.
Status convert_file(const std::string& arg, bool in_place, std::istream& in, std::ostream& out, std::ostream& err) {
  auto data = read_source(arg, in);
  if (!data.ok()) return Error::wrap(fmt::format("read {}", arg), data.error());
  // A conversion never widens access: a deny rule it cannot carry over stops
  // it before anything is written, and empty allow entries are dropped.
  auto converted = parse_for_conversion(*data, arg);
  if (!converted.ok()) return Error::wrap(fmt::format("parse {}", arg), converted.error());
  // Checked after the parse, so unreadable input given with "-w -" is reported as a parse error
  // first. It comes before the warnings, so this refusal prints none.
  if (in_place && arg == "-") return Error("-w cannot be used with stdin");
  for (const auto& w : converted->warnings) err << "warning: " << w << "\n";
  // The whole output is built in memory before the backup or the file is touched.
  std::string bytes = marshal_config(converted->config, true);
  if (!in_place) return write_out(out, bytes);
  // A backup already there (of an earlier run) is kept: the new one is numbered.
  auto backup = write_backup(arg, *data);
  // Without a backup the original must not be overwritten, so a failure here ends the run with the
  // file as it was.
  if (!backup.ok()) return Error::wrap("write backup", backup.error());
  // The mode counts for a new file; one that exists keeps its own, such as 0640. If this write
  // fails, the backup made above remains.
  if (auto st = fs::write_file(arg, bytes, 0644); !st.ok())
    return Error::wrap(fmt::format("write {}", arg), st.error());
  err << fmt::format("converted {} (backup at {})\n", arg, *backup);
  return {};
}

// Flags must come before the file: "convert p.json -w" leaves `rest` as {"p.json", "-w"},
// `in_place` stays false and the result is printed. Only the first remaining argument is used.
Status run_convert(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  flags::FlagSet set("permissions convert");
  bool in_place = false;
  set.bool_flag("w", &in_place, "Rewrite the file in place (keeps a .bak backup)");
  RUVAK_ASSIGN(auto rest, parse_flags(set, args, err));
  if (rest.empty()) return Error("file argument is required (use - for stdin)");
  const std::string& arg = rest[0];
  // Printing changes no file and "-" names none, so neither takes a lock; "-w -" still goes
  // through here to get its error from convert_file.
  if (!in_place || arg == "-") return convert_file(arg, in_place, in, out, err);
  // Read and rewritten under the file's locks, so that a rule another writer
  // (another process included) adds meanwhile is not lost.
  Status result;
  // The callback's outcome is carried out through the captured `result`.
  with_file_lock(arg, [&] { result = convert_file(arg, in_place, in, out, err); });
  return result;
}

// Unlike convert, this never writes to its source. The source is read and converted without a
// lock, and only the write to the -o target is locked. An empty `out_path` means standard output.
Status run_import(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  flags::FlagSet set("permissions import");
  std::string out_path;
  set.string_flag("o", &out_path, "Write the converted permissions.json to this path (default: stdout)");
  RUVAK_ASSIGN(auto rest, parse_flags(set, args, err));
  if (rest.empty()) return Error("file argument is required (use - for stdin)");
  const std::string& arg = rest[0];
  auto data = read_source(arg, in);
  if (!data.ok()) return Error::wrap(fmt::format("read {}", arg), data.error());
  auto imported = import_claude_settings(*data, arg);
  if (!imported.ok()) return Error::wrap(fmt::format("import {}", arg), imported.error());
  for (const auto& w : imported->warnings) err << "warning: " << w << "\n";
  std::string bytes = marshal_config(imported->config, true);
  if (out_path.empty()) return write_out(out, bytes);
  Status result;
  with_file_lock(out_path, [&] {
    if (auto st = fs::write_file(out_path, bytes, 0644); !st.ok()) {
      result = Error::wrap(fmt::format("write {}", out_path), st.error());
    }
  });
  // Leaves on a failed write, so the "wrote" line below appears only once the file is there.
  RUVAK_TRY(result);
  const PermSet& ps = imported->config.permissions;
  err << fmt::format("wrote {} ({} allow / {} ask / {} deny rules)\n", out_path, ps.allow.size(), ps.ask.size(),
                     ps.deny.size());
  return {};
}

}  // namespace

// The empty case must be handled first, since both args[0] and args.begin() + 1 below need at
// least one argument. Words are matched exactly, so "Convert" is unknown. Help asked for here
// succeeds, while "-h" after a subcommand reaches the flag parser and returns an error.
Status run_permissions(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsage;
    return Error("a subcommand is required (convert or import)");
  }
  const std::string& sub = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "-h" || sub == "help" || sub == "--help") {
    err << kUsage;
    return {};
  }
  if (sub == "convert") return run_convert(rest, in, out, err);
  if (sub == "import") return run_import(rest, in, out, err);
  err << kUsage;
  return Error(fmt::format("unknown subcommand {}", str::quote(sub)));
}

}  // namespace ruvak::permissions
