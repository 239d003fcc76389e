/*
 * Builds errors that carry a text, a kind and a shared copy of their cause, and searches the chain
 * this forms. Wrapping and annotating repeat the cause's whole text in the new message, so the
 * outermost error can be shown alone.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace ruvak {

Error Error::wrap(std::string_view prefix, const Error& cause) {
  Error e(fmt::format("{}: {}", prefix, cause.message_), cause.kind_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::annotate(const Error& cause, std::string_view detail) {
  Error e(fmt::format("{}: {}", cause.message_, detail), cause.kind_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::from_errno(std::string_view what, int errnum) {
  ErrorKind kind = ErrorKind::Other;
  // A number with no case here, such as EIO, stays Other and is told apart only by its text.
  switch (errnum) {
    case ENOENT:
    case ENOTDIR: kind = ErrorKind::NotFound; break;
    case EEXIST: kind = ErrorKind::Exists; break;
    case EACCES:
    case EPERM: kind = ErrorKind::Permission; break;
    case ETIMEDOUT: kind = ErrorKind::Timeout; break;
    case EINVAL: kind = ErrorKind::Invalid; break;
    default: break;
  }
  // Lower-case first letter, as error texts read mid-sentence.
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  if (what.empty()) return Error(text, kind);
  return Error(fmt::format("{}: {}", what, text), kind);
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

// Looks past the outer kind because with_kind changes only that one: a wrapped NotFound turned
// into Invalid answers true for both.
bool Error::is(ErrorKind k) const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->kind_ == k) return true;
  }
  return false;
}

}  // namespace ruvak
