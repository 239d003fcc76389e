/*
 * Drives the compaction plugin through its callbacks, bus and tool with scripted models, and
 * checks requests, events, audit files and state logs. Most tests use a fixture that builds a
 * session from fixed ids for each call; the plugin keeps its state by those ids, so successive
 * calls act as one conversation. Expected token counts come from count_contents, apart from the
 * plugin's running count. Some tests check the byte bound and the transcript cut directly, and the
 * last sends a whole agent run through the runtime.
 */
#include "internal/compress/compress.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "internal/compress/count.hpp"
#include "internal/compress/passes.hpp"
#include "internal/compress/summary.hpp"
#include "internal/events/bus.hpp"
#include "platform/runtime/agent.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/runner.hpp"
#include "platform/runtime/session.hpp"
#include "platform/runtime/tool.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::compress {
namespace {

using nlohmann::json;

// Holds its own copy of the payload, as the handler is only lent a reference.
struct Recorded {
  std::string name;
  json payload;
};

// A plugin over a fresh bus and temporary directory, driven the way the
// runtime drives it, with the events it publishes recorded.
struct Fixture {
  // Without `listen_skipped`, nothing subscribes to "compression_skipped"
  // (as in the program, where nothing does).
  explicit Fixture(Config cfg = {}, bool listen_skipped = true) : bus(std::make_shared<events::Bus>()) {
    auto d = fs::make_temp_dir("compress-plugin");
    dir = d.ok() ? *d : "/tmp";
    // The handlers capture this, so a fixture must stay where it was built for as long as its bus
    // may emit.
    for (const char* e : {"compression_skipped", "compression_start", "compression_end"})
      if (listen_skipped || std::string_view(e) != "compression_skipped")
        bus->on(e, [this](std::string_view name, const events::Payload& payload) {
          std::lock_guard<std::mutex> lock(mu);
          seen.push_back({std::string(name), payload});
        });
    cfg.event_bus = bus;
    // Replaces any audit path in the caller's config. With the ids in the name, a test can tell
    // which session wrote a file.
    cfg.audit_path_func = [this](std::string_view u, std::string_view s) {
      return path::join({dir, "agent_memory_" + std::string(u) + "_" + std::string(s) + ".md"});
    };
    cfg.state_log_path_func = [this](std::string_view u, std::string_view s) {
      return path::join({dir, "agent_statelog_" + std::string(u) + "_" + std::string(s) + ".json"});
    };
    p = plugin_with_tools("compress", std::move(cfg));
  }
  ~Fixture() {
    // A refresh may still be writing its state log, so it has to end before the directory goes.
    p.wait();
    (void)fs::remove_all(dir);
  }

  // Runs the before-model callback on a copy of `contents` and returns the
  // request as the model would get it.
  genai::LLMRequest before(const Contents& contents, const std::string& session = "s") {
    // A new session object for each call is enough, because the plugin looks only at the user and
    // session ids. The user is always "u".
    runtime::InvocationContext inv;
    inv.ctx = Context::background();
    inv.session = std::make_shared<runtime::Session>("app", "u", session, json::object());
    runtime::CallbackContext cc(inv);
    genai::LLMRequest req;
    req.contents = contents;
    auto r = p.plugin->before_model(cc, req);
    EXPECT_TRUE(r.ok() && !r->has_value()) << "the model call always goes ahead";
    return req;
  }

  void after(const genai::LLMResponse& resp, const std::string& session = "s") {
    runtime::InvocationContext inv;
    inv.ctx = Context::background();
    inv.session = std::make_shared<runtime::Session>("app", "u", session, json::object());
    runtime::CallbackContext cc(inv);
    auto r = p.plugin->after_model(cc, &resp, nullptr);
    EXPECT_TRUE(r.ok() && !r->has_value());
  }

  // Empties the record as well, so each call returns just the events since the last one. The
  // clear() is needed because a moved-from vector has no promised contents.
  std::vector<Recorded> take() {
    std::lock_guard<std::mutex> lock(mu);
    auto out = std::move(seen);
    seen.clear();
    return out;
  }

  std::string audit(const std::string& session = "s") const {
    return fs::read_file(path::join({dir, "agent_memory_u_" + session + ".md"})).value_or("<missing>");
  }

