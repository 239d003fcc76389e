// The files and directories a call reaches beyond its "file_path": the path
// arguments of tools that name them otherwise, and the operands and
// redirections of the shell's file commands.
#include <fnmatch.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/permissions/match.hpp"

namespace ruvak::permissions {

namespace {

std::string access_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A word known before running.
shell::Word plain_word(std::string text) {
  shell::Word w;
  w.raw = text;
  w.value = std::move(text);
  return w;
}

bool access_glob_meta(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// Glob: the directory the listing starts from, the literal elements before
// the first one holding a pattern.
void glob_tool_accesses(std::string_view pattern, std::vector<PathAccess>& out) {
  if (pattern.empty()) return;
  if (!access_glob_meta(pattern)) {
    out.push_back(PathAccess::of(std::string(pattern), Access::Read));
    return;
  }
  auto parts = str::split(pattern, "/");
  std::string base;
  size_t i = 0;
  for (; i < parts.size() && !access_glob_meta(parts[i]); i++) base += parts[i] + "/";
  // ".." after a pattern climbs out of wherever the pattern led.
  for (size_t j = i; j < parts.size(); j++)
    if (parts[j] == "..") {
      out.push_back(PathAccess::unknown_path(Access::Read));
      return;
    }
  if (base.empty()) base = ".";
  out.push_back(PathAccess::of(base, Access::Read));
}

}  // namespace

std::vector<PathAccess> tool_path_accesses(std::string_view tool, const nlohmann::json& args,
                                           std::string_view project_root) {
  std::vector<PathAccess> out;
  if (tool == "Grep") {
    std::string p = access_arg(args, "path");
    out.push_back(PathAccess::of(p.empty() ? "." : p, Access::Read));
  } else if (tool == "Glob") {
    glob_tool_accesses(access_arg(args, "pattern"), out);
  } else if (tool == "ast_grep_search" || tool == "ast_grep_rewrite") {
    std::string p = access_arg(args, "path");
    if (str::trim_space(p).empty()) p = ".";
    out.push_back(PathAccess::of(p, tool == "ast_grep_rewrite" ? Access::Edit : Access::Read));
  } else if (tool.substr(0, 4) == "lsp_") {
    // Edits come back from the server for any file it chooses; reads quote
    // the lines of other files of the project.
    bool edits = tool == "lsp_rename" || tool == "lsp_code_action";
    Access a = edits ? Access::Edit : Access::Read;
    std::string f = access_arg(args, "file");
    if (!f.empty()) out.push_back(PathAccess::of(f, a));
    if (edits) {
      out.push_back(PathAccess::of("/", Access::Edit, true));
    } else if (tool != "lsp_document_symbols" && tool != "lsp_diagnostics" && !project_root.empty()) {
      out.push_back(PathAccess::of(std::string(project_root), Access::Read, true));
    }
  } else if (tool == "worktree_create" || tool == "worktree_remove") {
    std::string p = access_arg(args, "path");
    // A relative path is taken from the directory of the process or of
    // the repository, not from the session's directory.
    if (!path::is_abs(p)) {
      out.push_back(PathAccess::unknown_path(Access::Edit));
    } else {
      // A new checkout: whatever it will hold lies below the path.
      out.push_back(PathAccess::of(p, Access::Edit, tool == "worktree_create"));
    }
  }
  return out;
}

// ---- Shell commands ----

namespace {

// How a file command reads its words.
struct FileCommandSpec {
  Access access = Access::Read;         // what its operands get
  std::string_view values;              // short options taking a value
  std::string_view attached;            // short options whose value can only be attached
  std::vector<std::string_view> longs;  // long options taking a value (separate when no "=")
  std::vector<std::string_view> pairs;  // long options taking two separate words
  int leading = 0;                      // leading operands that are no paths (a pattern, a program, a mode)
};

const std::unordered_map<std::string_view, FileCommandSpec>& file_commands() {
  static const auto* v = new std::unordered_map<std::string_view, FileCommandSpec>{
      {"cat", {.values = ""}},
      {"tac", {.values = "s", .longs = {"--separator"}}},
      {"head", {.values = "nc", .longs = {"--lines", "--bytes"}}},
      {"tail",
       {.values = "ncs", .longs = {"--lines", "--bytes", "--pid", "--sleep-interval", "--max-unchanged-stats"}}},
      {"wc", {}},
      {"nl", {.values = "bdfhilnsvw"}},
      {"rev", {}},
      {"cut",
       {.values = "bcdf", .longs = {"--bytes", "--characters", "--delimiter", "--fields", "--output-delimiter"}}},
      {"paste", {.values = "d", .longs = {"--delimiters"}}},
      {"comm", {.longs = {"--output-delimiter"}}},
      {"fold", {.values = "w", .longs = {"--width"}}},
      {"fmt", {.values = "wgp", .longs = {"--width", "--goal", "--prefix"}}},
      {"expand", {.values = "t", .longs = {"--tabs"}}},
      {"unexpand", {.values = "t", .longs = {"--tabs"}}},
      {"column", {.values = "cstoNRHWdlx"}},
      {"diff",
       {.values = "CUIFXxLSD",
        .longs = {"--context", "--unified", "--ignore-matching-lines", "--show-function-line", "--label", "--exclude",
                  "--exclude-from", "--starting-file", "--ifdef", "--from-file", "--to-file", "--line-format",
                  "--tabsize", "--width", "--horizon-lines", "--color", "--old-group-format", "--new-group-format",
                  "--changed-group-format"}}},
      {"cmp", {.values = "in", .longs = {"--ignore-initial", "--bytes"}}},
      {"stat", {.values = "c", .longs = {"--format", "--printf"}}},
      {"du",
       {.values = "dBtX",
        .longs = {"--max-depth", "--block-size", "--threshold", "--exclude-from", "--exclude", "--time-style"}}},
      {"ls",
       {.values = "IwT",
        .longs = {"--ignore", "--hide", "--width", "--tabsize", "--format", "--sort", "--time", "--time-style",
                  "--block-size", "--quoting-style", "--indicator-style"}}},
      {"file",
       {.values = "mFePf", .longs = {"--magic-file", "--separator", "--exclude", "--parameter", "--files-from"}}},
      {"grep",
       {.values = "efmABCdD",
        .longs = {"--regexp", "--file", "--max-count", "--after-context", "--before-context", "--context",
                  "--directories", "--devices", "--label", "--binary-files", "--include", "--exclude", "--exclude-dir",
                  "--exclude-from", "--group-separator"},
        .leading = 1}},
      {"sed", {.values = "efl", .attached = "i", .longs = {"--expression", "--file", "--line-length"}, .leading = 1}},
      {"awk", {.values = "Fvfe", .longs = {"--field-separator", "--assign", "--file", "--source"}, .leading = 1}},
      {"jq",
       {.values = "fL",
        .longs = {"--from-file", "--indent"},
        .pairs = {"--arg", "--argjson", "--slurpfile", "--rawfile"},
        .leading = 1}},
      {"sort",
       {.values = "ktoSTy",
        .longs = {"--key", "--field-separator", "--output", "--buffer-size", "--temporary-directory",
                  "--compress-program", "--files0-from", "--parallel", "--batch-size", "--sort", "--random-source"}}},
      {"uniq",
       {.values = "fsw", .longs = {"--skip-fields", "--skip-chars", "--check-chars", "--group", "--all-repeated"}}},
      {"od",
       {.values = "AjNSstw",
        .longs = {"--address-radix", "--skip-bytes", "--read-bytes", "--strings", "--format", "--width"}}},
      {"xxd", {.values = "cglosn"}},
      {"hexdump", {.values = "efns"}},
      {"strings", {.values = "nte", .longs = {"--bytes", "--radix", "--encoding", "--output-separator"}}},
      {"base64", {.values = "w", .longs = {"--wrap"}}},
      {"md5sum", {}},
      {"sha1sum", {}},
      {"sha256sum", {}},
      {"sha512sum", {}},
      {"cksum", {}},
      {"less", {}},
      {"more", {}},
      {"zcat", {}},
      {"find", {}},
      {"tee", {.access = Access::Edit}},
      {"touch", {.access = Access::Edit, .values = "dtr", .longs = {"--date", "--reference", "--time"}}},
      {"mkdir", {.access = Access::Edit, .values = "m", .longs = {"--mode"}}},
      {"rmdir", {.access = Access::Edit}},
      {"rm", {.access = Access::Edit}},
      {"unlink", {.access = Access::Edit}},
      {"shred", {.access = Access::Edit, .values = "ns", .longs = {"--iterations", "--size", "--random-source"}}},
      {"truncate", {.access = Access::Edit, .values = "sr", .longs = {"--size", "--reference"}}},
      {"chmod", {.access = Access::Edit, .longs = {"--reference"}, .leading = 1}},
      {"chown", {.access = Access::Edit, .longs = {"--reference", "--from"}, .leading = 1}},
      {"chgrp", {.access = Access::Edit, .longs = {"--reference"}, .leading = 1}},
      {"cp", {.access = Access::Edit, .values = "St", .longs = {"--suffix", "--target-directory"}}},
      {"mv", {.access = Access::Edit, .values = "St", .longs = {"--suffix", "--target-directory"}}},
      {"ln", {.access = Access::Edit, .values = "St", .longs = {"--suffix", "--target-directory"}}},
      {"install",
       {.access = Access::Edit,
        .values = "mogSt",
        .longs = {"--mode", "--owner", "--group", "--suffix", "--target-directory", "--strip-program", "--context"}}},
      {"dd", {.access = Access::Edit}},
  };
  return *v;
}

// What the words of a shell command name, with the context of its line.
struct ShellWalk {
  const ShellContext& ctx;
  std::vector<PathAccess>& out;

