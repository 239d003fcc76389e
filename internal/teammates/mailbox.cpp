#include "internal/teammates/mailbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/private_dir.hpp"
#include "base/strings.hpp"

namespace ruvak::teammates {

namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(200);
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Calls `fn` with each non-empty line of `text`; a last line without a
// line feed counts.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty()) fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::string encode_message(const Message& m) {
  nlohmann::ordered_json j;
  j["from"] = m.from;
  j["body"] = m.body;
  j["when"] = m.when == TimePoint{} ? std::string(kZeroTime) : format_rfc3339(m.when, true);
  return ruvak::json::dump(j);
}

Result<Message> decode_message(std::string_view text) {
  RUVAK_ASSIGN(nlohmann::json j, ruvak::json::parse(text));
  if (!j.is_object()) return ruvak::json::unmarshal_error(j, "teammates.Message");
  Message m;
  RUVAK_TRY(ruvak::json::read_field(j, "from", m.from));
  RUVAK_TRY(ruvak::json::read_field(j, "body", m.body));
  std::string when;
  RUVAK_TRY(ruvak::json::read_field(j, "when", when));
  if (!when.empty() && when != kZeroTime) {
    RUVAK_ASSIGN(m.when, parse_rfc3339(when));
  }
  return m;
}

// ---- files ----

Result<std::string> JsonlBackend::inbox(const std::string& address) const {
  if (address.find('/') != std::string::npos || address.find('\0') != std::string::npos)
    return Error(fmt::format("invalid mailbox address {}", str::quote(address)), ErrorKind::Invalid);
  return path::join({dir_, address + ".jsonl"});
}

std::string unreadable_path(std::string_view inbox_file) {
  return std::string(inbox_file) + std::string(kUnreadableSuffix);
}

// A message is one whole line or nothing: a write that fails halfway (a
// full disk) is cut off again, and a line left without its line feed (a
// writer killed while appending) is ended before the next message, so that
// it stands alone and can be set aside when it is read.
Status JsonlBackend::send(const Context&, const std::string& address, Message m) {
  RUVAK_ASSIGN(std::string file, inbox(address));
  if (m.when == TimePoint{}) m.when = now();
  std::string line = encode_message(m) + "\n";
  std::lock_guard<std::mutex> l(mu_);
  RUVAK_ASSIGN(fs::LockedFile f, fs::open_locked(file, O_RDWR | O_APPEND | O_CREAT, 0600, fs::Interrupted::PutBack));
  RUVAK_TRY(fs::make_private_file(f.fd(), file));
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return Error::from_errno("stat " + file, errno);
  const off_t old_size = st.st_size;
  if (old_size > 0) {
    char last = '\n';
    if (::pread(f.fd(), &last, 1, old_size - 1) == 1 && last != '\n') line.insert(0, 1, '\n');
  }
  auto written = fs::write_all(f.fd(), line, file);
  if (written.ok()) return written;
  if (::ftruncate(f.fd(), old_size) != 0) {
    return Error::wrap(fmt::format("{} (and the part written could not be taken back: {})", file, std::strerror(errno)),
                       written.error());
  }
  return written;
}

Backend::Claim::Claim(Backend& b, std::string address) : backend_(b), address_(std::move(address)) {
  std::unique_lock<std::shared_mutex> l(backend_.claims_mu_);
  ++backend_.claims_[address_];
}

Backend::Claim::~Claim() {
  std::unique_lock<std::shared_mutex> l(backend_.claims_mu_);
  auto it = backend_.claims_.find(address_);
  if (it != backend_.claims_.end() && --it->second <= 0) backend_.claims_.erase(it);
}

Result<std::optional<Message>> JsonlBackend::look(const std::string& file, const std::string& address, bool claimant) {
  std::lock_guard<std::mutex> l(mu_);
  auto claims = lock_claims();
  if (!may_take(address, claimant)) return std::optional<Message>();
  auto f = fs::open_locked(file, O_RDWR, 0600, fs::Interrupted::PutBack);
  if (!f.ok()) {
    if (f.error().is(ErrorKind::NotFound)) return std::optional<Message>();
    return f.error();
  }
  // The buffers keep their storage from look to look.
  RUVAK_TRY(f->read_into(read_buf_, file));
  std::string_view text = read_buf_;
  size_t start = 0;
  while (start < text.size() && text[start] == '\n') ++start;
  if (start == text.size()) return std::optional<Message>();
  size_t end = text.find('\n', start);
  std::string_view first = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto m = decode_message(first);
  if (!m.ok()) {
    // A line that is no message would stop the mailbox for good: it goes
    // to a file beside the inbox, where it can be looked at, and the
    // messages after it are delivered by the next looks. This look reports
    // it, once, naming both files.
    const std::string aside = unreadable_path(file);
    auto kept = fs::open_locked(aside, O_WRONLY | O_APPEND | O_CREAT, 0600);
    Status moved = kept.ok() ? fs::write_all(kept->fd(), std::string(first) + "\n", aside) : Status(kept.error());
    if (!moved.ok()) {
      return Error::wrap(fmt::format("mailbox {}: a line that is not a message could not be set aside in {} ({})", file,
                                     aside, m.error().message()),
                         moved.error());
    }
  }
  std::string& rest = rest_buf_;
  rest.clear();
  if (end != std::string_view::npos) {
    for_each_line(text.substr(end + 1), [&rest](std::string_view line) {
      rest.append(line);
      rest += '\n';
    });
  }
  // Taken once the first line is gone. A rewrite that fails (a full disk)
  // leaves the whole mailbox as it was: the message is not handed out, so
  // that it is received once, by a later look. Not flushed to disk, as a
  // send is not: taking a message costs no flush.
  if (auto s = f->rewrite(rest, fs::InPlaceOptions{.sync = false}); !s.ok()) {
    return Error::wrap(fmt::format("mailbox {}: the first message stays until it can be taken", file), s.error());
  }
  if (!m.ok()) {
    Error notice(fmt::format("mailbox {}: a line that is not a message was set aside in {} ({}); the messages after it "
                             "are delivered as usual",
                             file, unreadable_path(file), m.error().message()),
                 ErrorKind::Invalid);
    log::printf("teammates: {}", notice.message());
    return notice;
  }
  return std::optional<Message>(std::move(*m));
}

Result<std::optional<Message>> JsonlBackend::take(const Context& ctx, const std::string& address, Duration limit,
                                                  bool claimant) {
  RUVAK_ASSIGN(std::string file, inbox(address));
  auto deadline = Clock::now() + limit;
  for (;;) {
    RUVAK_ASSIGN(std::optional<Message> m, look(file, address, claimant));
    if (m) return m;
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::optional<Message>();
    auto wait = std::min<Clock::duration>(left, kPollEvery);
    if (!ctx.sleep_for(wait)) return ctx.err().value_or(cancelled_error());
  }
}

Result<std::shared_ptr<JsonlBackend>> make_jsonl_backend(std::string dir, const paths::Env& env) {
  if (dir.empty()) dir = paths::mailboxes_dir(env);
  RUVAK_TRY(fs::make_private_dir(dir));
  return std::make_shared<JsonlBackend>(std::move(dir));
}

Result<std::shared_ptr<Backend>> choose_backend(const paths::Env& env) {
  std::string url = env.get("REDIS_URL").value_or("");
  if (!url.empty()) return make_redis_backend(url);
  RUVAK_ASSIGN(auto b, make_jsonl_backend("", env));
  return std::shared_ptr<Backend>(std::move(b));
}

}  // namespace ruvak::teammates