  std::shared_ptr<events::Bus> bus;
  std::string dir;
  PluginWithTools p;
  std::mutex mu;
  std::vector<Recorded> seen;
};

genai::Content user(std::string t) { return genai::Content::user_text(std::move(t)); }
genai::Content model(std::string t) { return genai::Content::model_text(std::move(t)); }

// One user content counting exactly `tokens` (role 1 + 4 + one token per word).
Contents sized(int64_t tokens) {
  std::string text = "a";
  text.reserve(static_cast<size_t>(tokens) * 2);
  // Starts at 1 because the first word is already there: for 150000 tokens it adds 149994 words,
  // making 149995, and the other 5 are the role and the fixed cost.
  for (int64_t i = 1; i < tokens - 5; ++i) text += " a";
  Contents c = {user(std::move(text))};
  EXPECT_EQ(count_contents(c), tokens);
  return c;
}

// Even turns are the user's and odd ones the model's. The number in each text makes them distinct,
// so a test can tell which turns survived.
Contents long_history(int n) {
  Contents c;
  for (int i = 0; i < n; ++i) {
    std::string t = "turn " + std::to_string(i);
    for (int k = 0; k < 40; ++k) t += " word";
    c.push_back(i % 2 ? model(t) : user(t));
  }
  return c;
}

// Checks one token below and exactly at each limit, which shows that both limits are inclusive.
TEST(CompressPlugin, TriggersAtTheDefaultLimits) {
  // Without the ranks, counts are only an estimate from bytes, and cases one token apart would
  // mean nothing.
  ASSERT_TRUE(shared_tokenizer()) << "no cl100k_base ranks file; run scripts/setup";
  struct Case {
    int64_t tokens;
    std::string trigger;  // "" for skipped
  };
  Fixture f;
  for (const auto& c : std::vector<Case>{{149999, ""}, {150000, "soft"}, {183999, "soft"}, {184000, "hard"}}) {
    Contents contents = sized(c.tokens);
    auto req = f.before(contents);
    // No pass can shrink a single plain text: there are no tool calls, and keeping two head and
    // four recent contents leaves no middle. Even the hard trigger therefore returns the request
    // as it came.
    EXPECT_EQ(req.contents.size(), 1u);
    EXPECT_EQ(req.contents[0].parts[0].text, contents[0].parts[0].text) << "nothing shrank, so nothing changed";
    auto ev = f.take();
    if (c.trigger.empty()) {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].name, "compression_skipped");
      // Compares the whole payload, so an extra or renamed field fails too.
      EXPECT_EQ(ev[0].payload, (json{{"tokens", c.tokens}, {"soft", 150000}, {"hard", 184000}, {"window", 200000}}));
      continue;
    }
    ASSERT_EQ(ev.size(), 2u) << c.tokens;
    EXPECT_EQ(ev[0].payload, (json{{"trigger", c.trigger}, {"tokens_before", c.tokens}, {"session_id", "s"}}));
    EXPECT_EQ(ev[1].name, "compression_end");
    EXPECT_EQ(ev[1].payload["trigger"], c.trigger);
    EXPECT_EQ(ev[1].payload["tokens_after"], c.tokens);
    EXPECT_EQ(ev[1].payload["passes"], json::array());
  }
  // Three compactions ran in this test, yet an audit entry is written only when some pass lowered
  // the count.
  EXPECT_EQ(f.audit(), "<missing>") << "no pass shrank anything";
}

// Nobody reads the count of a skipped request in the program, so a history
// whose bytes are under the soft limit is skipped without counting; the
// limits still hold exactly for everything else.
TEST(CompressPlugin, WithoutASkippedListenerTheLimitsStillHoldExactly) {
  // The cases beside the limits are built from exact counts, so the real ranks are needed here as
  // well.
  ASSERT_TRUE(shared_tokenizer()) << "no cl100k_base ranks file; run scripts/setup";
  struct Case {
    std::string name;
    Contents contents;
    std::string trigger;  // "" for skipped
  };
  // Bytes over the soft limit (one token per two bytes) either side of it.
  const std::vector<Case> cases = {
      {"just under", sized(149999), ""},
      {"at the soft limit", sized(150000), "soft"},
      {"at the hard limit", sized(184000), "hard"},
      {"short", {user("hello there")}, ""},
      {"empty", {}, ""},
  };
  // With no listener, "just under" is the telling case: 149999 tokens take 299987 bytes, so the
  // byte bound cannot decide and the exact count must.
  Fixture f({}, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = f.before(c.contents);
    EXPECT_EQ(req.contents.size(), c.contents.size());
    auto ev = f.take();
    if (c.trigger.empty()) {
      // Covers both ways of skipping: the short and empty histories return early on their bytes,
      // while "just under" is counted first.
      EXPECT_TRUE(ev.empty());
      continue;
    }
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].payload,
              (json{{"trigger", c.trigger}, {"tokens_before", count_contents(c.contents)}, {"session_id", "s"}}));
  }
  // A requested compaction of a short request still runs.
  f.bus->emit("compress_now", {{"user_id", "u"}, {"session_id", "s"}});
  // The flag makes before_model pass over the byte check, which would have skipped this text.
  f.before({user("hello there")});
  auto ev = f.take();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].payload["trigger"], "forced");
}

// The skip above rests on this: the bound is never below the exact count, for
// every kind of part and text.
TEST(ContentsByteBound, NeverBelowTheCount) {
  // Characters of several bytes, long runs of spaces and long digit strings are texts whose tokens
  // are far from one per word.
  std::string cjk;
  for (int i = 0; i < 50; ++i) cjk += "\u6f22\u5b57 ";
  std::string spaces(300, ' ');
  std::string digits;
  for (int i = 0; i < 200; ++i) digits += std::to_string(i * 7919);
  const std::vector<std::pair<std::string, Contents>> cases = {
      {"empty", {}},
      {"one word", {user("a")}},
      {"empty text", {user("")}},
      {"cjk", {user(cjk)}},
      {"spaces", {user(spaces)}},
      {"digits", {model(digits)}},
      {"bytes that are not UTF-8", {user(std::string("\xff\xfe\x80 a \xc3", 7))}},
      {"call and response",
       {genai::Content{"model", {genai::Part::from_function_call("Read", {{"path", "a b"}, {"n", 3}}, "c1")}},
        genai::Content{"user", {genai::Part::from_function_response("Read", {{"output", cjk}}, "c1")}}}},
      {"call without arguments", {genai::Content{"model", {genai::Part::from_function_call("Now", {}, "c2")}}}},
  };
  for (const auto& [name, contents] : cases) {
    const int64_t count = count_contents(contents);
    const int64_t bound = contents_byte_bound(contents);
    EXPECT_LE(count, bound) << name;
    // The bound is zero for no contents at all and for nothing else: a content with empty text
    // still has a cost.
    EXPECT_EQ(contents.empty(), bound == 0) << name;
  }
  // Without the ranks the estimate is a quarter of the bytes, again under it.
  EXPECT_LE(count_text_with(nullptr, cjk), static_cast<int64_t>(cjk.size()));
}

