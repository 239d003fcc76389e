// Conversation files read and written a turn at a time. A session's file
// grows with every answer (tens of megabytes are not rare), and a change of
// it (one more turn, an archived flag) used to hold the file's text, its
// parsed document and its decoded form at once, and the encoded new text
// besides. Here the text is read through the parser's events: the fields of
// the file's object are built as a document (they are small), and each
// element of the list of turns is built, decoded and dropped in its turn.
// The first reading checks the whole text as the whole-text decoder would;
// a second one hands the turns over, to be shown or copied to the new file,
// whose text is written a piece at a time. What is held is about one turn.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/fs_stream.hpp"
#include "base/json.hpp"
#include "base/json_sax.hpp"
#include "base/log.hpp"
#include "base/private_dir.hpp"
#include "base/strings.hpp"
#include "internal/sessions/codec.hpp"

namespace ruvak::sessions {

namespace {

// The bytes of an open file, read 64 KiB at a time from where the
// descriptor stands.
class FileBytes {
 public:
  FileBytes(int fd, const std::string& path) : fd_(fd), path_(path), buf_(64 * 1024) {}

  bool at_end() {
    if (pos_ < len_) return false;
    refill();
    return pos_ >= len_;
  }
  const char& current() const { return buf_[pos_]; }
  void next() { ++pos_; }

  // A failed read: the text ends there, and the read is the error.
  const std::optional<Error>& failure() const { return failure_; }
  // The parser takes a NUL byte for the end of its input; the whole-text
  // decoder refuses any text with one.
  bool saw_nul() const { return saw_nul_; }
  size_t total() const { return total_; }

 private:
  void refill() {
    pos_ = len_ = 0;
    if (failure_) return;
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure_ = Error::from_errno("read " + path_, errno);
        return;
      }
      len_ = static_cast<size_t>(n);
      total_ += len_;
      if (std::memchr(buf_.data(), 0, len_) != nullptr) saw_nul_ = true;
      return;
    }
  }

  int fd_;
  const std::string& path_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0, total_ = 0;
  std::optional<Error> failure_;
  bool saw_nul_ = false;
};

// An input iterator over FileBytes, as the parser takes its input; the
// default one is the end.
struct FileByteIter {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  FileBytes* bytes = nullptr;

  reference operator*() const { return bytes->current(); }
  FileByteIter& operator++() {
    bytes->next();
    return *this;
  }
  FileByteIter operator++(int) {
    FileByteIter old = *this;
    bytes->next();
    return old;
  }
  bool ended() const { return bytes == nullptr || bytes->at_end(); }
  bool operator==(const FileByteIter& o) const { return ended() == o.ended(); }
};

// Builds the document of a conversation text from the parser's events as
// the whole-text parser does (object keys sorted, a repeated key keeps its
// last value), but for the lists that may be the file's turns: the list at
// the top of the text and each list under a key of the top object that is
// "turns" in any case. Such a list stands in the document as an empty
// binary value whose subtype numbers the list (no JSON text makes a binary
// value), and each of its elements goes to `on_element`, built whole, with
// that number.
class TurnListWalker : public ruvak::json::SaxValues<TurnListWalker, nlohmann::json> {
 public:
  using J = nlohmann::json;

  explicit TurnListWalker(std::function<bool(int, J&&)> on_element) : on_element_(std::move(on_element)) {}

  J& root() { return root_; }

  bool key(J::string_t& k) {
    key_ = std::move(k);
    return true;
  }

 private:
  friend class ruvak::json::SaxValues<TurnListWalker, J>;

  bool in_list_itself() const { return list_depth_ >= 0 && depth_ == list_depth_; }

  // Where a value goes outside the lists' elements' own insides: the root,
  // the end of the innermost array or the slot of the key in the innermost
  // object. Only the innermost open container grows, so the places of the
  // open ones stay put.
  J* place(J&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    J& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }

  bool put(J&& v) {
    if (in_list_itself()) return on_element_(list_, std::move(v));
    place(std::move(v));
    return true;
  }

