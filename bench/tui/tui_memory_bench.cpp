// Peak resident memory of the terminal interface (`ruvak tui` on an 80x24
// pseudo-terminal) for a long answer and for opening a long session, beside
// the one-shot front end for the same answer. The loopback provider routes to
// "system" and streams the answer in 64 KiB pieces; the session is a
// conversation file of the given size, the newest in the home, so the
// interface opens it at start.
//
//   tui_memory_bench <path to ruvak> [answer MiB, default 20] [session MiB, default 15]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "bench/support/routed_turn.hpp"
#include "platform/proc/proc.hpp"
#include "tests/support/http/server.hpp"
#include "tests/support/pty/pty.hpp"

using namespace ruvak;
using namespace std::chrono_literals;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// Markdown-like text of about `bytes` bytes: numbered lines of prose in
// paragraphs, now and then a list and a code block.
std::string long_text(size_t bytes, const std::string& tag) {
  std::string out;
  out.reserve(bytes + 256);
  for (size_t line = 0; out.size() < bytes; line++) {
    if (line % 40 == 20) {
      out += "```\nint main() { return " + std::to_string(line) + "; }\n```\n\n";
    } else if (line % 40 == 30) {
      out += "- item " + std::to_string(line) + " of a list with **bold** words\n- another item\n\n";
    }
    out += tag + " line " + std::to_string(line) +
           ": the quick brown fox jumps over the lazy dog while the answer keeps growing";
    out += line % 8 == 7 ? "\n\n" : "\n";
  }
  return out;
}

// The provider: the router's calls route to "system", every other call
// answers with `answer` (streamed when the request asks for a stream).
void script(testsupport::ScriptedServer& srv, const std::string& answer) {
  srv.set_handler([&answer](const testsupport::RecordedRequest& req) {
    bool router =
        req.body.find("route_to_squad") != std::string::npos && req.body.find("\"role\":\"tool\"") == std::string::npos;
    bool stream = req.body.find("\"stream\":true") != std::string::npos;
    std::string text = req.body.find("small request") != std::string::npos ? std::string("small answer") : answer;
    if (router) {
      nlohmann::json call = {
          {"id", "c"},
          {"type", "function"},
          {"function", {{"name", "route_to_squad"}, {"arguments", R"({"squad":"system","reason":"r"})"}}}};
      if (stream) {
        nlohmann::json delta = {
            {"role", "assistant"},
            {"tool_calls", {{{"index", 0}, {"id", "c"}, {"type", "function"}, {"function", call["function"]}}}}};
        return testsupport::Reply::sse({nlohmann::json{{"choices", {{{"index", 0}, {"delta", delta}}}}}.dump(),
                                        R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
                                        "[DONE]"});
      }
      nlohmann::json msg = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}};
      return testsupport::Reply::json(
          200, nlohmann::json{{"choices", {{{"index", 0}, {"message", msg}, {"finish_reason", "tool_calls"}}}}}.dump());
    }
    if (!stream) {
      nlohmann::json msg = {{"role", "assistant"}, {"content", text}};
      return testsupport::Reply::json(
          200, nlohmann::json{{"choices", {{{"index", 0}, {"message", msg}, {"finish_reason", "stop"}}}}}.dump());
    }
    std::vector<std::string> events;
    constexpr size_t kPiece = 64 * 1024;
    for (size_t at = 0; at < text.size(); at += kPiece) {
      nlohmann::json delta = {{"content", text.substr(at, kPiece)}};
      events.push_back(nlohmann::json{{"choices", {{{"index", 0}, {"delta", delta}}}}}.dump());
    }
    events.push_back(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
    events.push_back("[DONE]");
    return testsupport::Reply::sse(events);
  });
}

// A field of a running process's /proc status in MiB ("VmHWM" is the peak
// resident set); -1 when it cannot be read.
double status_mib(pid_t pid, std::string_view field) {
  auto status = fs::read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status.ok()) return -1;
  const std::string head = std::string(field) + ":";
  for (auto line : str::split(*status, "\n")) {
    if (line.rfind(head, 0) == 0) return std::atof(line.substr(head.size()).c_str()) / 1024.0;
  }
  return -1;
}

double peak_mib(pid_t pid) { return status_mib(pid, "VmHWM"); }

// What the process holds now: its anonymous memory (heap, stacks) and the
// pages of files it maps (the program's code and libraries).
std::string resident_now(pid_t pid) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "now %.1f MiB: %.1f anonymous, %.1f of files", status_mib(pid, "VmRSS"),
                status_mib(pid, "RssAnon"), status_mib(pid, "RssFile"));
  return buf;
}