TEST(CompressPlugin, HardLimitSummarisesOnceAndServesTheCache) {
  auto summariser = testmodel::ScriptedModel::make({}, "summariser");
  // A fallback answers any number of calls, so a second, unwanted summary would show up in the
  // call count and not as a failed reply.
  summariser->set_fallback(testmodel::Reply::text("- read the files"));
  Config cfg;
  cfg.window_tokens = 400;  // soft 300, hard 368
  cfg.llm = summariser;
  Fixture f(cfg);
  Contents history = long_history(10);
  const int64_t before = count_contents(history);
  ASSERT_GE(before, 368);

  // Both calls pass the original history, as an agent that keeps its full session does. The middle
  // is the same each time, which is what lets the cache answer.
  auto first = f.before(history);
  auto second = f.before(history);
  EXPECT_EQ(summariser->calls(), 1u) << "the second call is served from the cache";
  // Of ten contents, 0 and 1 are the head and 6 to 9 the recent turns; 2 to 5 become one summary,
  // giving 2 + 1 + 4.
  ASSERT_EQ(first.contents.size(), 7u);  // head 2, summary, recent 4
  const std::string want = std::string(kSummaryHeader) + "- read the files";
  EXPECT_EQ(first.contents[2].text(), want);
  EXPECT_EQ(second.contents[2].text(), want);
  // The first kept turn follows the summary directly, so nothing is lost or repeated at the seam.
  EXPECT_EQ(first.contents[3].text(), history[6].text());
  const std::string transcript = testmodel::last_user_text(summariser->requests()[0]);
  EXPECT_NE(transcript.find(render_transcript(Contents(history.begin() + 2, history.begin() + 6))), std::string::npos);

  const int64_t after = count_contents(first.contents);
  const std::string block = "## compression event\n- trigger: hard\n- tokens_before: " + std::to_string(before) +
                            "\n- tokens_after: " + std::to_string(after) + "\n- passes: [summarize_middle]\n\n";
  // The cached compaction is audited too, with the same numbers, hence the block twice.
  EXPECT_EQ(f.audit(), block + block);
  auto ev = f.take();
  // A start and an end for each of the two calls, so index 1 is the end of the first.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[1].payload["passes"], json::array({"summarize_middle"}));
  EXPECT_EQ(ev[1].payload["tokens_before"], before);
  EXPECT_EQ(ev[1].payload["tokens_after"], after);
  EXPECT_TRUE(ev[1].payload["duration_ms"].is_number_integer());
  EXPECT_EQ(ev[1].payload["window"], 400);

  // One more content: a new middle, a new summary.
  history.push_back(model("one more"));
  // With eleven contents the recent four begin at index 7, so the middle grows to 2 to 6 and the
  // cached summary no longer fits it.
  f.before(history);
  EXPECT_EQ(summariser->calls(), 2u);
}

// A middle far larger than the window (three long turns) is cut so that the
// summary request fits under the hard limit: its beginning and its latest
// lines stay, with a note between them.
TEST(CompressPlugin, TheSummaryRequestFitsTheSummarisingModel) {
  auto summariser = testmodel::ScriptedModel::make({}, "summariser");
  summariser->set_fallback(testmodel::Reply::text("- summary"));
  Config cfg;
  cfg.window_tokens = 2000;  // hard 1840
  cfg.llm = summariser;
  Fixture f(cfg);
  // The first and last lines name the turn, so the checks below can tell which ends of the
  // transcript were kept.
  auto long_turn = [](int n) {
    std::string t = "turn " + std::to_string(n) + " starts";
    for (int line = 0; line < 400; ++line) t += "\nline " + std::to_string(line) + " of turn " + std::to_string(n);
    return t + "\nturn " + std::to_string(n) + " ends";
  };
  // Nine contents: two for the head, four recent, and exactly the three long turns between them as
  // the middle.
  Contents history = {user("first"),       model("ok"),        user(long_turn(2)),
                      model(long_turn(3)), user(long_turn(4)), model("a"),
                      user("b"),           model("c"),         user("d")};
  // Guards the setup: if the middle fitted the window, the checks on the cut would prove nothing.
  ASSERT_GT(count_contents(Contents(history.begin() + 2, history.begin() + 5)), 3 * 2000);
  auto req = f.before(history);
  ASSERT_EQ(summariser->calls(), 1u);
  const auto sent = summariser->requests()[0];
  // Counts everything sent, instructions included, against 2000 * 0.92 = 1840.
  EXPECT_LE(count_contents(sent.contents), 1840);
  const std::string text = testmodel::last_user_text(sent);
  EXPECT_NE(text.find("turn 2 starts"), std::string::npos);
  // The end of the latest turn has to survive, since it is the part nearest to the turns that are
  // kept.
  EXPECT_TRUE(text.ends_with("turn 4 ends\n")) << text.substr(text.size() - 200);
  EXPECT_NE(text.find("bytes of the transcript left out here to fit the summarising model"), std::string::npos);
  EXPECT_EQ(req.contents[2].text(), std::string(kSummaryHeader) + "- summary");
}