  bool open(J&& v, bool array) {
    const int outer = depth_++;
    if (depth_ > ruvak::json::kMaxDepth) {
      failure_ = fmt::format("nesting deeper than {} levels", ruvak::json::kMaxDepth);
      return false;
    }
    if (list_depth_ < 0 && array &&
        (outer == 0 ||
         (outer == 1 && stack_.size() == 1 && stack_.back()->is_object() && str::equal_fold(key_, "turns")))) {
      list_ = lists_++;
      list_depth_ = depth_;
      place(J::binary({}, static_cast<J::binary_t::subtype_type>(list_)));
      return true;
    }
    if (list_depth_ >= 0 && outer == list_depth_) {
      element_ = std::move(v);
      stack_.push_back(&element_);
      return true;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }

  bool close() {
    const int closing = depth_--;
    if (list_depth_ >= 0 && closing == list_depth_) {
      list_depth_ = -1;
      return true;
    }
    stack_.pop_back();
    if (list_depth_ >= 0 && closing == list_depth_ + 1) {
      J done = std::move(element_);
      element_ = J();
      return on_element_(list_, std::move(done));
    }
    return true;
  }

  std::function<bool(int, J&&)> on_element_;
  J root_;
  J element_;
  std::vector<J*> stack_;
  std::string key_;
  int depth_ = 0;
  int list_depth_ = -1;  // the depth inside the open list of turns; -1: none open
  int list_ = -1;        // the open list's number
  int lists_ = 0;
};

// A parser's message as the whole-text parser's errors put it.
Error invalid_json(std::string msg) {
  auto p = msg.find("] ");
  if (p != std::string::npos) msg = msg.substr(p + 2);
  std::string clean;
  for (unsigned char c : msg) {
    if (c < 0x20 || c == 0x7f) {
      clean += fmt::format("\\x{:02x}", c);
    } else {
      clean.push_back(static_cast<char>(c));
    }
  }
  return Error("invalid JSON: " + clean, ErrorKind::Invalid);
}

// Decodes one element of the turns, its texts moved out of the document
// rather than copied.
Status take_turn(nlohmann::json& j, ConversationTurn& t) {
  std::string user, answer;
  if (j.is_object()) {
    for (auto [key, out] : {std::pair<const char*, std::string*>{"user_text", &user}, {"assistant_text", &answer}}) {
      auto* f = const_cast<nlohmann::json*>(ruvak::json::find_field(j, key));
      if (f && f->is_string()) *out = std::move(f->get_ref<std::string&>());
    }
  }
  if (auto s = codec::decode_turn(j, t); !s.ok()) return s;
  t.user_text = std::move(user);
  t.assistant_text = std::move(answer);
  return ok_status();
}

// One reading of the text from the start of the file; `on_turn` gets each
// element of each list of turns, decoded, with the list's number.
Result<nlohmann::json> walk(int fd, const std::string& path, bool* undecodable, bool* first_is_bracket,
                            const std::function<Status(int, Result<ConversationTurn>&&)>& on_turn) {
  *undecodable = false;
  if (::lseek(fd, 0, SEEK_SET) != 0) return Error::from_errno("seek " + path, errno);
  FileBytes bytes(fd, path);
  std::optional<Error> stopped;
  TurnListWalker walker([&](int list, nlohmann::json&& element) {
    Result<ConversationTurn> turn{ConversationTurn{}};
    if (auto s = take_turn(element, *turn); !s.ok()) turn = s.error();
    if (auto s = on_turn(list, std::move(turn)); !s.ok()) {
      stopped = s.error();
      return false;
    }
    return true;
  });
  FileByteIter first{&bytes}, end{};
  *first_is_bracket = !first.ended() && *first == '[';
  if (first.ended() && !bytes.failure()) return nlohmann::json();  // an empty file
  bool parsed = nlohmann::json::sax_parse(first, end, &walker);
  if (bytes.failure()) return *bytes.failure();
  if (stopped) return *stopped;
  *undecodable = true;
  if (!parsed) return invalid_json(walker.failure().value_or("syntax error"));
  if (bytes.saw_nul()) return Error("invalid JSON: a NUL byte in the text", ErrorKind::Invalid);
  *undecodable = false;
  return std::move(walker.root());
}

// What a list of turns held, as far as the first reading saw.
struct ListSeen {
  size_t turns = 0;
  TimePoint first_at{}, last_at{};
  std::optional<Error> error;  // its first element that does not decode
};

Status check_open(int fd, const std::string& path) { return fs::check_config_fd(fd, path, fs::kMaxStateBytes); }

class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int open_for_reading(const std::string& path) {
  // Without waiting: a FIFO in the file's place would block the open.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

// A JSON text written to a descriptor a piece at a time.
class JsonSink {
 public:
  JsonSink(int fd, const std::string& path) : fd_(fd), path_(path) {}

