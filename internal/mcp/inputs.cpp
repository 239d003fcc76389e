/*
 * Turns "${input:id}" placeholders into values, asking the user at most one question per id at a
 * time. expand scans a text and passes each known input to InputResolver::resolve, which answers
 * from cache_, waits on another caller's open question, or calls ask. mu_ guards cache_ and
 * inflight_ and is not held while a question is open, so other ids can resolve meanwhile.
 */
#include "internal/mcp/inputs.hpp"

#include <condition_variable>

#include <fmt/core.h>
#include <re2/re2.h>

#include "base/strings.hpp"
#include "internal/askuser/askuser.hpp"
#include "platform/runtime/mcp_toolset.hpp"

namespace ruvak::mcp {

namespace {
const RE2& placeholder_re() {
  // An id needs at least one character from this set, so "${input:}" is ordinary text.
  static const RE2* re = new RE2(R"(\$\{input:([a-zA-Z0-9_.-]+)\})");
  return *re;
}
}  // namespace

// One open question, shared by the asking caller and its waiters; mu guards done. Shared ownership
// keeps it alive for waiters after resolve erases it from inflight_.
struct InputResolver::Waiting {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
  bool done = false;
};

Result<std::string> InputResolver::resolve(const Context& ctx, const Input& in) {
  if (!reg_) return Error(fmt::format("mcp input {}: no askuser registry is wired", str::quote(in.id)));
  if (in.id.empty()) return Error("mcp input: missing id", ErrorKind::Invalid);
  std::shared_ptr<Waiting> mine;
  {
    std::unique_lock<std::mutex> l(mu_);
    if (auto c = cache_.find(in.id); c != cache_.end()) return c->second;
    if (auto w = inflight_.find(in.id); w != inflight_.end()) {
      auto other = w->second;
      l.unlock();
      {
        // The callback notifies under the same mutex the wait uses, so a cancellation cannot slip
        // in between the predicate check and the sleep and be lost.
        auto reg = ctx.on_cancel([other] {
          std::lock_guard<std::mutex> g(*other->mu);
          other->cv->notify_all();
        });
        std::unique_lock<std::mutex> g(*other->mu);
        other->cv->wait(g, [&] { return other->done || ctx.done(); });
        // A finished question wins over a cancellation that arrives at the same time; err() is
        // read only once the context is done.
        if (!other->done) return *ctx.err();
      }
      l.lock();
      // done says only that asking ended. Success shows as a cache entry, which ask writes before
      // done is set; without one, the asking caller failed.
      if (auto c = cache_.find(in.id); c != cache_.end()) return c->second;
      return Error(fmt::format("mcp input {}: concurrent resolution failed", str::quote(in.id)));
    }
    mine = std::make_shared<Waiting>();
    inflight_[in.id] = mine;
  }
  auto out = ask(ctx, in);
  {
    std::lock_guard<std::mutex> g(*mine->mu);
    mine->done = true;
    mine->cv->notify_all();
  }
  std::lock_guard<std::mutex> l(mu_);
  inflight_.erase(in.id);
  return out;
}

Result<std::string> InputResolver::ask(const Context& ctx, const Input& in) {
  askuser::Question q;
  // The description is the configuration's text, not the program's: quoted,
  // on one line, after the program's own question.
  q.prompt = fmt::format("Provide a value for MCP input {}", askuser::literal(str::quote(in.id), {.ascii = true}));
  if (!in.description.empty())
    q.prompt += fmt::format("; its configuration describes it as: {}", askuser::literal(str::quote(in.description)));
  const bool pick = in.kind() == "pickString";
  if (pick) {
    q.kind = askuser::kKindSingle;
    q.choices = in.options;
  } else {
    q.kind = askuser::kKindText;
    q.password = in.password;
  }
  q.default_value = in.default_value;
  auto answer = reg_->ask(ctx, runtime::session_id_from(ctx), q);
  if (!answer.ok()) return answer.error();
  if (answer->cancelled) return Error(fmt::format("mcp input {}: user cancelled", str::quote(in.id)));
  // A pick without a selection falls back to the answer's text, then to the default.
  std::string value = pick && !answer->selected.empty() ? answer->selected.front() : answer->text;
  if (value.empty()) value = in.default_value;
  if (value.empty()) return Error(fmt::format("mcp input {}: empty answer", str::quote(in.id)));
  // Reached only with a non-empty value, so a failed or empty answer leaves the id open to be
  // asked again.
  std::lock_guard<std::mutex> l(mu_);
  cache_[in.id] = value;
  return value;
}

bool has_placeholder(const std::string& text) { return RE2::PartialMatch(text, placeholder_re()); }

Result<std::string> expand(const Context& ctx, const std::string& text, const std::string& server,
                           const std::vector<Input>& inputs, InputResolver* resolver) {
  if (!has_placeholder(text)) return text;
  std::string out;
  std::optional<Error> failed;
  re2::StringPiece rest(text);
  re2::StringPiece id;
  size_t consumed = 0;
  while (RE2::FindAndConsume(&rest, placeholder_re(), &id)) {
    // `rest` now begins right after the placeholder.
    std::string whole = "${input:" + std::string(id) + "}";
    // For "Bearer ${input:gh}!" the placeholder has 11 characters: end is 18, start is 7, "Bearer
    // " is copied and consumed becomes 18. The "!" is appended after the loop.
    size_t end = static_cast<size_t>(rest.data() - text.data());
    size_t start = end - whole.size();
    out.append(text, consumed, start - consumed);
    consumed = end;
    // After a failure no further input is resolved, so the user gets no more questions for this
    // text.
    if (failed) {
      out += whole;
      continue;
    }
    const Input* input = nullptr;
    // With duplicate ids the first input in the list wins.
    for (const auto& in : inputs) {
      if (in.id == id) {
        input = &in;
        break;
      }
    }
    if (!input) {
      failed = Error(fmt::format("mcp server {}: unknown input {}", str::quote(server), str::quote(std::string(id))));
      out += whole;
      continue;
    }
    Result<std::string> v = resolver ? resolver->resolve(ctx, *input)
                                     : Result<std::string>(Error(fmt::format(
                                           "mcp input {}: no askuser registry is wired", str::quote(input->id))));
    if (!v.ok()) {
      failed = v.error();
      out += whole;
      continue;
    }
    // The search continues in text, not in out, so a placeholder inside a value is not expanded.
    out += *v;
  }
  out.append(text, consumed, std::string::npos);
  if (failed) return *failed;
  return out;
}

}  // namespace ruvak::mcp