TEST(BoundTranscript, KeepsTheBeginningAndTheEndWithinTheBound) {
  std::string t;
  for (int i = 0; i < 2000; ++i) t += "line " + std::to_string(i) + "\n";
  const int64_t whole = count_text(t);
  // A bound equal to the count still fits, and zero means no bound, so all three return the text
  // unchanged.
  for (int64_t bound : {whole, whole + 10, int64_t{0}}) {
    SCOPED_TRACE(bound);
    EXPECT_EQ(bound_transcript(t, bound), t) << "kept whole";
  }
  // Goes down to 120 tokens, where the note itself takes up a good share of the bound.
  for (int64_t bound : {whole / 2, whole / 10, int64_t{120}}) {
    SCOPED_TRACE(bound);
    const std::string cut = bound_transcript(t, bound);
    EXPECT_LE(count_text(cut), bound);
    EXPECT_TRUE(cut.starts_with("line 0\n")) << cut.substr(0, 100);
    EXPECT_TRUE(cut.ends_with("line 1999\n")) << cut.substr(cut.size() - 100);
    const size_t note = cut.find("\n[... ");
    ASSERT_NE(note, std::string::npos);
    // The bytes named in the note are the ones missing.
    const size_t left_out = std::stoul(cut.substr(note + 6));
    // The closing marker is also six characters, so this is the first byte after the note.
    const size_t note_end = cut.find("...]\n\n", note) + 6;
    // The kept bytes plus the number in the note must give back the original size; a note counted
    // as kept text, or a cut off by one, would break the sum.
    EXPECT_EQ(cut.size() - (note_end - note) + left_out, t.size());
  }
}

TEST(CompressPlugin, SoftLimitTruncatesAndNeverSummarises) {
  auto summariser = testmodel::ScriptedModel::make({}, "summariser");
  // 1500 bytes, well over the limit of 200 set below, so this result is sure to be cut.
  std::string output;
  for (int i = 0; i < 300; ++i) output += " word";
  Contents history = long_history(6);
  // Placed right after the first turn, so that the pair lies before the four recent contents.
  history.insert(history.begin() + 1,
                 {genai::Content{"model", {genai::Part::from_function_call("Read", {{"path", "a"}}, "c1")}},
                  genai::Content{"user", {genai::Part::from_function_response("Read", {{"output", output}}, "c1")}}});
  const int64_t before = count_contents(history);
  Config cfg;
  // Puts the window at 1.25 times the count. For a count of 800 the window is 1000, soft 750 and
  // hard 990, so 800 falls between them.
  cfg.window_tokens = before * 10 / 8;  // the count lies between the soft and the hard limit
  cfg.hard_ratio = 0.99;
  cfg.tool_result_max_bytes = 200;
  cfg.llm = summariser;
  Fixture f(cfg);
  auto req = f.before(history);
  // The history is over the soft limit and a model is at hand, so only the trigger keeps it from
  // being called.
  EXPECT_EQ(summariser->calls(), 0u);
  ASSERT_EQ(req.contents.size(), history.size());
  const auto& cut = req.contents[2].parts[0].function_response->response;
  EXPECT_EQ(cut["original_bytes"], output.size());
  // The head is half of the 200-byte limit.
  EXPECT_EQ(cut["head"], output.substr(0, 100));
  const int64_t after = count_contents(req.contents);
  auto ev = f.take();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].payload["trigger"], "soft");
  EXPECT_EQ(ev[1].payload["passes"], json::array({"truncate_tool_results"}));
  EXPECT_EQ(f.audit(), "## compression event\n- trigger: soft\n- tokens_before: " + std::to_string(before) +
                           "\n- tokens_after: " + std::to_string(after) + "\n- passes: [truncate_tool_results]\n\n");
}

