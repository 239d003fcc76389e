/*
 * Translates genai requests into chat-completions bodies and the answers back into genai
 * responses. For a call, generate() has encode_request() join a head (model and messages), the
 * tool list as text and a tail (stream flags and sampling settings). A whole answer is read by
 * openai_from_response(); a streamed one is fed to OpenAIStream, which yields text at once but
 * holds images, tool calls, usage and finish reason until final_response(). Both ways end in
 * settle_finish(). Images that arrive as data URLs are written to a private directory and appear
 * in the response as text naming the file.
 */
#include "internal/llm/openai.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/core.h>

#include "base/base64.hpp"
#include "base/env.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "internal/llm/answer.hpp"
#include "internal/llm/retry.hpp"
#include "internal/llm/stall.hpp"
#include "internal/llm/streamed.hpp"
#include "internal/llm/wire.hpp"

namespace ruvak::llm {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Roles other than these, the empty one included, are sent as "user".
std::string map_role(std::string_view role) {
  if (role == "model" || role == "assistant") return "assistant";
  if (role == "system") return "system";
  return "user";
}

ordered_json text_part(const std::string& text) { return ordered_json{{"type", "text"}, {"text", text}}; }

// Gathers the text, calls and images of one content into a single wire message.
// openai_to_messages() flushes it at the end of the content and before each function response,
// since a tool result is a message of its own.
struct PendingMessage {
  std::string role;
  std::string text;
  ordered_json tool_calls = ordered_json::array();
  ordered_json images = ordered_json::array();

  bool empty() const { return text.empty() && tool_calls.empty() && images.empty(); }

  // Appends nothing when nothing was gathered, so a content made only of function responses leaves
  // no empty message behind.
  void flush_into(ordered_json& out) {
    if (empty()) return;
    ordered_json m;
    m["role"] = role;
    // Images need the array form of "content", with the text as its first part. Text alone stays a
    // plain string, and a message with only tool calls has no "content" at all.
    if (!images.empty()) {
      ordered_json parts = ordered_json::array();
      if (!text.empty()) parts.push_back(text_part(text));
      for (auto& img : images) parts.push_back(std::move(img));
      m["content"] = std::move(parts);
    } else if (!text.empty()) {
      m["content"] = text;
    }
    if (!tool_calls.empty()) m["tool_calls"] = std::move(tool_calls);
    out.push_back(std::move(m));
    // The elements of images have been moved from and are null by now, so without the reset the
    // next flush would send them. The role stays, because parts after a tool result still belong
    // to the same content.
    text.clear();
    tool_calls = ordered_json::array();
    images = ordered_json::array();
  }
};

// Puts the cache mark on the last part of a message. A string has no place for the mark, so "hi"
// becomes [{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]. Messages with
// missing or empty content, such as those with only tool calls, stay as they are.
void mark_message(ordered_json& m) {
  auto it = m.find("content");
  if (it == m.end()) return;
  if (it->is_array()) {
    if (it->empty()) return;
    it->back()["cache_control"] = ordered_json{{"type", "ephemeral"}};
  } else if (it->is_string()) {
    std::string text = it->get<std::string>();
    if (text.empty()) return;
    ordered_json part = text_part(text);
    part["cache_control"] = ordered_json{{"type", "ephemeral"}};
    *it = ordered_json::array({std::move(part)});
  }
}

genai::LLMResponse partial_text(const std::string& piece) {
  genai::LLMResponse r;
  r.partial = true;
  r.content = genai::Content{std::string(genai::kRoleModel), {genai::Part::from_text(piece)}};
  return r;
}

// The message of an "error" value inside a stream or an answer.
std::string error_text(const json& err) {
  // Endpoints differ in the shape of an error: a string is used as it is, an object by its
  // "message", and whatever is left is dumped as JSON so that its detail still reaches the user.
  if (err.is_string()) return err.get<std::string>();
  std::string msg = field_str(err, "message");
  if (!msg.empty()) return msg;
  return ruvak::json::dump(err);
}

}  // namespace

OpenAIProvider::OpenAIProvider(std::string model, std::string api_key, std::string base_url, ProviderOptions opts)
    : HttpProvider(std::move(model), std::move(api_key), std::move(base_url), kDefaultOpenAIBaseURL, opts) {}

