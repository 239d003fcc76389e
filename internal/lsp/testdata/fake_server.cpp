// A scripted language server for the tests. It speaks the framed JSON-RPC
// of the real servers on its standard streams. Its behaviour comes from the
// environment:
//   FAKE_MODE  comma-separated: crash-on-hover, oversized-on-hover,
//              ask-on-hover, fail-init
//   FAKE_EDIT  the workspace edit answered to a rename, and added to an
//              action by "codeAction/resolve" (JSON)
//   FAKE_ACTIONS  the code actions answered to every code-action request
//   FAKE_DEF   the answer to a definition request
//   FAKE_LOG   a file that gets one line per start and per document sent
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

std::string env(const char* name) {
  // An unset variable and an empty one look the same to callers, so each of them needs only an
  // empty() test.
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Strings are built by appending: GCC 12 at -O3 warns falsely about
// `"literal" + std::string` (it reads the inlined insert as an overlapping
// copy of an impossible size).
std::string wrapped(std::string_view mid) {
  // With a comma on both sides, a search for one entry can match only a whole entry, including the
  // first and the last in the list.
  std::string s = ",";
  s.append(mid);
  s += ',';
  return s;
}

// FAKE_MODE=crash-on-hover,ask-on-hover becomes ",crash-on-hover,ask-on-hover,", in which
// ",ask-on-hover," is found but ",hover," is not. A space after a comma in the variable would
// prevent the match.
bool mode(const std::string& m) { return wrapped(env("FAKE_MODE")).find(wrapped(m)) != std::string::npos; }

void log_line(const std::string& line) {
  std::string p = env("FAKE_LOG");
  if (p.empty()) return;
  // Append mode lets a restarted server add to the same log, and closing after each line puts it
  // in the file before the server goes on.
  if (FILE* f = std::fopen(p.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

bool read_message(json& out) {
  long length = -1;
  std::string line;
  for (;;) {
    if (!std::getline(std::cin, line)) return false;
    // getline removes only the "\n". Without dropping the "\r", the blank line that ends the
    // headers would never be recognised.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    // The prefix is 15 characters long and stol skips the space after it, so "Content-Length: 42"
    // gives 42. Other headers are ignored.
    if (line.rfind("Content-Length:", 0) == 0) length = std::stol(line.substr(15));
  }
  std::string body(static_cast<size_t>(length), '\0');
  // The body has no final newline, so it is read by its byte count and not by line.
  if (!std::cin.read(body.data(), length)) return false;
  out = json::parse(body);
  return true;
}

void send(const json& msg) {
  std::string body = msg.dump();
  // The flush is needed because the client waits for this message while the server goes back to a
  // blocking read.
  std::cout << "Content-Length: " << body.size() << "\r\n\r\n" << body << std::flush;
}

// The id is copied as it came, so a number and a string both match the caller's pending request.
void reply(const json& req, const json& result) { send({{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", result}}); }

json range(int l1, int c1, int l2, int c2) {
  return {{"start", {{"line", l1}, {"character", c1}}}, {"end", {{"line", l2}, {"character", c2}}}};
}

void document_opened(const std::string& what, const std::string& uri, int version) {
  // Logged before the publish goes out, so a test that has received the diagnostic will find the
  // line in the log. The version is also the diagnostic's message: version 3 publishes "v3", which
  // shows which text an answer belongs to.
  log_line(what + " " + uri + " " + std::to_string(version));
  send({{"jsonrpc", "2.0"},
        {"method", "textDocument/publishDiagnostics"},
        {"params",
         {{"uri", uri},
          {"diagnostics", json::array({{{"range", range(0, 0, 0, 1)},
                                        {"severity", 2},
                                        {"code", 7},
                                        {"message", std::string("v").append(std::to_string(version))}}})}}}});
}

}  // namespace

int main() {
  log_line("start " + std::to_string(::getpid()));
  json msg;
  while (read_message(msg)) {
    std::string method = msg.value("method", "");
    // A notification has no id and a reply has no method; neither may be answered.
    bool request = msg.contains("id") && !method.empty();
    if (method == "initialize") {
      if (mode("fail-init")) {
        // The blank lines and the line of spaces exercise the filtering of the stderr tail, which
        // should come out as "first complaint | second complaint". The process then ends without
        // answering initialize.
        std::cerr << "first complaint\n\nsecond complaint\n   \n" << std::flush;
        return 1;
      }
      reply(msg, {{"capabilities", json::object()}, {"serverInfo", {{"name", "fake"}}}});
    } else if (method == "shutdown") {
      reply(msg, nullptr);
    } else if (method == "exit") {
      return 0;
    } else if (method == "textDocument/didOpen") {
      document_opened("didOpen", msg["params"]["textDocument"]["uri"], msg["params"]["textDocument"]["version"]);
    } else if (method == "textDocument/didChange") {
      document_opened("didChange", msg["params"]["textDocument"]["uri"], msg["params"]["textDocument"]["version"]);
    } else if (method == "textDocument/documentSymbol") {
      json run = {
          {"name", "Widget.run"}, {"kind", 6}, {"range", range(1, 2, 1, 20)}, {"selectionRange", range(1, 7, 1, 10)}};
      reply(msg, json::array({{{"name", "Widget"},
                               {"kind", 5},
                               {"range", range(0, 0, 2, 1)},
                               {"selectionRange", range(0, 6, 0, 12)},
                               {"children", json::array({run})}}}));
    } else if (method == "textDocument/hover") {
      if (mode("crash-on-hover")) return 3;
      if (mode("oversized-on-hover")) {
        // The header promises a huge body but only one byte follows. The pause keeps the process
        // alive, so the client has to react to the length itself and not to a closed stream.
        std::cout << "Content-Length: 99999999999999\r\n\r\n{" << std::flush;
        ::pause();
      }
      if (mode("ask-on-hover")) {
        // A request from the server while the client's hover is still pending, with a string id
        // and three items to answer.
        send({{"jsonrpc", "2.0"},
              {"id", "abc"},
              {"method", "workspace/configuration"},
              {"params", {{"items", json::array({json::object(), json::object(), json::object()})}}}});
        json answer;
        // The next message is taken to be the client's answer, without checking its id, and is
        // echoed as the hover text so that a test can inspect it.
        if (!read_message(answer)) return 4;
        reply(msg, {{"contents", answer.dump()}});
        continue;
      }
      reply(msg, {{"contents", {{"kind", "markdown"}, {"value", "fake hover"}}}});
    } else if (method == "textDocument/rename") {
      std::string edit = env("FAKE_EDIT");
      reply(msg, edit.empty() ? json(nullptr) : json::parse(edit));
    } else if (method == "textDocument/definition") {
      std::string def = env("FAKE_DEF");
      reply(msg, def.empty() ? json(nullptr) : json::parse(def));
    } else if (method == "textDocument/codeAction") {
      std::string actions = env("FAKE_ACTIONS");
      // Records the requested kinds and the diagnostics passed along, which the answer itself does
      // not show.
      log_line("codeAction " + msg["params"]["context"].dump());
      reply(msg, actions.empty() ? json(nullptr) : json::parse(actions));
    } else if (method == "codeAction/resolve") {
      json action = msg["params"];
      std::string edit = env("FAKE_EDIT");
      // Without FAKE_EDIT the action returns unchanged, which plays a server whose resolve step
      // adds no edit.
      if (!edit.empty()) action["edit"] = json::parse(edit);
      reply(msg, action);
    } else if (request) {
      // Unknown requests get a null result so that the client does not wait for them; unknown
      // notifications fall through in silence.
      reply(msg, nullptr);
    }
  }
  return 0;
}