// The counts a compaction reports are those of the request as it came and
// as it leaves, whatever happened to the history between two model calls
// (contents added or dropped, a text edited in place, a tool result
// replaced) and whichever passes changed it.
TEST(CompressPlugin, CountsFollowEveryChangeOfTheHistory) {
  std::string output;
  for (int i = 0; i < 300; ++i) output += " word";
  auto call = [](std::string name, json args, std::string id) {
    return genai::Content{"model", {genai::Part::from_function_call(std::move(name), std::move(args), std::move(id))}};
  };
  // The id ties the result to its call; the edits below reuse it when they replace a body.
  auto result = [](std::string name, std::string body, std::string id) {
    return genai::Content{"user",
                          {genai::Part::from_function_response(std::move(name), {{"output", std::move(body)}}, id)}};
  };
  Contents history = long_history(8);
  // Gives each pass something to do: c1 and c3 read the same path, c2 has an oversized result, and
  // the skill loaded by c4 is not used afterwards.
  history.insert(history.begin() + 1, {call("Read", {{"path", "a"}}, "c1"), result("Read", output, "c1"),
                                       call("Read", {{"path", "b"}}, "c2"), result("Read", output, "c2"),
                                       call("Read", {{"path", "a"}}, "c3"), result("Read", "again", "c3"),
                                       call("load_skill", {{"name", "pdf"}}, "c4"), result("load_skill", "", "c4")});
  Config cfg;
  cfg.window_tokens = 400;  // soft 300, hard 368: every pass may run
  cfg.tool_result_max_bytes = 200;
  Fixture f(cfg);
  struct Step {
    std::string name;
    std::function<void(Contents&)> edit;
  };
  // Edits build on each other, since every step changes the same history. They replace or erase
  // whole contents without parting a call from its result: index 4 is the result of c2, and 9 to
  // 11 are plain turns.
  const std::vector<Step> steps = {
      {"as it is", [](Contents&) {}},
      {"a turn added", [](Contents& h) { h.push_back(user("and now the tests")); }},
      {"a text edited in place", [](Contents& h) { h[0].parts[0].text += " with many more words than before"; }},
      {"a tool result replaced", [&](Contents& h) { h[4] = result("Read", output + output, "c2"); }},
      {"a text content dropped", [](Contents& h) { h.erase(h.end() - 3); }},
      {"the middle shortened", [](Contents& h) { h.erase(h.begin() + 9, h.begin() + 12); }},
  };
  std::set<std::string> passes_seen;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.edit(history);
    auto req = f.before(history);
    auto ev = f.take();
    ASSERT_EQ(ev.size(), 2u);
    ASSERT_EQ(ev[1].name, "compression_end");
    // The reference is a fresh count of the whole history, so a running count that drifted during
    // the passes would show here.
    EXPECT_EQ(ev[1].payload["tokens_before"], count_contents(history));
    EXPECT_EQ(ev[1].payload["tokens_after"], count_contents(req.contents));
    for (const auto& p : ev[1].payload["passes"]) passes_seen.insert(p.get<std::string>());
  }
  // Gathered over all steps, because one step need not have every pass lower the count. Without
  // this check the test could succeed with a pass that never ran.
  EXPECT_EQ(passes_seen, (std::set<std::string>{"dedupe_tool_calls", "truncate_tool_results", "drop_unused_skills",
                                                "summarize_middle"}));
}

TEST(CompressPlugin, RequestedCompactionOfAShortRequest) {
  Fixture f;
  struct Case {
    std::string name;
    json payload;
    bool forced;
  };
  // Only the first payload may set this session's flag. The second is valid but flags session "t",
  // which shows that sessions are kept apart.
  std::vector<Case> cases = {
      {"both ids", {{"user_id", "u"}, {"session_id", "s"}}, true},
      {"another session", {{"user_id", "u"}, {"session_id", "t"}}, false},
      {"empty user", {{"user_id", ""}, {"session_id", "s"}}, false},
      {"missing session", {{"user_id", "u"}}, false},
      {"not a string", {{"user_id", "u"}, {"session_id", 5}}, false},
  };
  Contents contents = {user("hello there")};
  const int64_t n = count_contents(contents);
  // All cases share one fixture, so a flag wrongly set by one of them would surface in its own
  // before() call.
  for (const auto& c : cases) {
    f.bus->emit("compress_now", c.payload);
    f.before(contents);
    auto ev = f.take();
    if (!c.forced) {
      ASSERT_EQ(ev.size(), 1u) << c.name;
      EXPECT_EQ(ev[0].name, "compression_skipped") << c.name;
      continue;
    }
    ASSERT_EQ(ev.size(), 2u) << c.name;
    EXPECT_EQ(ev[0].payload["trigger"], "forced");
    EXPECT_EQ(ev[1].payload["tokens_before"], n);
    // One short text has nothing to drop, so a forced run reports the same count twice and names
    // no pass.
    EXPECT_EQ(ev[1].payload["tokens_after"], n);
    EXPECT_EQ(ev[1].payload["passes"], json::array());
    // The flag is taken: the next call is skipped.
    f.before(contents);
    // Forcing works once: the flag is cleared as it is read, and this request is far below the
    // soft limit.
    ASSERT_EQ(f.take().at(0).name, "compression_skipped");
  }
  EXPECT_EQ(f.audit(), "<missing>");
}

