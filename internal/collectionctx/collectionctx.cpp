/*
 * Turns a collection's two Markdown files into one tagged text block and caches it. A name is
 * first reduced to a single path segment, from which the file paths follow. The lookup compares a
 * signature of both files with the cached one under a shared lock; on a mismatch the files are
 * read and rendered without a lock, and the result is stored under an exclusive one.
 */
#include "internal/collectionctx/collectionctx.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"

namespace ruvak::collectionctx {

namespace {

// The result is joined onto the collections directory, so a name that is not exactly one path
// component, such as "../x", must be refused or it would lead elsewhere.
std::optional<std::string> safe_segment(std::string_view name) {
  std::string n(str::trim_space(name));
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos || n.find('\\') != std::string::npos ||
      path::base(n) != n)
    return std::nullopt;
  return n;
}

// A 3-byte file modified at second 1000000 gives "<path>|3|1000000000000000"; a file that cannot
// be examined gives "<path>|-", so its appearance changes the signature too. The cache is keyed by
// name alone, and the full paths in here keep an entry made under one home from answering for
// another.
std::string signature(const std::string& name, const std::string& instructions, const std::string& memory) {
  std::string out = name + "\n";
  for (const auto* p : {&instructions, &memory}) {
    struct stat st {};
    if (::stat(p->c_str(), &st) != 0) {
      out += fmt::format("{}|-\n", *p);
      continue;
    }
    const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    out += fmt::format("{}|{}|{}\n", *p, static_cast<long long>(st.st_size), ns);
  }
  return out;
}

std::string render(const std::string& name, std::string_view instructions, std::string_view memory) {
  instructions = str::trim_space(instructions);
  memory = str::trim_space(memory);
  if (instructions.empty() && memory.empty()) return "";
  std::string out = fmt::format("<collection-context name={}>\n", str::quote(name));
  out +=
      "The following is persistent context for this collection (a thematic group of chats). Treat it as "
      "authoritative guidance for this workstream.\n";
  if (!instructions.empty()) out += fmt::format("<instructions>\n{}\n</instructions>\n", instructions);
  if (!memory.empty()) out += fmt::format("<memory>\n{}\n</memory>\n", memory);
  out += "</collection-context>";
  return out;
}

struct CacheEntry {
  std::string sig;
  std::string text;
};

std::shared_mutex g_mu;
// Callers must hold g_mu. The map is not destroyed at exit, so late calls still find it intact.
std::map<std::string, CacheEntry>& cache() {
  static auto* m = new std::map<std::string, CacheEntry>();
  return *m;
}

}  // namespace

std::string dir(std::string_view name, const paths::Env& env) {
  auto n = safe_segment(name);
  if (!n) return "";
  return path::join({paths::home(env), "collections", *n});
}

std::string instructions_path(std::string_view name, const paths::Env& env) {
  std::string d = dir(name, env);
  return d.empty() ? "" : path::join({d, "instructions.md"});
}

std::string memory_path(std::string_view name, const paths::Env& env) {
  std::string d = dir(name, env);
  return d.empty() ? "" : path::join({d, "memory.md"});
}

std::string resolve(std::string_view name, const paths::Env& env) {
  auto n = safe_segment(name);
  if (!n) return "";
  const std::string instructions = instructions_path(*n, env), memory = memory_path(*n, env);
  std::string sig = signature(*n, instructions, memory);
  {
    std::shared_lock<std::shared_mutex> lock(g_mu);
    auto it = cache().find(*n);
    // The text is copied for the caller before the lock is released.
    if (it != cache().end() && it->second.sig == sig) return it->second.text;
  }
  std::string text =
      render(*n, fs::read_config_file(instructions).value_or(""), fs::read_config_file(memory).value_or(""));
  // A file that moved while it was read may have been read in either version:
  // the text is not kept, and the next call reads again.
  if (signature(*n, instructions, memory) != sig) return text;
  std::unique_lock<std::shared_mutex> lock(g_mu);
  cache()[*n] = CacheEntry{std::move(sig), text};
  return text;
}

}  // namespace ruvak::collectionctx