  // The paths a word stands for: itself when literal, the names a pattern
  // expands to on disk, the home directory for a plain "~/" prefix; else it
  // is settled only when the line runs.
  void add_word(const shell::Word& w, Access a, bool tree = false) {
    for (auto& p : word_paths(w)) {
      if (!p) {
        out.push_back(PathAccess::unknown_path(a));
      } else {
        out.push_back(PathAccess::of(std::move(*p), a, tree));
      }
    }
  }

  std::vector<std::optional<std::string>> word_paths(const shell::Word& w) { return shell_word_paths(w, ctx); }
};

}  // namespace

std::vector<std::optional<std::string>> shell_word_paths(const shell::Word& w, const ShellContext& ctx) {
  auto relative_ok = [&](std::string_view p) { return path::is_abs(p) || !ctx.directory_changes; };
  if (w.literal()) {
    if (!relative_ok(w.value)) return {std::nullopt};
    return {w.value};
  }
  const bool quoted = w.raw.find_first_of("'\"\\") != std::string::npos;
  const bool substitutes = w.raw.find_first_of("$`") != std::string::npos;
  if (w.expands && !w.glob && !quoted && !substitutes && !ctx.home_changes && !ctx.home.empty() &&
      (w.raw == "~" || w.raw.rfind("~/", 0) == 0)) {
    return {ctx.home + w.raw.substr(1)};
  }
  if (w.glob && !w.expands && !quoted && relative_ok(w.value)) {
    auto found = expand_pattern(w.value, ctx.cwd);
    if (!found) return {std::nullopt};
    // No name matches: the shell passes the word as written.
    if (found->empty()) return {w.value};
    std::vector<std::optional<std::string>> names;
    for (auto& f : *found) names.emplace_back(std::move(f));
    return names;
  }
  return {std::nullopt};
}

namespace {

// stat's answer, through the line's shared look at the disk when there is one.
bool context_is_dir(const ShellContext& ctx, const std::string& abs) {
  return ctx.disk ? ctx.disk->is_dir(ctx.disk->real(abs)) : fs::is_dir(abs);
}

// Sorts the words after the command name into options with their values
// and operands. A word that is not known before running where an option may
// stand is an operand whose paths are unknown, which is what it will be
// judged as.
struct SortedCommand {
  std::vector<std::pair<std::string, shell::Word>> values;  // option, its value as a word of its own
  std::vector<std::string> flags;                           // options without a value (each short letter)
  std::vector<const shell::Word*> operands;
};

// The value attached to an option word from `at` on ("-tDIR", "--file=F").
// The option word is literal, so the value is too and its text is what counts.
shell::Word attached_value(const shell::Word& w, size_t at) {
  shell::Word v = w;
  v.value = w.value.substr(std::min(at, w.value.size()));
  v.raw = w.raw.size() >= at ? w.raw.substr(at) : std::string();
  return v;
}

SortedCommand sort_words(const std::vector<shell::Word>& words, const FileCommandSpec& spec) {
  SortedCommand out;
  bool end = false;
  for (size_t i = 1; i < words.size(); i++) {
    const shell::Word& w = words[i];
    const std::string& a = w.value;
    if (end || !w.literal() || a.size() < 2 || a[0] != '-') {
      out.operands.push_back(&w);
      continue;
    }
    if (a == "--") {
      end = true;
      continue;
    }
    if (a.rfind("--", 0) == 0) {
      size_t eq = a.find('=');
      // getopt_long takes any unambiguous beginning of a long name
      // ("--targ=/x" for --target-directory): such a beginning counts as the
      // option that takes a value.
      std::string name = a.substr(0, eq);
      auto canonical = [&](const std::vector<std::string_view>& names) -> std::optional<std::string> {
        for (auto l : names)
          if (l == name) return std::string(l);
        for (auto l : names)
          if (l.starts_with(name)) return std::string(l);
        return std::nullopt;
      };
      bool pair = false;
      if (auto c = canonical(spec.pairs)) {
        pair = true;
        name = *c;
      }
      if (pair && eq == std::string::npos) {
        if (i + 1 < words.size()) out.values.emplace_back(name, words[++i]);
        if (i + 1 < words.size()) out.values.emplace_back(name + "#2", words[++i]);
        continue;
      }
      bool valued = false;
      if (auto c = canonical(spec.longs)) {
        valued = true;
        name = *c;
      }
      if (!valued) {
        out.flags.push_back(name);
        continue;
      }
      if (eq != std::string::npos) {
        // The attached value is part of this word: hand it on as a word of
        // its own with the same certainty.
        out.values.emplace_back(name + "=", attached_value(w, eq + 1));
      } else if (i + 1 < words.size()) {
        out.values.emplace_back(name, words[++i]);
      }
      continue;
    }
    for (size_t j = 1; j < a.size(); j++) {
      char ch = a[j];
      std::string name = std::string("-") + ch;
      if (spec.attached.find(ch) != std::string_view::npos) {
        out.flags.push_back(name);
        break;
      }
      if (spec.values.find(ch) != std::string_view::npos) {
        if (j + 1 < a.size()) {
          out.values.emplace_back(name + "=", attached_value(w, j + 1));
        } else if (i + 1 < words.size()) {
          out.values.emplace_back(name, words[++i]);
        }
        break;
      }
      out.flags.push_back(name);
    }
  }
  return out;
}

const shell::Word& value_word(const std::pair<std::string, shell::Word>& v) { return v.second; }

// A long flag counts when written in full or as a beginning of its name
// (getopt_long's abbreviations); a short one when it is one of the letters.
bool has_flag(const SortedCommand& s, std::initializer_list<std::string_view> names) {
  for (const auto& f : s.flags)
    for (auto n : names)
      if (f == n || (f.size() > 2 && n.size() > 2 && n.substr(0, 2) == "--" && n.starts_with(f))) return true;
  return false;
}

std::string option_name(const std::string& o) {
  if (o.ends_with("=")) return o.substr(0, o.size() - 1);
  if (o.ends_with("#2")) return o.substr(0, o.size() - 2);
  return o;
}

bool is_option(const std::string& o, std::initializer_list<std::string_view> names) {
  std::string n = option_name(o);
  for (auto x : names)
    if (n == x) return true;
  return false;
}

// The last element of an operand, for the name a copy gets inside a directory.
std::string last_element(const std::string& p) {
  std::string c = p;
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  return path::base(c);
}

void redirect_accesses(const shell::Invocation& inv, ShellWalk& walk) {
  for (const auto& r : inv.redirects) {
    if (r.op == "<<" || r.op == "<<-" || r.op == "<&" || r.op == ">&") continue;
    const std::string& t = r.target.value;
    if (r.target.literal() && (t == "/dev/null" || t == "/dev/stdout" || t == "/dev/stderr" || t == "/dev/tty"))
      continue;
    if (r.op == "<") {
      walk.add_word(r.target, Access::Read);
    } else {
      walk.add_word(r.target, Access::Edit);
      if (r.op == "<>") walk.add_word(r.target, Access::Read);
    }
  }
}

}  // namespace

std::optional<std::vector<std::string>> expand_pattern(std::string_view pattern, std::string_view cwd) {
  constexpr size_t kMaxNames = 4096;
  bool abs = path::is_abs(pattern);
  if (!abs && cwd.empty()) return std::nullopt;
  std::string start = abs ? "/" : std::string(cwd);
  std::vector<std::string> cur = {start};
  auto parts = str::split(pattern, "/");
  bool any_part = false;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    any_part = true;
    std::vector<std::string> next;
    for (const auto& d : cur) {
      if (!access_glob_meta(part)) {
        std::string p = d == "/" ? "/" + part : d + "/" + part;
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) next.push_back(p);
        continue;
      }
      auto names = fs::list_dir(d);
      if (!names.ok()) continue;
      for (const auto& n : *names) {
        if (::fnmatch(part.c_str(), n.c_str(), FNM_PERIOD) != 0) continue;
        next.push_back(d == "/" ? "/" + n : d + "/" + n);
        if (next.size() > kMaxNames) return std::nullopt;
      }
    }
    cur = std::move(next);
    if (cur.empty()) return std::vector<std::string>{};
  }
  if (!any_part) return std::vector<std::string>{};
  return cur;
}