// Puts the system text first, then the messages of each content in the order of its parts. A
// "model" content with text "a", a function response and text "b" gives three messages: assistant
// "a", the tool result, assistant "b". Without the response between them, the texts would join as
// "ab" in one message.
ordered_json openai_to_messages(const genai::LLMRequest& req) {
  ordered_json out = ordered_json::array();
  std::string sys = system_text_from_req(req);
  if (!sys.empty()) out.push_back(ordered_json{{"role", "system"}, {"content", sys}});
  for (const auto& c : req.contents) {
    PendingMessage pm;
    pm.role = map_role(c.role);
    for (const auto& p : c.parts) {
      if (p.function_response) {
        // What came before the result has to go out first, or the tool message would overtake it.
        pm.flush_into(out);
        const auto& fr = *p.function_response;
        ordered_json m;
        m["role"] = "tool";
        m["content"] = render_function_response(&fr, declared_response(req, fr.name));
        // The call below falls back from id to name in the same way. Keep the two alike, or a
        // result without an id no longer matches its call.
        m["tool_call_id"] = first_non_empty({fr.id, fr.name});
        out.push_back(std::move(m));
      } else if (p.function_call) {
        const auto& fc = *p.function_call;
        ordered_json call;
        call["id"] = first_non_empty({fc.id, fc.name});
        call["type"] = "function";
        // The wire format wants the arguments as a string that contains JSON, not as a nested
        // object.
        call["function"] = ordered_json{{"name", fc.name}, {"arguments", json_string(fc.args)}};
        pm.tool_calls.push_back(std::move(call));
      } else if (p.inline_data) {
        const auto& b = *p.inline_data;
        // For mime type "image/png" the result starts with "data:image/png;base64,".
        std::string url = "data:" + b.mime_type + ";base64," + b64::encode(b.data);
        pm.images.push_back(ordered_json{{"type", "image_url"}, {"image_url", ordered_json{{"url", url}}}});
      } else if (!p.text.empty()) {
        pm.text += p.text;
      }
    }
    pm.flush_into(out);
  }
  return out;
}

// Marks the system message and the last message. For system, user, assistant, user these are the
// first and the fourth; for a lone user message it is that one. The second condition keeps a lone
// system message, which is both first and last, from being handled twice. Call it on the finished
// list, since a message appended later would not carry the mark.
void openai_mark_cacheable_prefix(ordered_json& messages) {
  if (!messages.is_array() || messages.empty()) return;
  if (messages.front().value("role", "") == "system") mark_message(messages.front());
  if (messages.size() > 1 || messages.front().value("role", "") != "system") mark_message(messages.back());
}

// Builds the tool list as JSON values for build_request(). openai_tools_text() writes the same
// list as text for encode_request(), so a field added here must be added there too.
ordered_json openai_to_tools(const genai::LLMRequest& req) {
  ordered_json out = ordered_json::array();
  for (const auto* d : tool_decls(req)) {
    ordered_json fn;
    fn["name"] = d->name;
    if (!d->description.empty()) fn["description"] = d->description;
    json params = tool_params_json(*d);
    // An empty schema object says nothing about the parameters, so the field is left out.
    if (!(params.is_object() && params.empty())) fn["parameters"] = ordered_json(params);
    out.push_back(ordered_json{{"type", "function"}, {"function", std::move(fn)}});
  }
  return out;
}

// The body's fields before the tool list, and those after it.
ordered_json OpenAIProvider::request_head(const genai::LLMRequest& req) const {
  ordered_json head;
  // A model named in the request wins over the one the provider was built with.
  head["model"] = first_non_empty({req.model, model_});
  ordered_json messages = openai_to_messages(req);
  if (opts_.prompt_cache) openai_mark_cacheable_prefix(messages);
  head["messages"] = std::move(messages);
  return head;
}

ordered_json OpenAIProvider::request_tail(const genai::LLMRequest& req, bool stream) const {
  // An object from the start, so a request without any settings gives {} and not null.
  ordered_json tail = ordered_json::object();
  if (stream) {
    tail["stream"] = true;
    // A stream reports token counts only on request. They come in a closing chunk whose "choices"
    // is empty, which OpenAIStream::handle_line() allows for.
    tail["stream_options"] = ordered_json{{"include_usage", true}};
  }
  const auto& cfg = req.config;
  // Settings left unset are not sent, and the server's own defaults apply. Temperature is tested
  // for presence, so a set 0 is still sent, while a token limit of 0 or less means no limit field.
  if (cfg.temperature) tail["temperature"] = *cfg.temperature;
  if (cfg.max_output_tokens > 0) tail["max_tokens"] = cfg.max_output_tokens;
  if (cfg.top_p) tail["top_p"] = *cfg.top_p;
  if (!cfg.stop_sequences.empty()) tail["stop"] = cfg.stop_sequences;
  return tail;
}