  void put(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kFlushAt) flush();
  }
  // The string's JSON literal as the stored format writes it, a slice at a
  // time. A slice ends before a byte below 0x80, which no character's
  // encoding continues through, so the slices escape as the whole would.
  void put_string(std::string_view s) {
    if (s.size() <= kSlice) {
      put(ruvak::json::quote_string(s));
      return;
    }
    put("\"");
    for (size_t i = 0; i < s.size();) {
      size_t end = std::min(s.size(), i + kSlice);
      while (end < s.size() && static_cast<unsigned char>(s[end]) >= 0x80) ++end;
      std::string quoted = ruvak::json::quote_string(s.substr(i, end - i));
      put(std::string_view(quoted).substr(1, quoted.size() - 2));
      i = end;
    }
    put("\"");
  }
  Status finish() {
    flush();
    return status_;
  }
  const Status& status() const { return status_; }

 private:
  static constexpr size_t kFlushAt = 256 * 1024;
  static constexpr size_t kSlice = 64 * 1024;

  void flush() {
    if (status_.ok() && !buf_.empty()) status_ = fs::write_all(fd_, buf_, path_);
    buf_.clear();
  }

  int fd_;
  const std::string& path_;
  std::string buf_;
  Status status_;
};

// One turn as the element of the file's list of turns that the whole-text
// encoder writes (two-space indentation, the list two levels deep), the
// texts given apart.
void put_turn(JsonSink& out, const ConversationTurn& t, std::string_view user, std::string_view answer, bool first) {
  out.put(first ? "\n    {\n      \"user_text\": " : ",\n    {\n      \"user_text\": ");
  out.put_string(user);
  out.put(",\n      \"assistant_text\": ");
  out.put_string(answer);
  nlohmann::ordered_json rest = codec::encode_turn(t);
  rest.erase("user_text");
  rest.erase("assistant_text");
  // "{\n  \"at\": ...\n}": the fields' lines, moved four columns right.
  std::string text = ruvak::json::dump(rest, 2);
  std::string_view body(text);
  body = body.substr(1, body.size() - 3);
  std::string moved;
  moved.reserve(body.size() + 64);
  for (char c : body) {
    moved.push_back(c);
    if (c == '\n') moved += "    ";
  }
  out.put(",");
  out.put(moved);
  out.put("\n    }");
}

}  // namespace