std::vector<PathAccess> shell_path_accesses(const shell::Invocation& inv, const ShellContext& ctx) {
  std::vector<PathAccess> out;
  if (inv.unresolved || inv.function_call) return out;
  ShellWalk walk{ctx, out};
  redirect_accesses(inv, walk);
  if (inv.words.empty() || !inv.words[0].literal()) return out;
  std::string prog = shell::command_base(inv.words[0].value);
  if (prog == "git") {
    auto git = git_path_accesses(inv, ctx);
    out.insert(out.end(), std::make_move_iterator(git.begin()), std::make_move_iterator(git.end()));
    return out;
  }
  if (prog == "gawk" || prog == "mawk" || prog == "nawk") prog = "awk";
  if (prog == "egrep" || prog == "fgrep") prog = "grep";
  if (prog == "rgrep") prog = "grep";
  if (prog == "gsed") prog = "sed";
  const auto& table = file_commands();
  auto it = table.find(prog);
  if (it == table.end()) return out;
  const FileCommandSpec& spec = it->second;
  SortedCommand s = sort_words(inv.words, spec);

  // More operands come at run time (xargs): any path.
  if (inv.more_args) out.push_back(PathAccess::unknown_path(spec.access));

  // Option values that name files.
  for (const auto& v : s.values) {
    shell::Word w = value_word(v);
    const std::string& o = v.first;
    if (is_option(o, {"--files0-from"}) || (prog == "file" && is_option(o, {"-f", "--files-from"}))) {
      out.push_back(PathAccess::unknown_path(Access::Read));  // a list of names read at run time
      walk.add_word(w, Access::Read);
    } else if ((prog == "grep" && is_option(o, {"-f", "--file", "--exclude-from"})) ||
               (prog == "sed" && is_option(o, {"-f", "--file"})) || (prog == "awk" && is_option(o, {"-f", "--file"})) ||
               (prog == "jq" && is_option(o, {"-f", "--from-file"})) ||
               (prog == "jq" && o.ends_with("#2") && is_option(o, {"--slurpfile", "--rawfile"})) ||
               (prog == "diff" && is_option(o, {"-X", "--exclude-from", "--from-file", "--to-file"})) ||
               (prog == "du" && is_option(o, {"-X", "--exclude-from"})) ||
               (prog == "file" && is_option(o, {"-m", "--magic-file"})) ||
               ((prog == "touch" || prog == "truncate" || prog == "chmod" || prog == "chown" || prog == "chgrp") &&
                is_option(o, {"-r", "--reference"})) ||
               (prog == "sort" && is_option(o, {"--random-source"})) ||
               (prog == "shred" && is_option(o, {"--random-source"}))) {
      walk.add_word(w, Access::Read);
    } else if (prog == "jq" && is_option(o, {"-L"})) {
      walk.add_word(w, Access::Read, true);
    } else if (prog == "sort" && is_option(o, {"-o", "--output"})) {
      walk.add_word(w, Access::Edit);
    } else if (prog == "sort" && is_option(o, {"-T", "--temporary-directory"})) {
      walk.add_word(w, Access::Edit, true);
    } else if ((prog == "cp" || prog == "mv" || prog == "ln" || prog == "install") &&
               is_option(o, {"-t", "--target-directory"})) {
      walk.add_word(w, Access::Edit, true);
    }
  }
  std::vector<const shell::Word*> ops = s.operands;
  // After jq's --args or --jsonargs, the operands after the filter are values.
  if (prog == "jq" && has_flag(s, {"--args", "--jsonargs"})) ops.resize(std::min<size_t>(ops.size(), 1));
  // A word settled only at run time may turn into options or several words
  // (cp "$o" a b with o=-t/elsewhere): what it makes the command write is
  // unknown.
  for (const auto* w : ops) {
    if (spec.access == Access::Edit && w->may_split_or_dash) {
      out.push_back(PathAccess::unknown_path(spec.access));
      break;
    }
  }

  // Leading operands that are no paths: grep's pattern, sed's script, awk's
  // program and jq's filter (unless an option gave them), the mode or owner
  // of chmod, chown and chgrp (unless a reference file gave it).
  size_t leading = static_cast<size_t>(spec.leading);
  for (const auto& v : s.values) {
    if ((prog == "grep" && is_option(v.first, {"-e", "-f", "--regexp", "--file"})) ||
        (prog == "sed" && is_option(v.first, {"-e", "-f", "--expression", "--file"})) ||
        (prog == "awk" && is_option(v.first, {"-f", "-e", "--file", "--source"})) ||
        (prog == "jq" && is_option(v.first, {"-f", "--from-file"})) ||
        ((prog == "chmod" || prog == "chown" || prog == "chgrp") && is_option(v.first, {"--reference"})))
      leading = 0;
  }
  if (prog == "chmod") {
    // "chmod -w f": a mode that looks like an option.
    for (const auto& f : s.flags) {
      if (f.size() == 2 && std::string_view("rwxXst").find(f[1]) != std::string_view::npos) leading = 0;
    }
  }
  if (ops.size() < leading) leading = ops.size();
  std::vector<const shell::Word*> paths(ops.begin() + static_cast<std::ptrdiff_t>(leading), ops.end());

  if (prog == "awk") {
    // Operands of the form name=value are assignments.
    std::vector<const shell::Word*> files;
    for (const auto* w : paths) {
      const std::string& a = w->value;
      size_t eq = a.find('=');
      bool assign = w->literal() && eq != std::string::npos && eq > 0 &&
                    (std::isalpha(static_cast<unsigned char>(a[0])) || a[0] == '_');
      for (size_t k = 1; assign && k < eq; k++) assign = std::isalnum(static_cast<unsigned char>(a[k])) || a[k] == '_';
      if (!assign) files.push_back(w);
    }
    paths = std::move(files);
  }

  const bool recursive = prog == "cp" ? has_flag(s, {"-r", "-R", "--recursive", "-a", "--archive"})
                                      : has_flag(s, {"-r", "-R", "--recursive", "--dereference-recursive"}) ||
                                            shell::command_base(inv.words[0].value) == "rgrep";
  auto defaults_to_here = [&](Access a) {
    if (paths.empty() && !inv.more_args) walk.add_word(plain_word("."), a);
  };

  // Links below the operands are followed: what they lead to is read.
  const bool follows = (prog == "grep" && has_flag(s, {"-R", "--dereference-recursive"})) ||
                       ((prog == "ls" || prog == "du") && has_flag(s, {"-L", "--dereference"})) ||
                       (prog == "find" && [&] {
                         for (const auto& w : inv.words)
                           if (w.value == "-L" || w.value == "-follow") return true;
                         return false;
                       }());
  const size_t first_follow = out.size();
  if (prog == "grep") {
    bool recurse = recursive;
    for (const auto& v : s.values)
      if (is_option(v.first, {"-d", "--directories"}) && value_word(v).value == "recurse") recurse = true;
    if (recurse) defaults_to_here(Access::Read);
    for (const auto* w : paths) walk.add_word(*w, Access::Read);
  } else if (prog == "ls" || prog == "du" || prog == "find") {
    if (prog == "find") {
      // The starting points come after find's own options (-H, -L, -P,
      // -D list, -Olevel) and before the expression.
      std::vector<const shell::Word*> starts;
      size_t k = 1;
      while (k < inv.words.size() && inv.words[k].literal()) {
        const std::string& a = inv.words[k].value;
        if (a == "-H" || a == "-L" || a == "-P" || a.rfind("-O", 0) == 0) {
          k++;
        } else if (a == "-D") {
          k += 2;
        } else {
          break;
        }
      }
      for (; k < inv.words.size(); k++) {
        const shell::Word& w = inv.words[k];
        const std::string& a = w.value;
        if (w.literal() && (a.empty() || a[0] == '-' || a == "(" || a == "!")) break;
        starts.push_back(&w);
      }
      paths = std::move(starts);
      for (size_t i = 1; i < inv.words.size(); i++) {
        const std::string& a = inv.words[i].value;
        if (!inv.words[i].literal()) break;
        if (a == "-fprint" || a == "-fprint0" || a == "-fls" || a == "-fprintf") {
          if (i + 1 < inv.words.size()) walk.add_word(inv.words[i + 1], Access::Edit);
        }
      }
    }
    defaults_to_here(Access::Read);
    for (const auto* w : paths) walk.add_word(*w, Access::Read);
  } else if (prog == "sed") {
    bool in_place = has_flag(s, {"-i", "--in-place"});
    for (const auto* w : paths) walk.add_word(*w, in_place ? Access::Edit : Access::Read);
  } else if (prog == "uniq" || prog == "xxd") {
    // The second operand is the output file.
    for (size_t i = 0; i < paths.size(); i++) walk.add_word(*paths[i], i == 1 ? Access::Edit : Access::Read);
  } else if (prog == "dd") {
    for (const auto* w : paths) {
      const std::string& a = w->value;
      if (a.rfind("if=", 0) == 0 || a.rfind("of=", 0) == 0) {
        shell::Word v = *w;
        v.value = a.substr(3);
        v.raw = w->raw.size() >= 3 ? w->raw.substr(3) : std::string();
        walk.add_word(v, a[0] == 'i' ? Access::Read : Access::Edit);
      } else if (!w->literal()) {
        out.push_back(PathAccess::unknown_path(Access::Edit));
      }
    }
  } else if (prog == "rm" || prog == "chmod" || prog == "chown" || prog == "chgrp") {
    for (const auto* w : paths) walk.add_word(*w, Access::Edit);
  } else if (prog == "cp" || prog == "mv" || prog == "ln" || prog == "install") {
    bool to_dir_option = false;
    for (const auto& v : s.values)
      if (is_option(v.first, {"-t", "--target-directory"})) to_dir_option = true;
    bool dirs_only = prog == "install" && has_flag(s, {"-d", "--directory"});
    bool symbolic = prog == "ln" && has_flag(s, {"-s", "--symbolic"});
    std::vector<const shell::Word*> sources = paths;
    const shell::Word* dest = nullptr;
    if (dirs_only) {
      for (const auto* w : paths) walk.add_word(*w, Access::Edit);
      sources.clear();
    } else if (!to_dir_option && !paths.empty()) {
      dest = paths.back();
      sources.pop_back();
      // "ln target" alone makes the link in the working directory.
      if (prog == "ln" && sources.empty()) {
        sources.push_back(dest);
        if (dest->literal()) {
          walk.add_word(plain_word(last_element(dest->value)), Access::Edit);
        } else {
          out.push_back(PathAccess::unknown_path(Access::Edit));
        }
        dest = nullptr;
      }
    }
    for (const auto* w : sources) {
      if (prog == "mv") {
        walk.add_word(*w, Access::Edit);  // moved away, with all it holds
      } else if (prog == "ln") {
        // A hard link opens the file under a second name; a symbolic link
        // is followed wherever it is used.
        if (!symbolic) {
          walk.add_word(*w, Access::Read);
          walk.add_word(*w, Access::Edit);
        }
      } else {
        walk.add_word(*w, Access::Read);
      }
    }
    if (dest) {
      // A copied or moved directory puts new files below the destination.
      bool tree = false;
      if (recursive || prog == "mv") {
        for (const auto* w : sources)
          tree =
              tree || !w->literal() || (!ctx.cwd.empty() && context_is_dir(ctx, resolve_abs_path(w->value, ctx.cwd)));
      }
      // Into an existing directory: each source lands below it, as a new
      // entry of the directory; nothing else there changes, so the
      // directory is not looked through (a source known only when running
      // lands anywhere below it).
      std::string d = dest->literal() && !ctx.cwd.empty() ? resolve_abs_path(dest->value, ctx.cwd) : "";
      if (!d.empty() && context_is_dir(ctx, d) && !has_flag(s, {"-T", "--no-target-directory"})) {
        bool unknown_source = false;
        for (const auto* w : sources) unknown_source = unknown_source || !w->literal();
        if (unknown_source) {
          walk.add_word(*dest, Access::Edit, tree);
        } else {
          walk.add_word(*dest, Access::Edit);
          out.back().entry_only = true;
        }
        for (const auto* w : sources) {
          if (!w->literal()) continue;  // already unknown above
          walk.add_word(plain_word(path::join({d, last_element(w->value)})), Access::Edit, tree);
        }
      } else {
        walk.add_word(*dest, Access::Edit, tree);
      }
    }
  } else {
    for (const auto* w : paths) walk.add_word(*w, spec.access);
  }
  if (follows)
    for (size_t i = first_follow; i < out.size(); i++) out[i].follows_links = true;
  return out;
}