TEST(CompressPlugin, ForcedDedupeIsAudited) {
  Fixture f;
  const json args = {{"path", "big.txt"}};
  std::string body(400, 'x');
  // Both reads lie before the four recent contents, with the same arguments and the same body, so
  // the first is a plain repeat.
  Contents contents = {
      user("go"),
      genai::Content{"model", {genai::Part::from_function_call("Read", args, "c1")}},
      genai::Content{"user", {genai::Part::from_function_response("Read", {{"result", body}}, "c1")}},
      genai::Content{"model", {genai::Part::from_function_call("Read", args, "c2")}},
      genai::Content{"user", {genai::Part::from_function_response("Read", {{"result", body}}, "c2")}},
      model("a"),
      user("b"),
      model("c"),
      user("d"),
  };
  f.bus->emit("compress_now", json{{"user_id", "u"}, {"session_id", "s"}});
  const int64_t before = count_contents(contents);
  auto req = f.before(contents);
  // The older result gives way to the notice and the later one stays. Index 2 is still a response,
  // so its call keeps its answer.
  EXPECT_EQ(req.contents[2].parts[0].function_response->response["result"], kDedupedNotice);
  const int64_t after = count_contents(req.contents);
  EXPECT_LT(after, before);
  // At this size the later passes are held back by the soft limit, so deduplication is the only
  // one named.
  EXPECT_EQ(f.audit(), "## compression event\n- trigger: forced\n- tokens_before: " + std::to_string(before) +
                           "\n- tokens_after: " + std::to_string(after) + "\n- passes: [dedupe_tool_calls]\n\n");
}

TEST(CompressPlugin, TaskSwitchForcesCompaction) {
  struct Case {
    std::string name;
    std::vector<std::string> messages;  // the last one is checked
    bool forced;
  };
  // Three earlier user turns are remembered. In "oldest pushed out" they are one, two and three,
  // so a.go counts as new; in "still remembered" the first message is among them.
  std::vector<Case> cases = {
      {"first message", {"Fix the crash in server/app.go"}, false},
      {"new file", {"Fix the crash in server/app.go", "Please add tests for api/handler.go"}, true},
      {"named before, other case", {"look at Utils.py", "Now, refactor utils.py"}, false},
      {"verb fifth", {"hi", "Could you please maybe add logging to x.go"}, false},
      {"no path", {"hi", "Rename the function"}, false},
      {"oldest pushed out", {"see a.go", "one", "two", "three", "fix a.go"}, true},
      {"still remembered", {"see a.go", "one", "two", "fix a.go"}, false},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, because turns remembered from one would count as earlier
    // messages in the next.
    Fixture f;
    Contents contents;
    for (size_t i = 0; i < c.messages.size(); ++i) {
      contents.push_back(user(c.messages[i]));
      // Drops the events of the earlier messages, so that only those of the last one are left to
      // check.
      f.take();
      f.before(contents);
      contents.push_back(model("ok"));
    }
    auto ev = f.take();
    ASSERT_FALSE(ev.empty()) << c.name;
    bool forced = ev[0].name == "compression_start" && ev[0].payload["trigger"] == "forced";
    EXPECT_EQ(forced, c.forced) << c.name;
  }
  // Tool results come in user contents without text and are passed over.
  Fixture f;
  // This path is remembered, and the message sent at the end names a different one.
  Contents contents = {user("Fix server/app.go")};
  f.before(contents);
  contents.push_back(model("ok"));
  contents.push_back(genai::Content{"user", {genai::Part::from_function_response("Read", json::object())}});
  // The last content is from the user but has no text, so it is not recorded and cannot push a
  // real message out of the list.
  f.before(contents);
  contents.push_back(user("Write docs/x.md"));
  f.take();
  f.before(contents);
  // docs/x.md was not named before and "write" is an order, so the last request is compacted
  // despite its size.
  EXPECT_EQ(f.take().at(0).payload["trigger"], "forced");
}

TEST(StartsWithImperative, FirstFourWords) {
  struct Case {
    std::string text;
    bool want;
  };
  // Covers the edges: an order as the fourth word counts and as the fifth does not, a longer word
  // with the same beginning is no match, and a tab separates words.
  for (const auto& c : std::vector<Case>{{"Fix it", true},
                                         {"  please, now. quickly ADD x", true},
                                         {"one two three four add", false},
                                         {"", false},
                                         {"fixing things", false},
                                         {"test\tthis", true}})
    EXPECT_EQ(starts_with_imperative(c.text), c.want) << c.text;
}

TEST(CompactNow, SchedulesTheNextCompaction) {
  Fixture f;
  ASSERT_EQ(f.p.tools.size(), 1u);
  auto& tool = *f.p.tools[0];
  EXPECT_EQ(tool.name(), "compact_now");
  EXPECT_NE(tool.description().find("Arguments: `reason` (string, required) \u2014"), std::string::npos);
  runtime::InvocationContext inv;
  inv.ctx = Context::background();
  inv.session = std::make_shared<runtime::Session>("app", "u", "s", json::object());
  // Carries the same user and session ids as the fixture's calls, so the tool raises the flag that
  // before() will take.
  runtime::ToolContext tc(inv, "call-1");
  auto out = tool.run(tc, json{{"reason", "feature done"}});
  ASSERT_TRUE(out.ok());
  // The tool returns at once with the reason repeated; nothing has been compacted at this point.
  EXPECT_EQ(*out, (json{{"status", "compaction scheduled: feature done"}}));
  f.before({user("short")});
  EXPECT_EQ(f.take().at(0).payload["trigger"], "forced");

  // Another squad's plugin serving the same session keeps its own state.
  Fixture other;
  // It has a manager and a bus of its own, so the same ids lead to a different record and the flag
  // set above is not seen.
  other.before({user("short")});
  EXPECT_EQ(other.take().at(0).name, "compression_skipped");
}