namespace codec {

Result<Outline> outline(int fd, const std::string& path, bool* undecodable) {
  std::vector<ListSeen> lists;
  bool bracket = false;
  auto root = walk(fd, path, undecodable, &bracket, [&](int list, Result<ConversationTurn>&& turn) {
    if (lists.size() <= static_cast<size_t>(list)) lists.resize(static_cast<size_t>(list) + 1);
    ListSeen& seen = lists[static_cast<size_t>(list)];
    if (seen.error) return ok_status();
    if (!turn.ok()) {
      seen.error = turn.error();
      return ok_status();
    }
    if (seen.turns == 0) seen.first_at = turn->at;
    seen.last_at = turn->at;
    seen.turns++;
    return ok_status();
  });
  if (!root.ok()) return root.error();
  Outline out;
  const nlohmann::json& j = *root;
  auto list_of = [&](const nlohmann::json& v) -> Status {
    out.list = static_cast<int>(v.get_binary().subtype());
    if (static_cast<size_t>(out.list) >= lists.size()) return ok_status();  // an empty list
    const ListSeen& seen = lists[static_cast<size_t>(out.list)];
    if (seen.error) return *seen.error;
    out.turns = seen.turns;
    out.first_at = seen.first_at;
    out.last_at = seen.last_at;
    return ok_status();
  };
  auto undecoded = [&](Error e) -> Result<Outline> {
    *undecodable = true;
    return e;
  };
  if (j.is_binary()) {
    // A list at the top: the older form, when the text begins with it.
    if (!bracket) return undecoded(ruvak::json::unmarshal_error_described("array", "sessions.ConversationFile"));
    if (auto s = list_of(j); !s.ok()) return undecoded(s.error());
    return out;
  }
  if (j.is_null()) return out;
  if (!j.is_object()) return undecoded(ruvak::json::unmarshal_error(j, "sessions.ConversationFile"));
  if (auto s = decode_header(j, out.header); !s.ok()) return undecoded(s.error());
  if (const auto* t = ruvak::json::find_field(j, "turns")) {
    if (t->is_binary()) {
      if (auto s = list_of(*t); !s.ok()) return undecoded(s.error());
    } else if (!t->is_null()) {
      return undecoded(ruvak::json::field_type_error("turns", *t, "[]sessions.ConversationTurn"));
    }
  }
  return out;
}

Result<Outline> outline_file(const std::string& path) {
  OpenFile fd(open_for_reading(path));
  if (fd.get() < 0) return Error::from_errno("open " + path, errno);
  if (auto s = check_open(fd.get(), path); !s.ok()) return s.error();
  bool undecodable = false;
  return outline(fd.get(), path, &undecodable);
}

Status walk_turns(int fd, const std::string& path, const Outline& outline,
                  const std::function<Status(ConversationTurn&&)>& take) {
  if (outline.list < 0 || outline.turns == 0) return ok_status();
  bool undecodable = false, bracket = false;
  size_t handed = 0;
  auto root = walk(fd, path, &undecodable, &bracket, [&](int list, Result<ConversationTurn>&& turn) -> Status {
    if (list != outline.list) return ok_status();
    if (!turn.ok()) return turn.error();
    ++handed;
    return take(std::move(*turn));
  });
  if (!root.ok()) return root.error();
  if (handed != outline.turns)
    return Error(fmt::format("read {}: the file changed while it was read", path), ErrorKind::Invalid);
  return ok_status();
}

Status rewrite(std::string_view id, const paths::Env& env, const std::function<void(ConversationFile&)>& change,
               const ConversationTurn* added, std::string_view added_user, std::string_view added_answer) {
  const std::string path = conversation_path(id, env);
  OpenFile fd(open_for_reading(path));
  Outline old;
  if (fd.get() < 0) {
    if (errno != ENOENT) return Error::from_errno("open " + path, errno);
  } else {
    if (auto s = check_open(fd.get(), path); !s.ok()) return s;
    bool undecodable = false;
    auto seen = outline(fd.get(), path, &undecodable);
    if (seen.ok()) {
      old = std::move(*seen);
    } else if (!undecodable) {
      return seen.error();
    } else {
      // A file that does not decode is kept under a name of its own; the
      // change starts from an empty conversation.
      std::string aside = fmt::format("{}.corrupt-{}", path, now().time_since_epoch().count());
      if (std::rename(path.c_str(), aside.c_str()) != 0) {
        return Error(fmt::format("conversation {} is corrupt ({}) and could not be quarantined: rename {} {}: {}", id,
                                 seen.error().message(), path, aside, std::strerror(errno)));
      }
      fs::note_change();
      log::printf("history: conversation {} was corrupt ({}); preserved original at {} and started fresh", id,
                  seen.error().message(), aside);
    }
  }
  ConversationFile header = std::move(old.header);
  change(header);
  if (header.user_id.empty()) header.user_id = user_id();
  if (auto s = fs::make_private_dir(paths::logs_dir(env)); !s.ok()) return s;
  // Owner-only: the file holds the prompts and answers.
  fs::WriteOptions o;
  o.mode = 0600;
  o.temp_prefix = "conversation_";
  o.temp_suffix = ".json.tmp";
  std::string head = encode_conversation(header);
  if (old.turns == 0 && added == nullptr) return fs::write_file_atomic(path, head, o);
  // The encoder ends an empty conversation with "\"turns\": null\n}".
  constexpr std::string_view kNoTurns = "null\n}";
  if (!head.ends_with(kNoTurns)) return Error("encoding conversation " + std::string(id) + ": unexpected form");
  head.resize(head.size() - kNoTurns.size());
  head += "[";
  return fs::write_file_atomic_from(
      path,
      [&](int out_fd, const std::string& tmp) -> Status {
        JsonSink out(out_fd, tmp);
        out.put(head);
        bool first = true;
        if (old.turns > 0) {
          auto copied = walk_turns(fd.get(), path, old, [&](ConversationTurn&& t) {
            put_turn(out, t, t.user_text, t.assistant_text, first);
            first = false;
            return out.status();
          });
          if (!copied.ok()) return copied;
        }
        if (added) put_turn(out, *added, added_user, added_answer, first);
        out.put("\n  ]\n}");
        return out.finish();
      },
      o);
}

}  // namespace codec

Result<ConversationFile> for_each_conversation_turn(std::string_view id,
                                                    const std::function<Status(ConversationTurn&&)>& take,
                                                    const paths::Env& env) {
  const std::string path = conversation_path(id, env);
  OpenFile fd(open_for_reading(path));
  if (fd.get() < 0) {
    if (errno == ENOENT) return ConversationFile{};
    return Error::from_errno("open " + path, errno);
  }
  if (auto s = check_open(fd.get(), path); !s.ok()) return s.error();
  bool undecodable = false;
  auto seen = codec::outline(fd.get(), path, &undecodable);
  if (!seen.ok()) return seen.error();
  if (auto s = codec::walk_turns(fd.get(), path, *seen, take); !s.ok()) return s.error();
  return std::move(seen->header);
}

}  // namespace ruvak::sessions
