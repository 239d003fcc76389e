/*
 * Picks the file a tool call works on from its user and session ids, and hands out the in-process
 * mutex for that file.
 */
#include "internal/sessionfile/sessionfile.hpp"

#include "platform/runtime/contexts.hpp"

namespace ruvak::sessionfile {

std::string Files::resolve(const runtime::ToolContext* tc) const {
  if (!tc) return default_path_;
  return resolve(tc->user_id(), tc->session_id());
}

std::string Files::resolve(std::string_view user, std::string_view session) const {
  if (!path_for_ || (user.empty() && session.empty())) return default_path_;
  return path_for_(user, session);
}

std::mutex& Files::lock_for(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  // A new slot holds null until filled. mu_ is released on return, before the caller locks the
  // result.
  auto& m = muxes_[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace ruvak::sessionfile