TEST(StateLogRefresh, EveryFifthResponseInTheBackground) {
  // The reply is wrapped in a code fence, so the extraction has to find the JSON inside it.
  auto extractor = testmodel::ScriptedModel::make(
      {testmodel::Reply::text("```json\n{\"goal\": \"ship it\", \"tools\": {\"Read\": 2}}\n```")}, "extractor");
  Config cfg;
  cfg.state_log_llm = extractor;
  // Small enough that the ten-turn history at the end passes the hard limit and is summarised.
  cfg.window_tokens = 400;
  Fixture f(cfg);
  Contents contents = {user("first question")};
  f.before(contents);
  genai::LLMResponse partial;
  partial.partial = true;
  partial.content = model("piece");
  genai::LLMResponse full;
  full.content = model("answer");
  full.content->parts.push_back(genai::Part::from_function_call("Read", {{"path", "a"}}));
  // Two complete answers before the second question and three after it make five; the order
  // matters for the text checked below.
  for (int i = 0; i < 2; ++i) f.after(full);
  contents.push_back(model("answer"));
  contents.push_back(user("second question"));
  f.before(contents);
  // Six pieces alone would exceed the interval of five if partial responses were counted.
  for (int i = 0; i < 6; ++i) f.after(partial);
  f.after(full);
  f.after(full);
  // Returns at once when no refresh is running, so a refresh started too early would have reached
  // the extractor by the next check.
  f.p.wait();
  EXPECT_EQ(extractor->calls(), 0u) << "four complete responses so far";
  f.after(full);
  f.p.wait();
  ASSERT_EQ(extractor->calls(), 1u);
  // A tool call is rendered by its name and argument names; the argument's value "a" does not
  // appear.
  const std::string turn = "answer\ntool_call: Read(path)";
  // Only the last three of the five answers are kept. Paired by position with two questions, they
  // leave one answer on its own at the end.
  EXPECT_NE(testmodel::last_user_text(extractor->requests()[0])
                .find("user: first question\nassistant: " + turn + "\nuser: second question\nassistant: " + turn +
                      "\nassistant: " + turn + "\n"),
            std::string::npos);
  auto file = fs::read_file(path::join({f.dir, "agent_statelog_u_s.json"}));
  ASSERT_TRUE(file.ok());
  // The turn count is the plugin's own tally of complete responses, not something the model
  // replied.
  EXPECT_EQ(*file, "{\n  \"goal\": \"ship it\",\n  \"tools\": {\n    \"Read\": 2\n  },\n  \"turn_count\": 5\n}");

  // The log heads the next summary (written offline: no summariser model).
  auto req = f.before(long_history(10));
  // Again two head contents, the summary and four recent ones, so index 2 holds the log followed
  // by the summary.
  ASSERT_EQ(req.contents.size(), 7u);
  EXPECT_EQ(req.contents[2].text(), std::string("## State log (durable facts)\n- Goal: ship it\n\n\n") +
                                        kSummaryHeader + "Earlier turns (summarised offline):\n" +
                                        "- (text-only turns, no tool calls recorded)\n");
}

TEST(CompressPlugin, NoRequestHoldsAnUnpairedCall) {
  // The id doubles as the argument, so calls with different ids never look like repeats of each
  // other.
  auto fc = [](std::string name, std::string id) {
    return genai::Part::from_function_call(std::move(name), json{{"k", id}}, id);
  };
  auto fr = [](std::string name, std::string id) {
    return genai::Part::from_function_response(std::move(name), json{{"result", std::string(300, 'r')}}, id);
  };
  const std::string pad(200, 'p');
  struct Case {
    std::string name;
    Contents contents;
  };
  // Nine contents each, with two kept at the head and four at the end. The first case has its call
  // at index 1 and the answer at 2, on either side of the head's edge; the others place the pair
  // at 5 and 6, where the recent part begins.
  std::vector<Case> cases = {
      {"head call answered in the middle",
       {user(pad), genai::Content{"model", {fc("A", "a")}}, genai::Content{"user", {fr("A", "a")}}, model(pad),
        user(pad), model(pad), user(pad), model(pad), user(pad)}},
      {"recent answers the middle",
       {user(pad), model(pad), user(pad), model(pad), user(pad), genai::Content{"model", {fc("B", "b")}},
        genai::Content{"user", {fr("B", "b")}}, model(pad), user(pad)}},
      {"skill answered in the tail",
       {user(pad), model(pad), user(pad), model(pad), user(pad),
        genai::Content{"model", {genai::Part::from_function_call("load_skill", {{"name", "zz"}}, "l")}},
        genai::Content{"user", {genai::Part::from_function_response("load_skill", {{"result", "x"}}, "l")}}, model(pad),
        user(pad)}},
  };
  for (const auto& c : cases) {
    auto summariser = testmodel::ScriptedModel::make({}, "summariser");
    summariser->set_fallback(testmodel::Reply::text("- s"));
    Config cfg;
    // Soft 75 and hard 92, so each case goes through every pass, the summary included.
    cfg.window_tokens = 100;
    cfg.llm = summariser;
    Fixture f(cfg);
    auto req = f.before(c.contents);
    // Calls not yet answered, by id, counted in the order the model would read them.
    std::map<std::string, int> open;
    for (const auto& content : req.contents)
      for (const auto& part : content.parts) {
        if (part.function_call) open[part.function_call->id]++;
        if (part.function_response) {
          // The value before the decrement must be 1: an answer ahead of its call would find 0,
          // and so would a second answer.
          EXPECT_EQ(open[part.function_response->id]--, 1) << c.name << ": orphan " << part.function_response->id;
        }
      }
    for (const auto& [id, n] : open) EXPECT_EQ(n, 0) << c.name << ": unanswered " << id;
    // Guards against an empty success, since a request left as it was would keep its pairs as
    // well.
    EXPECT_LT(count_contents(req.contents), count_contents(c.contents)) << c.name;
  }
}

}  // namespace
}  // namespace ruvak::compress

