// MCP server output over standard streams: every line decodes into a
// message or an error, and the answer to a server's request is one line of
// JSON-RPC.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz.hpp"
#include "platform/mcp/rpc.hpp"

// Cuts the input into lines and decodes each one that is not blank. Lines that fail to decode are
// skipped. A request must get a well-formed answer, a response's error goes through with_method,
// and any other message must carry no id.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvak;
  std::string_view text = fuzz::as_text(data, size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Going one past the end stops the loop after the last line. For "a\n" start becomes 2, gives
    // an empty line, then 3 ends it.
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    auto msg = mcp::detail::parse_message(line);
    if (!msg.ok()) continue;
    using Kind = mcp::detail::Incoming::Kind;
    if (msg->kind == Kind::Request) {
      std::string answer = mcp::detail::answer_server_request(*msg);
      fuzz::require(answer.find('\n') == std::string::npos, "an answer is one line", line);
      // With exceptions off, malformed JSON gives a discarded value, which fails the is_object
      // check instead of throwing.
      auto back = nlohmann::json::parse(answer, nullptr, false);
      fuzz::require(back.is_object() && back.value("jsonrpc", "") == "2.0", "an answer is a JSON-RPC object", line);
      fuzz::require(back.contains("id") && back["id"] == msg->raw_id, "an answer carries the request's id", line);
    } else if (msg->kind == Kind::Response) {
      if (!msg->outcome.ok()) (void)mcp::detail::with_method("tools/call", msg->outcome.error());
    } else {
      fuzz::require(!msg->id.has_value(), "a notification is no answer to a request of ours", line);
    }
  }
  return 0;
}
