/*
 * Exercises the cap directly and the plugin through its after-tool callback, with results made up
 * by the tests instead of by running tools. A small wrapper keeps one plugin across calls, so the
 * order of calls within a test matters: each step relies on the digests and diagnostics the
 * earlier ones left. Diagnostics come from lambdas that the tests steer, and in one conditionally
 * built test from a scripted language server behind the real manager.
 */
#include "agent/coding_efficiency_plugin.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/routing_fixture_test.hpp"
#include "base/fs.hpp"
#include "base/strings.hpp"
#include "internal/lsp/config.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::agent {
namespace {

using testing::DirectCall;

// A tool that only has a name; the plugin never runs it.
runtime::ToolPtr named(const std::string& name) {
  // The body satisfies the factory; the tests need just the name, which is what the callback
  // branches on.
  return runtime::must_make_function_tool(
      {.name = name, .description = "t"},
      [](runtime::ToolContext&, const nlohmann::json&) -> Result<nlohmann::json> { return nlohmann::json::object(); });
}

// Gives exactly total bytes: whole lines while they fit, then x without a newline. For 40,000
// bytes of "some output line" that is 2,352 lines of 17 bytes and 16 x.
std::string lines_of(size_t total, const std::string& line) {
  std::string out;
  while (out.size() + line.size() + 1 <= total) out += line + "\n";
  out.append(total - out.size(), 'x');
  return out;
}

struct Cut {
  std::string head, tail;
  // -1 stays when the marker is missing or its numbers cannot be parsed, so it cannot pass for a
  // real count.
  long bytes = -1, lines = -1;
};

// Splits a capped text at its marker.
Cut split(const std::string& capped) {
  // Both strings repeat parts of the marker in cap_text and have to change together with it.
  static const std::string open = "\n\n\u2026[output truncated to fit context: ~";
  static const std::string close = "to see the rest]\u2026\n\n";
  Cut c;
  size_t a = capped.find(open);
  size_t b = capped.find(close);
  // An uncut text comes back as an empty head, which the callers' checks on the head turn into a
  // failure.
  if (a == std::string::npos || b == std::string::npos) return c;
  c.head = capped.substr(0, a);
  c.tail = capped.substr(b + close.size());
  std::sscanf(capped.c_str() + a + open.size(), "%ld chars / %ld lines", &c.bytes, &c.lines);
  return c;
}

TEST(CapText, HeadAndTailOnLineBoundaries) {
  struct Case {
    size_t size;
    double share;
    // The byte budgets for 32,000: share 0.7 gives 22,400 and 9,600, share 0.4 gives 12,800 and
    // 19,200.
    size_t head_about, tail_about;
  } cases[] = {{100000, 0.7, 22400, 9600}, {50000, 0.4, 12800, 19200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string text = lines_of(c.size, std::string(39, 'a'));  // 40-byte lines
    std::string capped = cap_text(text, kResultCap, c.share);
    Cut cut = split(capped);
    ASSERT_FALSE(cut.head.empty()) << capped.substr(0, 200);
    EXPECT_LE(cut.head.size(), c.head_about);
    // Trimming to a line end costs at most one 40-byte line. Here the budget ends right on a
    // newline, so just that byte goes: 22,399 remain.
    EXPECT_GE(cut.head.size(), c.head_about - 40);
    EXPECT_LE(cut.tail.size(), c.tail_about);
    // The tail's budget starts at a line start, yet the cut still skips to the next line, so 9,560
    // bytes remain, exactly the lower bound.
    EXPECT_GE(cut.tail.size(), c.tail_about - 40);
    EXPECT_TRUE(text.starts_with(cut.head));
    EXPECT_TRUE(text.ends_with(cut.tail));
    // The newline itself belongs to neither part, so it is counted in the cut.
    EXPECT_EQ(text[cut.head.size()], '\n') << "the head ends at a line end";
    EXPECT_EQ(text[text.size() - cut.tail.size() - 1], '\n') << "the tail starts at a line start";
    EXPECT_EQ(static_cast<size_t>(cut.bytes), text.size() - cut.head.size() - cut.tail.size());
    auto nl = [](const std::string& s) { return static_cast<long>(std::count(s.begin(), s.end(), '\n')); };
    EXPECT_EQ(cut.lines, nl(text) - nl(cut.head) - nl(cut.tail));
  }
}

TEST(CapText, LimitsAndTextsWithoutLines) {
  const std::string exact(kResultCap, 'y');
  EXPECT_EQ(cap_text(exact, kResultCap, 0.7), exact) << "exactly the limit is not cut";
  // One long line: the head is the budget's bytes, the tail the last bytes.
  const std::string one(kResultCap + 10, 'z');
  // The 32,010 bytes have no newline to trim to, so both budgets are used in full and 10 bytes
  // fall out.
  Cut cut = split(cap_text(one, kResultCap, 0.7));
  EXPECT_EQ(cut.head.size(), 22400u);
  EXPECT_EQ(cut.tail.size(), 9600u);
  EXPECT_EQ(cut.bytes, 10);
  EXPECT_EQ(cut.lines, 0);
  // A newline only at the very first byte does not end the head there.
  std::string first = "\n" + std::string(kResultCap + 10, 'z');
  EXPECT_EQ(split(cap_text(first, kResultCap, 0.7)).head.size(), 22400u);
}

// Calls of the plugin's after-tool callback in session "s1".
struct Plugin {
  // Without arguments there is no diagnostics source and no bus, which leaves the repeat notes and
  // the cap.
  explicit Plugin(DiagnosticsSource src = {}, std::shared_ptr<events::Bus> bus = {})
      : made(coding_efficiency_plugin("coding_efficiency", std::move(src), std::move(bus))) {}
  // May run after a test has already called cleanup itself, so it depends on cleanup being
  // repeatable.
  ~Plugin() { made.cleanup(); }

  // The replaced result, or the result itself when nothing was replaced.
  nlohmann::json after(const std::string& tool, const nlohmann::json& args, const nlohmann::json& result,
                       const std::string& session = "s1") {
    // A new call context each time; what carries over between calls is the state inside the
    // plugin, found again by session id.
    DirectCall call(session);
    auto t = named(tool);
    auto r = made.plugin->after_tool(call.tc(), *t, args, &result, nullptr);
    EXPECT_TRUE(r.ok());
    // Falling back to the input lets a test write "left alone" as equality with what it passed in.
    return r.ok() && r->has_value() ? **r : result;
  }
  CodingEfficiencyPlugin made;
};

nlohmann::json read_of(const std::string& path) { return {{"file_path", path}}; }
nlohmann::json content(const std::string& text) { return {{"content", text}}; }

// Steps through the stored digest's life: the first read stores it, the note erases it, the next
// read stores it again, and changed bytes replace it.
TEST(CodingEfficiency, RereadNoteThenContentAgain) {
  Plugin p;
  const auto body = content("line one\nline two\n");
  EXPECT_EQ(p.after("Read", read_of("/w/a.txt"), body), body);
  // The spaces around the path are trimmed before the key is built, so this is the same file as
  // above and the note shows the trimmed form.
  auto second = p.after("Read", read_of(" /w/a.txt "), body);
  EXPECT_EQ(
      second["content"],
      "(unchanged: you already read /w/a.txt earlier this session and its bytes have not changed since \u2014 the "
      "version in your context is still current, so the re-read is skipped to save tokens. Ask again or Read an "
      "explicit line range if you truly need it re-shown.)");
  // Asking again right after the note shows the content.
  EXPECT_EQ(p.after("Read", read_of("/w/a.txt"), body), body);
  // A changed file, another session, an error or an empty answer: shown.
  EXPECT_EQ(p.after("Read", read_of("/w/a.txt"), content("changed\n")), content("changed\n"));
  // Same path and bytes as the read just before, so only the session part of the key keeps this
  // from becoming a note.
  EXPECT_EQ(p.after("Read", read_of("/w/a.txt"), content("changed\n"), "s2"), content("changed\n"));
  for (const char* text : {"Error: no such file", "(empty file)"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(p.after("Read", read_of("/w/b.txt"), content(text)), content(text));
    // The second call would turn into a note if the first had stored a digest for such text.
    EXPECT_EQ(p.after("Read", read_of("/w/b.txt"), content(text)), content(text));
  }
}

// A Read refused before it ran (by a rule, the user, a hook or the budget)
// read nothing: asked again, the refusal is shown again, and it leaves no
// trace for the reads that follow.
TEST(CodingEfficiency, ARefusedReadIsNotRememberedAsRead) {
  const nlohmann::json refusals[] = {
      {{"output", "[DENIED] Read: matches deny rule Read(/w/secret.txt)"}},
      {{"output", "[REJECTED BY USER] Read"}},
      {{"output", "[BUDGET REACHED] stop"}},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.dump());
    // A new plugin for each refusal, since all of them use the same path and session.
    Plugin p;
    EXPECT_EQ(p.after("Read", read_of("/w/secret.txt"), refusal), refusal);
    EXPECT_EQ(p.after("Read", read_of("/w/secret.txt"), refusal), refusal) << "a second refusal is not 'unchanged'";
    // The first read that does run shows the content.
    const auto body = content(refusal["output"].get<std::string>());
    // The content has the very bytes of the refusal, so a digest wrongly kept from the refusal
    // would match and show up as a note.
    EXPECT_EQ(p.after("Read", read_of("/w/secret.txt"), body), body);
  }
}

// Both memories have to go: the read digest, seen by content being shown again, and the
// diagnostics, seen by an old one being counted as new.
TEST(CodingEfficiency, CompactionForgetsTheSessionsNotes) {
  auto bus = std::make_shared<events::Bus>();
  std::vector<lsp::Diagnostic> diags(1);
  diags[0].message = "boom";
  Plugin p([&](const Context&, const std::string&, auto, auto) { return lsp::RunningDiagnostics{diags, true}; }, bus);
  const auto body = content("x\n");
  p.after("Read", read_of("/w/a.txt"), body);
  const nlohmann::json edit = {{"file_path", "/w/a.txt"}};
  EXPECT_EQ(p.after("Edit", edit, {{"result", "ok"}})["result"],
            "ok\n\n/w/a.txt \u2014 diagnostics: 1 new (L1 boom), 0 resolved, 0 unchanged");
  // The same diagnostic again, now found in the set kept by the previous edit.
  EXPECT_EQ(p.after("Edit", edit, {{"result", "ok"}})["result"],
            "ok\n\n/w/a.txt \u2014 diagnostics: 0 new, 0 resolved, 1 unchanged");
  // The event name is written out instead of taken from the constant, so a changed constant would
  // make this test fail.
  bus->emit("compression_start", {{"trigger", "hard"}, {"session_id", "other"}});
  EXPECT_NE(p.after("Read", read_of("/w/a.txt"), body), body) << "another session's compaction changes nothing";
  // The note just above erased the digest. Without this read the next check would show the content
  // even if compaction had cleared nothing.
  p.after("Read", read_of("/w/a.txt"), body);
  bus->emit("compression_start", {{"trigger", "hard"}, {"session_id", "s1"}});
  EXPECT_EQ(p.after("Read", read_of("/w/a.txt"), body), body);
  EXPECT_EQ(p.after("Edit", edit, {{"result", "ok"}})["result"],
            "ok\n\n/w/a.txt \u2014 diagnostics: 1 new (L1 boom), 0 resolved, 0 unchanged");
  // After the clean-up the plugin no longer listens: the digest stored by
  // the last read stays.
  p.made.cleanup();
  // The session still holds a digest from the read after the compaction. Had the event been heard,
  // the next read would show the content instead of a note.
  bus->emit("compression_start", {{"trigger", "hard"}, {"session_id", "s1"}});
  EXPECT_NE(p.after("Read", read_of("/w/a.txt"), body), body);
}

// The line is zero-based, so 0 appears as L1. The column keeps its default, which leaves line and
// message to tell two diagnostics apart.
lsp::Diagnostic diag(int line, const std::string& msg) {
  lsp::Diagnostic d;
  d.range.start.line = line;
  d.message = msg;
  return d;
}

// Each edit is compared with what the previous edit of that path left behind, so the expected
// counts depend on the order of the steps.
TEST(CodingEfficiency, DiagnosticsDeltas) {
  std::map<std::string, std::vector<lsp::Diagnostic>> now;  // path -> current list; absent: not running
  std::vector<std::string> asked;
  // Captures now and asked by reference; both are declared before the plugin and so outlive it.
  Plugin p([&](const Context&, const std::string& path, auto wait, auto settle) {
    asked.push_back(path);
    EXPECT_EQ(wait, std::chrono::milliseconds(1500));
    EXPECT_EQ(settle, std::chrono::milliseconds(300));
    auto it = now.find(path);
    if (it == now.end()) return lsp::RunningDiagnostics{};
    return lsp::RunningDiagnostics{it->second, true};
  });
  const nlohmann::json ok = {{"result", "edited"}};
  auto edit = [&](const std::string& path) {
    return p.after("Edit", {{"file_path", path}}, ok)["result"].get<std::string>();
  };

  // Not running: unchanged.
  EXPECT_EQ(edit("/w/none.go"), "edited");
  // The padding is trimmed away for the id as well as the text, so "old" counts as unchanged in
  // the next step.
  now["/w/a.go"] = {diag(0, " old ")};
  EXPECT_EQ(edit("/w/a.go"), "edited\n\n/w/a.go \u2014 diagnostics: 1 new (L1 old), 0 resolved, 0 unchanged");
  now["/w/a.go"] = {diag(0, "old"), diag(4, "two"), diag(9, "three")};
  EXPECT_EQ(edit("/w/a.go"),
            "edited\n\n/w/a.go \u2014 diagnostics: 2 new (L5 two; L10 three), 0 resolved, 1 unchanged");
  // From old, two, three to two, three, four, five: old is resolved, two and three stay, four and
  // five are new.
  now["/w/a.go"] = {diag(4, "two"), diag(9, "three"), diag(11, "four"), diag(12, "five")};
  EXPECT_EQ(edit("/w/a.go"),
            "edited\n\n/w/a.go \u2014 diagnostics: 2 new (L12 four; L13 five), 1 resolved, 2 unchanged");
  // An empty list from a running server is reported as clean, unlike an absent path, which adds
  // nothing to the result.
  now["/w/a.go"] = {};
  EXPECT_EQ(edit("/w/a.go"), "edited\n\n/w/a.go \u2014 diagnostics: clean (4 resolved)");
  // The previous edit stored the empty set, so there is nothing left to resolve and the count is
  // dropped.
  EXPECT_EQ(edit("/w/a.go"), "edited\n\n/w/a.go \u2014 diagnostics: clean");
  // Eight new: six listed.
  for (int i = 0; i < 8; ++i) now["/w/b.go"].push_back(diag(i, "e" + std::to_string(i)));
  EXPECT_EQ(
      edit("/w/b.go"),
      "edited\n\n/w/b.go \u2014 diagnostics: 8 new (L1 e0; L2 e1; L3 e2; L4 e3; L5 e4; L6 e5; +2 more), 0 resolved, "
      "0 unchanged");
  // Error results and results of non-edit tools are left alone.
  EXPECT_EQ(p.after("Edit", {{"file_path", "/w/a.go"}}, {{"result", " Error: no match"}})["result"],
            " Error: no match");
  // Grep passes a path with a running server, which shows that the tool's name decides and not its
  // arguments.
  EXPECT_EQ(p.after("Grep", {{"file_path", "/w/a.go"}}, ok)["result"], "edited");

  // MultiEdit of five files, all running, plus one not running first and
  // entries that are not files: three checked, two beyond.
  for (const char* f : {"/w/m1", "/w/m2", "/w/m3", "/w/m4", "/w/m5"}) now[f] = {};
  // Forgets the paths asked by the single edits, so the last check sees those of the MultiEdit
  // alone.
  asked.clear();
  nlohmann::json files = nlohmann::json::array({{{"file_path", "/w/off"}}, "junk", {{"file_path", ""}}});
  for (const char* f : {"/w/m1", "/w/m2", "/w/m3", "/w/m4", "/w/m5"}) files.push_back({{"file_path", f}});
  EXPECT_EQ(p.after("MultiEdit", {{"files", files}}, ok)["result"],
            "edited\n\n/w/m1 \u2014 diagnostics: clean\n/w/m2 \u2014 diagnostics: clean\n/w/m3 \u2014 diagnostics: "
            "clean\n(+2 more edited file(s) not checked \u2014 run lsp_diagnostics on them.)");
  // The file without a server was asked but used up none of the three checks; the last two files
  // were not even asked.
  EXPECT_EQ(asked, (std::vector<std::string>{"/w/off", "/w/m1", "/w/m2", "/w/m3"}));
}

#ifdef RUVAK_LSP_FAKE_SERVER
// The scripted server publishes one diagnostic, "v<version>", whenever a
// file is opened or changed, so every check replaces the earlier one.
TEST(CodingEfficiency, DeltasFromTheLanguageServerManager) {
  auto dir = fs::make_temp_dir("ce-lsp-");
  ASSERT_TRUE(dir.ok());
  const std::string file = *dir + "/a.fake";
  // Creates the marker file that the server's root_markers setting names.
  ASSERT_TRUE(fs::write_file(*dir + "/ROOT", "").ok());
  ASSERT_TRUE(fs::write_file(file, "class Widget {};\n").ok());
  lsp::Server s;
  s.name = "fake";
  s.command = RUVAK_LSP_FAKE_SERVER;
  s.extensions = {".fake"};
  s.root_markers = {"ROOT"};
  s.env = {{"FAKE_LOG", *dir + "/server.log"}};
  auto mgr = std::make_shared<lsp::Manager>(
      [s] {
        lsp::Config c;
        c.servers[s.name] = s;
        return c;
      },
      std::chrono::minutes(10), 8, std::chrono::seconds(10));
  auto made = coding_efficiency_plugin("coding_efficiency", mgr, nullptr);
  auto edit = [&] {
    DirectCall call("s1");
    auto t = named("Edit");
    nlohmann::json result = {{"result", "edited"}};
    auto r = made.plugin->after_tool(call.tc(), *t, {{"file_path", file}}, &result, nullptr);
    EXPECT_TRUE(r.ok());
    return r.ok() && r->has_value() ? (**r)["result"].get<std::string>() : std::string("edited");
  };
  // The manager's source answers "not running" here, so the result stays as it was.
  EXPECT_EQ(edit(), "edited") << "no server runs yet, and the plugin starts none";
  // Starts the server by hand, because the plugin's own path would leave it stopped.
  ASSERT_TRUE(mgr->resolve_server(Context(), file).ok());
  const std::string first = edit();
  // Stops at "v" because the number after it depends on the server's version count.
  EXPECT_TRUE(first.starts_with("edited\n\n" + file + " \u2014 diagnostics: 1 new (L1 v")) << first;
  EXPECT_TRUE(first.ends_with("), 0 resolved, 0 unchanged")) << first;
  const std::string second = edit();
  // The message carries a new version, so its id differs from the stored one: the old one counts
  // as resolved and none as unchanged.
  EXPECT_TRUE(second.ends_with("), 1 resolved, 0 unchanged")) << second;
  EXPECT_NE(second, first);
  // Comes before the removal because the server's log lies in the directory that is removed next.
  mgr->shutdown();
  (void)fs::remove_all(*dir);
}
#endif

// Covers the lead's callback by tool name, then the sub-agents' callback, which shares the cap but
// has no memory.
TEST(CodingEfficiency, WhatIsCapped) {
  Plugin p;
  const std::string big = lines_of(40000, "some output line");
  struct Case {
    const char* tool;
    bool capped;
  } cases[] = {{"Grep", true},      {"Read", true},       {"run_tests", true}, {"Bash", true},
               {"ask_user", false}, {"todo_read", false}, {"Edit", false},     {"route_to_squad", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // The big text is under "output", so Read's repeat check skips it and only the cap acts. The
    // cap chooses the longest string, which is why "note" and the number come back untouched.
    nlohmann::json result = {{"output", big}, {"exit_code", 0}, {"note", "short"}};
    auto got = p.after(c.tool, read_of(std::string("/w/") + c.tool), result);
    if (!c.capped) {
      EXPECT_EQ(got, result);
      continue;
    }
    // The 400 bytes leave room for the marker, which is added on top of the limit.
    EXPECT_LT(got["output"].get<std::string>().size(), kResultCap + 400);
    EXPECT_EQ(got["note"], "short");
    EXPECT_EQ(got["exit_code"], 0);
  }
  // Sub-agents: capped, but no note and no delta.
  auto shaper = sub_agent_shaper_callback();
  DirectCall call("s1");
  auto read = named("Read");
  nlohmann::json small = content("x\n");
  // The lead's plugin would answer the second round with a note; here both rounds leave the result
  // alone.
  for (int i = 0; i < 2; ++i) {
    auto r = shaper(call.tc(), *read, read_of("/w/x"), &small, nullptr);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
  nlohmann::json large = content(big);
  auto r = shaper(call.tc(), *read, read_of("/w/x"), &large, nullptr);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_NE((**r)["content"].get<std::string>().find("output truncated to fit context"), std::string::npos);
  auto todo = named("todo_read");
  // The same large result that was cut for Read passes whole, because the tool's name is on the
  // exempt list.
  r = shaper(call.tc(), *todo, {}, &large, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace ruvak::agent
