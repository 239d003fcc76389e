/*
 * Counts, per session and tool, identical calls and refusals in a row. attempt adds to the first
 * count but just reads the second; record_outcome changes the second, so an outcome shows from the
 * next attempt on.
 */
#include "internal/hookstate/hookstate.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/sha256.hpp"

namespace ruvak::hookstate {

namespace {

// The zero bytes keep the names apart: without them ("ab", "c") and ("a", "bc") would share a key.
std::string key(std::string_view session, std::string_view tool) {
  std::string k(session);
  k += '\0';
  k += tool;
  k += '\0';
  return k;
}

}  // namespace

std::string hash_args(const nlohmann::json& args) {
  const std::string doc = ruvak::json::dump_plain(args.is_null() ? nlohmann::json::object() : args);
  return hash::sha256_hex(doc);
}

std::pair<int, int> Store::attempt(std::string_view session, std::string_view tool, const nlohmann::json& args) {
  if (session.empty()) return {1, 0};
  const std::string k = key(session, tool);
  const std::string exact = k + hash_args(args);
  std::lock_guard<std::mutex> lock(mu_);
  int n = ++exact_[exact];
  auto it = cons_.find(k);
  return {n, it == cons_.end() ? 0 : it->second};
}

void Store::record_outcome(std::string_view session, std::string_view tool, bool blocked) {
  if (session.empty()) return;
  const std::string k = key(session, tool);
  std::lock_guard<std::mutex> lock(mu_);
  if (blocked) {
    ++cons_[k];
  } else {
    // Erasing is the reset: attempt reads a missing entry as 0.
    cons_.erase(k);
  }
}

}  // namespace ruvak::hookstate