namespace ruvak::compress {
namespace {

// A whole run through the agent runtime, compacted on every model call:
// every request the model gets holds each tool call with its response.
TEST(CompressPlugin, EveryRequestOfARunKeepsItsPairs) {
  using testmodel::call;
  using testmodel::Reply;
  // Ten replies with tool calls and a closing text. Steps 0, 6 and 9 make two calls at once, step
  // 3 loads a skill, and path "b" is read again and again so that there are repeats to drop.
  std::vector<Reply> script;
  for (int i = 0; i < 10; ++i) {
    std::string n = std::to_string(i);
    if (i == 3) {
      script.push_back(Reply::calls({call("load_skill", {{"name", "zz"}}, "l" + n)}));
    } else if (i % 3 == 0) {
      script.push_back(
          Reply::calls({call("Read", {{"path", "a" + n}}, "a" + n), call("Read", {{"path", "b"}}, "b" + n)}));
    } else {
      script.push_back(Reply::calls({call("Read", {{"path", "b"}}, "r" + n)}));
    }
  }
  script.push_back(Reply::text("done"));
  auto lead = testmodel::ScriptedModel::make(std::move(script), "lead");
  auto summariser = testmodel::ScriptedModel::make({}, "summariser");
  summariser->set_fallback(Reply::text("- summary"));

  auto tool = [](std::string name, std::string result) {
    // The one argument is called "path" for Read and "name" otherwise, matching what the script
    // passes.
    return runtime::must_make_function_tool(
        {.name = name, .description = name, .args = {runtime::arg::string(name == "Read" ? "path" : "name", "x")}},
        [result](runtime::ToolContext&, const json&) -> Result<json> {
          return json{{"output", result}};
        });
  };
  // Each read returns 1500 bytes against a window of 600 tokens, so the history soon outgrows the
  // limits.
  auto agent = runtime::make_llm_agent(
      {.name = "lead", .model = lead, .tools = {tool("Read", std::string(1500, 'r')), tool("load_skill", "body")}});
  ASSERT_TRUE(agent.ok());
  Config cfg;
  cfg.window_tokens = 600;
  // No separate state-log model is set, so this one answers the refreshes as well as the
  // summaries.
  cfg.llm = summariser;
  auto dir = fs::make_temp_dir("compress-run");
  ASSERT_TRUE(dir.ok());
  // Given as plain paths and not as functions, which exercises the fixed-path route; there is no
  // bus either, so no events are published.
  cfg.audit_path = path::join({*dir, "memory.md"});
  cfg.state_log_path = path::join({*dir, "statelog.json"});
  // Passed as a copy, because the audit path is read from cfg again at the end.
  auto p = plugin_with_tools("compress", cfg);
  auto runner = runtime::Runner::create({.app_name = "app",
                                         .agent = *agent,
                                         .session_service = runtime::make_in_memory_session_service(),
                                         .plugins = {p.plugin},
                                         .auto_create_session = true});
  ASSERT_TRUE(runner.ok());
  auto events = (*runner)->run_collect(Context(), "u", "s", genai::Content::user_text("start"), {});
  ASSERT_TRUE(events.ok()) << events.error().message();
  // Refreshes run in the background and write into the directory, so they must end before it is
  // read and removed.
  p.wait();

  const auto reqs = lead->requests();
  // One request for each scripted reply: ten with tool calls and the final text.
  ASSERT_EQ(reqs.size(), 11u);
  size_t summarised = 0;
  for (size_t i = 0; i < reqs.size(); ++i) {
    // Starts anew for each request, as every one of them must be complete by itself.
    std::map<std::string, int> open;
    for (const auto& content : reqs[i].contents)
      for (const auto& part : content.parts) {
        if (part.function_call) open[part.function_call->id]++;
        if (part.function_response) {
          EXPECT_EQ(open[part.function_response->id]--, 1)
              << "request " << i << ": orphan " << part.function_response->id;
        }
        // Searching from position 0 backwards tests for a prefix, so the header is counted only
        // where a text part begins with it.
        if (part.text.rfind(kSummaryHeader, 0) == 0) ++summarised;
      }
    for (const auto& [id, n] : open) EXPECT_EQ(n, 0) << "request " << i << ": unanswered " << id;
  }
  // Without enough summaries in the requests, the pair checks above would say little about
  // compaction.
  EXPECT_GT(summarised, 3u) << "the run was compacted";
  EXPECT_GT(summariser->calls(), 0u);
  EXPECT_NE(fs::read_file(cfg.audit_path).value_or("").find("- trigger: hard"), std::string::npos);
  (void)fs::remove_all(*dir);
}

}  // namespace
}  // namespace ruvak::compress