namespace {

// The names the commands of a line make, by the invocations that make them.
class MadeNames {
 public:
  // A name made by invocation `inv`; none: a name known only when running.
  void add(const std::optional<std::string>& name, size_t inv) { note(name ? by_name_[key(*name)] : unknown_, inv); }
  // True when an invocation other than `inv` makes the path or a directory
  // holding it (cwd_matches of the name and the path), or a name known
  // only when running.
  bool reaches(const std::string& path, size_t inv) const {
    if (other_than(unknown_, inv)) return true;
    if (path.empty() || by_name_.empty()) return false;
    const std::string q = key(path);
    auto made_by_other = [&](const std::string& k) {
      auto it = by_name_.find(k);
      return it != by_name_.end() && other_than(it->second, inv);
    };
    if (made_by_other(q)) return true;
    for (size_t at = q.find('/'); at != std::string::npos; at = q.find('/', at + 1))
      if (made_by_other(q.substr(0, at))) return true;
    return false;
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // Two different invocations are enough to tell whether one other than a
  // given one makes a name.
  struct Makers {
    size_t first = kNone, second = kNone;
  };

  // Cleaned, without a trailing "/": the root is "".
  static std::string key(std::string_view p) {
    std::string k = path::clean(p);
    while (!k.empty() && k.back() == '/') k.pop_back();
    return k;
  }
  static void note(Makers& m, size_t inv) {
    if (m.first == kNone) {
      m.first = inv;
    } else if (m.first != inv && m.second == kNone) {
      m.second = inv;
    }
  }
  static bool other_than(const Makers& m, size_t inv) {
    return (m.first != kNone && m.first != inv) || (m.second != kNone && m.second != inv);
  }

  std::unordered_map<std::string, Makers> by_name_;
  Makers unknown_;
};

}  // namespace

std::vector<PathAccess> command_path_accesses(std::string_view command, const std::string& cwd,
                                              const std::string& home) {
  return command_path_accesses(bash_invocations(command), command, cwd, home);
}

std::vector<PathAccess> command_path_accesses(const std::vector<shell::Invocation>& invs, std::string_view command,
                                              const std::string& cwd, const std::string& home) {
  std::vector<PathAccess> out;
  RealPaths disk;
  ShellContext ctx;
  ctx.disk = &disk;
  ctx.cwd = cwd;
  ctx.home = home;
  ctx.home_changes = command.find("HOME") != std::string_view::npos;
  ctx.git_env_changes = command.find("GIT_") != std::string_view::npos;
  for (const auto& inv : invs) {
    if (inv.words.empty()) continue;
    std::string prog = inv.words[0].literal() ? shell::command_base(inv.words[0].value) : std::string();
    // A change of directory anywhere in the line: relative paths may be
    // taken from another directory than the one judged.
    if (prog.empty() || prog == "cd" || prog == "pushd" || prog == "popd") ctx.directory_changes = true;
  }
  // Names that ln, cp, mv and install make may be symbolic links to
  // anywhere: what another command of the line reaches through them is
  // judged only when the line runs (in any order: a loop runs them again).
  // Each path is looked up by itself and its parents, so that the cost
  // follows the length of the line.
  std::vector<std::vector<PathAccess>> per;
  MadeNames made;
  for (size_t i = 0; i < invs.size(); i++) {
    per.push_back(shell_path_accesses(invs[i], ctx));
    const auto& inv = invs[i];
    if (inv.words.empty() || !inv.words[0].literal()) continue;
    std::string prog = shell::command_base(inv.words[0].value);
    if (prog != "ln" && prog != "cp" && prog != "mv" && prog != "install") continue;
    for (const auto& a : per.back()) {
      if (a.access != Access::Edit || a.entry_only) continue;
      std::string name = a.unknown ? std::string() : resolve_abs_path(a.path, cwd);
      made.add(name.empty() ? std::nullopt : std::optional<std::string>(std::move(name)), i);
    }
  }
  for (size_t i = 0; i < per.size(); i++) {
    for (auto& a : per[i]) {
      if (a.unknown) continue;
      if (!made.reaches(resolve_abs_path(a.path, cwd), i)) continue;
      a.unknown = true;
      a.path.clear();
    }
    out.insert(out.end(), std::make_move_iterator(per[i].begin()), std::make_move_iterator(per[i].end()));
  }
  return out;
}

}  // namespace ruvak::permissions
