// Mailboxes between agents of different sessions and processes.
//
// A mailbox is named by an address (a session key, ":" and an agent name).
// Messages travel through a Backend: inbox files "<address>.jsonl" in the
// mailboxes directory by default, or Redis publish and subscribe when
// REDIS_URL is set. With Redis nothing is kept: a message published to an
// address that no process has received from yet is lost, and its sender is
// told so.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timeutil.hpp"
#include "internal/paths/paths.hpp"

namespace ruvak::teammates {

struct Message {
  std::string from;
  std::string body;
  TimePoint when{};  // filled in by send when left at zero
};

// The compact JSON of a message: {"from":...,"body":...,"when":...}.
std::string encode_message(const Message& m);
Result<Message> decode_message(std::string_view text);

class Backend {
 public:
  virtual ~Backend() = default;
  // Releases the back-end's resources; safe to call again.
  virtual Status close() = 0;
  // A message that reached no receiver and is not kept (Redis: no process
  // subscribed to the address) is an error of kind NotFound:
  // `not delivered: no one is listening at "<address>" (the message was not kept)`.
  virtual Status send(const Context& ctx, const std::string& address, Message m) = 0;

  // While a Claim of an address lives, messages of that address go to the
  // claimant's receive alone; other receivers of this process wait on (a
  // question's asker is sure to get the reply, not a watcher of the same
  // mailbox). Claims of one address add up. The back-end must outlive them.
  class Claim {
   public:
    Claim(Backend& b, std::string address);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    const std::string& address() const { return address_; }

   private:
    Backend& backend_;
    const std::string address_;
  };

  // Takes one message from the address's mailbox, waiting up to `limit`
  // (zero or less: one look). None when the limit passes first; the
  // context's error when it ends first. Each receiver waits no longer than
  // its own limit, whoever else receives from the address.
  Result<std::optional<Message>> receive(const Context& ctx, const std::string& address, Duration limit) {
    return take(ctx, address, limit, false);
  }
  // The same for the holder of a claim: the claimed address's messages.
  Result<std::optional<Message>> receive(const Context& ctx, const Claim& claim, Duration limit) {
    return take(ctx, claim.address(), limit, true);
  }

 protected:
  virtual Result<std::optional<Message>> take(const Context& ctx, const std::string& address, Duration limit,
                                              bool claimant) = 0;
  // Held while a receiver decides on a message and takes it, so that a
  // claim made meanwhile is seen by the next decision.
  std::shared_lock<std::shared_mutex> lock_claims() const { return std::shared_lock<std::shared_mutex>(claims_mu_); }
  // Under lock_claims(): whether this receiver may take a message of `address`.
  bool may_take(const std::string& address, bool claimant) const {
    return claimant || claims_.find(address) == claims_.end();
  }

 private:
  mutable std::shared_mutex claims_mu_;
  std::map<std::string, int> claims_;
};

// Inbox files in one directory, one message per line, oldest first. Senders
// append and receivers take the first line and rewrite the rest in place,
// both under an exclusive lock on the inbox file, so several processes may
// share the directory without losing or repeating a message. A send that
// fails leaves the file as it was.
class JsonlBackend final : public Backend {
 public:
  explicit JsonlBackend(std::string dir) : dir_(std::move(dir)) {}
  Status close() override { return ok_status(); }
  Status send(const Context& ctx, const std::string& address, Message m) override;

  // The inbox file of an address; an address holding "/" names none.
  Result<std::string> inbox(const std::string& address) const;

 protected:
  Result<std::optional<Message>> take(const Context& ctx, const std::string& address, Duration limit,
                                      bool claimant) override;

 private:
  Result<std::optional<Message>> look(const std::string& path, const std::string& address, bool claimant);

  const std::string dir_;
  std::mutex mu_;
  std::string read_buf_, rest_buf_;  // under mu_
};

// Lines of an inbox that are not messages (damaged by hand or by a writer
// that was killed) are moved to "<inbox file>.unreadable" beside it, one per
// line, and the receive that finds one reports it once, naming both files.
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";
std::string unreadable_path(std::string_view inbox_file);

// Creates the directory (an empty one means the mailboxes directory).
Result<std::shared_ptr<JsonlBackend>> make_jsonl_backend(std::string dir, const paths::Env& env = {});

// Redis publish and subscribe: an address's channel is "agent:<address>:inbox".
// A connection that breaks (the server restarted) is made again and the
// channel subscribed again, with a growing pause between attempts (at most
// a few seconds). Defined in redis.cpp.
class RedisBackend;
// Parses redis://[[user]:password@]host[:port][/db], connects and PINGs.
// Errors: "redis: invalid URL ..." for a URL it cannot read; "redis ping: ..."
// when the server does not answer.
Result<std::shared_ptr<Backend>> make_redis_backend(const std::string& url);

// The Redis back-end when REDIS_URL is set and not empty, else the file
// back-end over the mailboxes directory.
Result<std::shared_ptr<Backend>> choose_backend(const paths::Env& env = {});

// Session names to mailbox addresses, kept in "sessions.json" in the
// mailboxes directory. The file is read once when the registry is made;
// register_name and unregister take the file's lock, read it again, apply
// their one change and write it back in place, so entries that other
// processes wrote meanwhile are kept. A file that cannot be decoded is
// reported and renamed with a ".bad-<stamp>-<random>" suffix before a new
// one takes its place.
class SessionRegistry {
 public:
  explicit SessionRegistry(std::string dir);

  Status register_name(const std::string& name, const std::string& address);
  Status unregister(const std::string& name);
  std::optional<std::string> lookup(const std::string& name) const;
  std::map<std::string, std::string> list() const;

  const std::string& path() const { return path_; }

 private:
  Status change(const std::string& name, const std::optional<std::string>& address);

  const std::string path_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> cache_;
};

}  // namespace ruvak::teammates