// Writes the list by hand, with the same fields in the same order as openai_to_tools(). A tool "f"
// without description or parameters gives [{"type":"function","function":{"name":"f"}}]. Without
// declarations the result is an empty string, not "[]".
std::string openai_tools_text(const genai::LLMRequest& req) {
  const auto decls = tool_decls(req);
  if (decls.empty()) return {};
  std::string out = "[";
  for (const auto* d : decls) {
    // A size above 1 means that an entry already follows the opening bracket.
    if (out.size() > 1) out.push_back(',');
    out += R"({"type":"function","function":{"name":)";
    out += ruvak::json::quote_string(d->name);
    if (!d->description.empty()) {
      out += R"(,"description":)";
      out += ruvak::json::quote_string(d->description);
    }
    std::string params = tool_params_text(*d);
    // The parameters are JSON text already and go in unquoted; name and description are plain text
    // and need quote_string() to escape them.
    if (params != "{}") {
      out += R"(,"parameters":)";
      out += params;
    }
    out += "}}";
  }
  out.push_back(']');
  return out;
}

// Builds the body as one JSON value, in the order encode_request() uses: head, tools, tail. The
// tail is copied key by key, so a key that is also in the head would replace the head's value.
ordered_json OpenAIProvider::build_request(const genai::LLMRequest& req, bool stream) const {
  ordered_json body = request_head(req);
  ordered_json tools = openai_to_tools(req);
  if (!tools.empty()) body["tools"] = std::move(tools);
  ordered_json tail = request_tail(req, stream);
  for (auto& el : tail.items()) body[el.key()] = std::move(el.value());
  return body;
}

std::string OpenAIProvider::encode_request(const genai::LLMRequest& req, bool stream) const {
  // The callback writes the list's text when tool_list_ asks for it. It holds req by reference and
  // so must not be kept beyond this call.
  std::string tools = tool_list_.get(tool_decls(req), [&req] { return openai_tools_text(req); });
  return object_text_with(request_head(req), "tools", tools, request_tail(req, stream));
}

// Gives nullopt for anything but an object, which is how an answer without token counts is told
// from one that reports zeros.
std::optional<genai::UsageMetadata> openai_usage(const json& usage) {
  if (!usage.is_object()) return std::nullopt;
  genai::UsageMetadata u;
  u.prompt_token_count = field_i32(usage, "prompt_tokens");
  u.candidates_token_count = field_i32(usage, "completion_tokens");
  u.total_token_count = field_i32(usage, "total_tokens");
  int32_t cached = 0;
  if (const auto* d = field(usage, "prompt_tokens_details")) cached = field_i32(*d, "cached_tokens");
  // Endpoints report cached tokens in one of two places. The nested count is used when it is above
  // 0; otherwise, be it missing or 0, the flat field decides.
  u.cached_content_token_count = cached > 0 ? cached : field_i32(usage, "prompt_cache_hit_tokens");
  return u;
}