std::vector<std::string> tui_env(const std::string& home, const std::string& url) {
  auto env = benchsupport::routed_turn_env(home, url);
  env.push_back("HOME=" + home);
  env.push_back("TERM=xterm-256color");
  env.push_back("LANG=C.UTF-8");
  return env;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tui_memory_bench <ruvak binary> [answer MiB] [session MiB]\n");
    return 2;
  }
  auto bin_abs = path::abs(argv[1]);
  if (!bin_abs.ok()) {
    std::fprintf(stderr, "%s\n", bin_abs.error().message().c_str());
    return 2;
  }
  const std::string bin = *bin_abs;
  const double answer_mib = argc > 2 ? std::atof(argv[2]) : 20;
  const double session_mib = argc > 3 ? std::atof(argv[3]) : 15;
  const std::string answer = long_text(static_cast<size_t>(answer_mib * kMiB), "answer") + "END-OF-ANSWER\n";
  testsupport::ScriptedServer srv;
  script(srv, answer);

  // The one-shot front end first: the children's peak is then its own.
  auto home = fs::make_temp_dir("ruvak-bench-tui-");
  if (!home.ok()) return 1;
  {
    proc::Command cmd;
    cmd.argv = {bin, "write it all"};
    cmd.env = benchsupport::routed_turn_env(*home, srv.base_url());
    cmd.dir = *home;
    auto r = proc::run(Context(), cmd, {});
    if (!r.ok() || r.out.find("END-OF-ANSWER") == std::string::npos) {
      std::fprintf(stderr, "one-shot run failed: %s\n%s\n", r.failure().c_str(), r.err.substr(0, 2000).c_str());
      return 1;
    }
    struct rusage ru {};
    getrusage(RUSAGE_CHILDREN, &ru);
    std::printf("one-shot front end, %.0f MiB answer: peak RSS %.1f MiB\n", answer_mib, ru.ru_maxrss / 1024.0);
  }

  // The interface, the same answer.
  {
    testsupport::Pty tui({bin, "tui"}, tui_env(*home, srv.base_url()), *home);
    if (!tui.wait_for("Welcome", 1, 60s)) {
      std::fprintf(stderr, "the interface did not start\n");
      return 1;
    }
    size_t from = tui.size();
    tui.type("write it all\r");
    auto t0 = std::chrono::steady_clock::now();
    if (!tui.wait_for("in/out/total", 1, 600s, from)) {
      std::fprintf(stderr, "the answer was not shown\n");
      return 1;
    }
    auto t1 = std::chrono::steady_clock::now();
    std::printf("terminal interface, %.0f MiB answer: peak RSS %.1f MiB (turn shown after %.1f s; %s)\n", answer_mib,
                peak_mib(tui.pid()), std::chrono::duration<double>(t1 - t0).count(), resident_now(tui.pid()).c_str());
  }

  // A long session opened at start (in a home of its own), then one more
  // turn.
  (void)fs::remove_all(*home);
  home = fs::make_temp_dir("ruvak-bench-tui-");
  if (!home.ok()) return 1;
  {
    nlohmann::json turns = nlohmann::json::array();
    size_t total = 0;
    const size_t want = static_cast<size_t>(session_mib * kMiB);
    for (int i = 0; total < want; i++) {
      std::string a = long_text(std::min<size_t>(512 * 1024, want - total), "turn " + std::to_string(i));
      total += a.size();
      turns.push_back(
          {{"user_text", "question " + std::to_string(i)}, {"assistant_text", a}, {"at", "2026-12-10T10:00:00Z"}});
    }
    turns.back()["assistant_text"] = turns.back()["assistant_text"].get<std::string>() + "END-OF-SESSION\n";
    nlohmann::json conv = {{"title", "Long"}, {"squad", "system"}, {"turns", turns}};
    std::string logs = *home + "/.ruvak/logs";
    (void)fs::mkdir_all(logs);
    if (!fs::write_file(logs + "/conversation_zz-long.json", conv.dump()).ok()) return 1;
    testsupport::Pty tui({bin, "tui"}, tui_env(*home, srv.base_url()), *home);
    if (!tui.wait_for("END-OF-SESSION", 1, 600s)) {
      std::fprintf(stderr, "the session was not shown\n");
      return 1;
    }
    std::printf("terminal interface, opening a %.0f MiB session: peak RSS %.1f MiB\n", total / kMiB,
                peak_mib(tui.pid()));
    size_t from = tui.size();
    tui.type("small request\r");
    if (!tui.wait_for("in/out/total", 1, 600s, from)) {
      std::fprintf(stderr, "the turn did not end\n");
      return 1;
    }
    std::printf("terminal interface, the same session after one turn: peak RSS %.1f MiB\n", peak_mib(tui.pid()));
  }
  (void)fs::remove_all(*home);
  return 0;
}