Result<std::string> images_dir() {
  // One directory per process and temporary directory, made fresh by mkdtemp
  // (mode 0700, a name nobody could take before): a shared, predictable
  // name could be made first by another user, or be a link another user
  // planted. It is made again when it is gone or no longer private.
  static std::mutex mu;
  // Keyed by temporary directory: if env::temp_dir() changes its answer, a second directory is
  // made and the first stays known.
  static std::map<std::string, std::string> made;
  std::lock_guard<std::mutex> l(mu);
  const std::string tmp = env::temp_dir();
  if (auto it = made.find(tmp); it != made.end()) {
    struct stat st {};
    // lstat does not follow a link, so a link in the directory's place fails S_ISDIR. The mask 077
    // covers every group and other bit: mode 0700 passes, while 0750 leaves 050 and a new
    // directory is made.
    if (::lstat(it->second.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0)
      return it->second;
  }
  RUVAK_ASSIGN(std::string dir, fs::make_temp_dir("ruvak-images-"));
  made[tmp] = dir;
  return dir;
}

// The match is exact and case-sensitive; other types, "image/svg+xml" for example, are still
// saved, under ".bin".
std::string ext_from_mime(std::string_view media_type) {
  if (media_type == "image/png") return ".png";
  if (media_type == "image/jpeg" || media_type == "image/jpg") return ".jpg";
  if (media_type == "image/gif") return ".gif";
  if (media_type == "image/webp") return ".webp";
  return ".bin";
}

// Accepts both {"image_url":"..."} and {"image_url":{"url":"..."}}. An empty result means there is
// no address.
std::string image_url_from_map(const json& part) {
  const auto* iu = field(part, "image_url");
  if (!iu) return {};
  if (iu->is_string()) return iu->get<std::string>();
  return field_str(*iu, "url");
}

// Saves only data URLs of an image type; an http address is not fetched. Any failure gives
// nullopt, and the callers then drop that image but keep the rest of the answer. For
// "data:image/png;base64,AAAA" the comma is at 21, media is first "image/png;base64" and then
// "image/png", and the data decodes to three bytes.
std::optional<SavedImage> save_data_url_image(std::string_view url) {
  if (url.rfind("data:", 0) != 0) return std::nullopt;
  size_t comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view media = url.substr(5, comma - 5);
  if (size_t semi = media.find(';'); semi != std::string_view::npos) media = media.substr(0, semi);
  if (media.rfind("image/", 0) != 0) return std::nullopt;
  auto bytes = b64::decode(url.substr(comma + 1));
  if (!bytes.ok()) return std::nullopt;
  auto dir = images_dir();
  if (!dir.ok()) return std::nullopt;
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // The random part keeps two images saved at the same clock reading from sharing a name.
  std::string file = path::join({*dir, fmt::format("{}-{}{}", nanos.count(), rnd::hex(8), ext_from_mime(media))});
  if (!fs::write_file(file, *bytes, 0600).ok()) return std::nullopt;
  return SavedImage{file, "Generated image saved to " + file};
}

// Reads one whole message. The parts come out as content, then images, then tool calls, in
// whatever order the message had its fields; OpenAIStream::final_response() puts text, images and
// calls in the same order.
genai::Content oai_msg_to_content(const json& msg) {
  genai::Content c;
  c.role = std::string(genai::kRoleModel);
  if (const auto* content = field(msg, "content")) {
    if (content->is_array()) {
      for (const auto& el : *content) {
        if (!el.is_object()) continue;
        std::string type = field_str(el, "type");
        // An element without a type is taken as text, as in the streamed form.
        if (type.empty() || type == "text") {
          std::string text = field_str(el, "text");
          if (!text.empty()) c.parts.push_back(genai::Part::from_text(text));
        } else if (type == "image_url") {
          if (auto saved = save_data_url_image(image_url_from_map(el))) {
            c.parts.push_back(genai::Part::from_text(saved->text));
          }
        }
      }
    } else if (content->is_string() && !content->get<std::string>().empty()) {
      c.parts.push_back(genai::Part::from_text(content->get<std::string>()));
    }
  }
  if (const auto* images = field(msg, "images"); images && images->is_array()) {
    for (const auto& img : *images) {
      std::string url = image_url_from_map(img);
      if (url.empty()) continue;
      if (auto saved = save_data_url_image(url)) c.parts.push_back(genai::Part::from_text(saved->text));
    }
  }
  if (const auto* calls = field(msg, "tool_calls"); calls && calls->is_array()) {
    for (const auto& tc : *calls) {
      const json* fn = field(tc, "function");
      std::string name = fn ? field_str(*fn, "name") : std::string();
      // Arguments may arrive as a string of JSON or directly as an object. With neither, the call
      // is still added, with empty arguments.
      json args = json::object();
      if (fn) {
        const json* a = field(*fn, "arguments");
        if (a && a->is_string()) {
          args = args_from_json(a->get<std::string>());
        } else if (a && a->is_object()) {
          args = *a;
        }
      }
      c.parts.push_back(genai::Part::from_function_call(name, std::move(args), field_str(tc, "id")));
    }
  }
  return c;
}

// An unknown or missing reason gives an empty string. Callers pass the wire's own word to
// settle_finish() as well, so it is not lost there.
std::string openai_finish_reason(std::string_view wire) {
  if (wire == "stop" || wire == "tool_calls" || wire == "function_call") return std::string(genai::kFinishStop);
  if (wire == "length") return std::string(genai::kFinishMaxTokens);
  if (wire == "content_filter") return std::string(genai::kFinishSafety);
  return {};
}

// Reads only the first choice. Without any choice the content stays unset, whereas a choice
// without a message gives a content with no parts.
genai::LLMResponse openai_from_response(const json& answer) {
  genai::LLMResponse r;
  r.turn_complete = true;
  std::string finish;
  if (const auto* choices = field(answer, "choices"); choices && choices->is_array() && !choices->empty()) {
    const json* msg = field(choices->front(), "message");
    r.content = oai_msg_to_content(msg ? *msg : json::object());
    finish = field_str(choices->front(), "finish_reason");
  }
  if (const auto* u = field(answer, "usage")) r.usage_metadata = openai_usage(*u);
  settle_finish(r, "openai", openai_finish_reason(finish), finish);
  return r;
}

// Returns false once no more bytes are wanted: after the caller declined a piece, after the end
// mark, or after an error. From then on further bytes are ignored.
bool OpenAIStream::feed(std::string_view bytes) {
  if (declined_ || done_ || error_) return false;
  return lines_.feed(bytes, [this](std::string_view line) { return handle_line(line); });
}

// The stream may end without a final line break, so what lines_ still holds is handled here. After
// a stop this is skipped, so a caller who declined gets no further piece.
void OpenAIStream::finish() {
  if (declined_ || done_ || error_) return;
  lines_.finish([this](std::string_view line) { return handle_line(line); });
}

// Handles one line of the event stream; true means go on. Lines without a "data" field, and data
// that is not a JSON object, are passed over without failing the call.
bool OpenAIStream::handle_line(std::string_view line) {
  auto value = sse_field(line, "data");
  if (!value) return true;
  std::string_view data = *value;
  if (data == "[DONE]") {
    // The end mark alone makes the stream count as recognised, even if no chunk came before it.
    done_ = recognised_ = true;
    return false;
  }
  auto parsed = parse_answer_json(data);
  if (!parsed.ok() || !parsed->is_object()) return true;
  const json& chunk = *parsed;
  if (const auto* err = field(chunk, "error")) {
    // The server gave up in the middle of the answer: what came so far is
    // not the whole answer, so the call fails instead of ending quietly.
    error_ = Error("openai stream error: " + error_text(*err));
    return false;
  }
  const auto* usage = field(chunk, "usage");
  const auto* choices = field(chunk, "choices");
  if ((usage && usage->is_object()) || (choices && choices->is_array())) recognised_ = true;
  // Read before the choices, because the chunk with the totals may have none and returns just
  // below. A later usage object replaces the earlier one; counts are not added up.
  if (usage && usage->is_object()) usage_ = *usage;
  if (!choices || !choices->is_array() || choices->empty()) return true;
  // Kept only when not empty, so a later chunk without a reason does not erase it.
  if (std::string fr = field_str(choices->front(), "finish_reason"); !fr.empty()) finish_reason_ = fr;
  const json* delta = field(choices->front(), "delta");
  if (!delta) return true;
  // Adds the piece to text_ before yielding it, so the gathered text includes the very piece that
  // the caller declined.
  auto give = [this](const std::string& piece) {
    text_ += piece;
    if (!yield_(partial_text(piece))) {
      declined_ = true;
      return false;
    }
    return true;
  };
  if (const auto* content = field(*delta, "content")) {
    if (content->is_array()) {
      for (const auto& el : *content) {
        if (!el.is_object()) continue;
        std::string type = field_str(el, "type");
        if (type == "image_url") {
          std::string url = image_url_from_map(el);
          // Only remembered here; decoding and writing the file wait for final_response().
          if (!url.empty()) image_urls_.push_back(std::move(url));
        } else if (type.empty() || type == "text") {
          std::string text = field_str(el, "text");
          if (!text.empty() && !give(text)) return false;
        }
      }
    } else if (content->is_string() && !content->get<std::string>().empty()) {
      if (!give(content->get<std::string>())) return false;
    }
  }
  if (const auto* images = field(*delta, "images"); images && images->is_array()) {
    for (const auto& img : *images) {
      std::string url = image_url_from_map(img);
      if (!url.empty()) image_urls_.push_back(std::move(url));
    }
  }
  if (const auto* calls = field(*delta, "tool_calls"); calls && calls->is_array()) {
    int64_t j = 0;
    for (const auto& tc : *calls) {
      // The position in the array stands in for a missing "index".
      int64_t key = j++;
      if (const auto* idx = field(tc, "index"); idx && idx->is_number_integer()) key = idx->get<int64_t>();
      add_tool_call(key, tc);
    }
  }
  return true;
}

// Joins the pieces of a call. At key 0, id "a" with arguments {"x": followed by a piece without id
// and 1} gives one call with {"x":1}. Id "b" at key 0 then opens a second call, and later pieces
// without an id go to that one.
void OpenAIStream::add_tool_call(int64_t key, const json& tc) {
  std::string id = field_str(tc, "id");
  auto slot = call_slots_.find(key);
  // Pieces at one key join one call, except that a new id there starts the
  // next call: endpoints that leave out "index" send every call at
  // position 0.
  if (slot == call_slots_.end() || (!id.empty() && !calls_[slot->second].id.empty() && calls_[slot->second].id != id)) {
    calls_.push_back(PendingCall{key, {}, {}, {}});
    // Stores a position, not a pointer, since calls_ may move its elements as it grows. The
    // earlier call at this key stays in calls_ and just receives no more pieces.
    call_slots_[key] = calls_.size() - 1;
    slot = call_slots_.find(key);
  }
  PendingCall& pc = calls_[slot->second];
  if (!id.empty()) pc.id = id;
  if (const auto* fn = field(tc, "function")) {
    std::string name = field_str(*fn, "name");
    if (!name.empty()) pc.name = name;
    // An id or name replaces what was there, but arguments come in fragments and are appended.
    pc.args += field_str(*fn, "arguments");
  }
}

// Assembles the complete answer from what the chunks left behind. It writes the image files as it
// goes, so each call saves them again under new names.
genai::LLMResponse OpenAIStream::final_response() const {
  genai::LLMResponse r;
  r.turn_complete = true;
  genai::Content c;
  c.role = std::string(genai::kRoleModel);
  if (!text_.empty()) c.parts.push_back(genai::Part::from_text(text_));
  for (const auto& url : image_urls_) {
    if (auto saved = save_data_url_image(url)) c.parts.push_back(genai::Part::from_text(saved->text));
  }
  std::vector<const PendingCall*> calls;
  for (const auto& pc : calls_) calls.push_back(&pc);
  // Orders calls by key, with ties in order of arrival: keys 1, 0, 0 come out as the first 0, the
  // second 0, then 1. Pointers are sorted because this method is const and calls_ must stay as it
  // is.
  std::stable_sort(calls.begin(), calls.end(),
                   [](const PendingCall* a, const PendingCall* b) { return a->key < b->key; });
  for (const auto* pc : calls) {
    // Arguments are parsed only now, since a single fragment is seldom valid JSON.
    c.parts.push_back(genai::Part::from_function_call(pc->name, args_from_json(pc->args), pc->id));
  }
  r.content = std::move(c);
  r.usage_metadata = openai_usage(usage_);
  settle_finish(r, "openai", openai_finish_reason(finish_reason_), finish_reason_);
  return r;
}

Status OpenAIProvider::generate(const Context& ctx, const genai::LLMRequest& req, bool stream,
                                const genai::YieldFn& yield) {
  // Has to come before the body is encoded: the same flag decides what the server is asked for and
  // how its answer is read.
  if (opts_.force_non_streaming) stream = false;
  http::Request hr;
  hr.url = base_url_ + "/chat/completions";
  // Without a key no header is sent at all, which suits endpoints that need none.
  if (!api_key_.empty()) hr.headers.add("Authorization", "Bearer " + api_key_);
  hr.body = encode_request(req, stream);
  return send_exchange<OpenAIStream>(ctx, *client_, std::move(hr),
                                     ExchangeLimits{.provider = "openai", .time_limit = timeout_}, stream, yield,
                                     [](const json& answer) -> Result<genai::LLMResponse> {
                                       // In a whole answer an "error" fails the call only when no
                                       // choice came with it. A stream is stricter: there an error
                                       // chunk ends the call even after text has arrived.
                                       if (const auto* err = field(answer, "error")) {
                                         const auto* choices = field(answer, "choices");
                                         if (!choices || !choices->is_array() || choices->empty())
                                           return Error("openai error: " + error_text(*err));
                                       }
                                       return openai_from_response(answer);
                                     });
}

genai::ModelPtr make_openai(std::string model, std::string api_key, std::string base_url, ProviderOptions opts) {
  return std::make_shared<OpenAIProvider>(std::move(model), std::move(api_key), std::move(base_url), opts);
}

}  // namespace ruvak::llm
