/*
 * Tests the passes that shrink a conversation, the helpers they share, the summary key and the
 * summary cache. Small builders make contents of text, calls and responses, and most pass tests
 * hand such a list to `run`, which puts it through a `History` and checks the token count before
 * and after the pass. `unpaired` then scans a list from front to back for a call or response
 * without its other half. The fixed tables pin boundaries and exact output, while the random test
 * sends generated conversations through each pass alone and through all four in a row.
 */
#include "internal/compress/passes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "internal/compress/count.hpp"
#include "internal/compress/summary.hpp"

namespace ruvak::compress {
namespace {

using nlohmann::json;

genai::Content text(std::string role, std::string t) {
  genai::Content c;
  c.role = std::move(role);
  c.parts.push_back(genai::Part::from_text(std::move(t)));
  return c;
}

// Puts several calls into one model content, which is how parallel calls look. A non-empty
// `lead_text` becomes the first part, so the content then holds more than calls; the skill tests
// rely on that to build a loading that cannot be dropped whole.
genai::Content calls(std::vector<genai::FunctionCall> cs, std::string lead_text = {}) {
  genai::Content c;
  c.role = "model";
  if (!lead_text.empty()) c.parts.push_back(genai::Part::from_text(std::move(lead_text)));
  for (auto& f : cs) c.parts.push_back(genai::Part::from_function_call(f.name, f.args, f.id));
  return c;
}

genai::Content call(std::string name, json args, std::string id, std::string lead_text = {}) {
  // The braces fill `FunctionCall` in the order id, name, args, while this helper takes name,
  // args, id. Name and id are both strings, so swapping them would still compile.
  return calls({genai::FunctionCall{std::move(id), std::move(name), std::move(args)}}, std::move(lead_text));
}

// Responses go in a content with the role "user", the counterpart of the "model" role that `calls`
// sets. The order of `rs` is kept, so a test can answer parallel calls in another order than they
// were made.
genai::Content responses(std::vector<genai::FunctionResponse> rs) {
  genai::Content c;
  c.role = "user";
  for (auto& r : rs) c.parts.push_back(genai::Part::from_function_response(r.name, r.response, r.id));
  return c;
}

genai::Content resp(std::string name, json result, std::string id) {
  return responses({genai::FunctionResponse{std::move(id), std::move(name), std::move(result)}});
}

// Contents written out field by field, to compare two lists.
std::string dump(const Contents& contents) {
  json out = json::array();
  for (const auto& c : contents) {
    json parts = json::array();
    for (const auto& p : c.parts) {
      // The text is written for every part, even when empty, while "call" and "response" appear
      // only when set. Two lists that differ in ids, arguments, roles or the way parts are grouped
      // therefore give different strings.
      json j = {{"text", p.text}};
      if (p.function_call) j["call"] = {p.function_call->id, p.function_call->name, p.function_call->args};
      if (p.function_response)
        j["response"] = {p.function_response->id, p.function_response->name, p.function_response->response};
      parts.push_back(std::move(j));
    }
    out.push_back({{"role", c.role}, {"parts", std::move(parts)}});
  }
  return out.dump();
}

// Runs `pass` over a history of `contents` and returns what it left. The
// count kept with the history must equal a full recount of what the pass
// left, and the contents it was made from must be as they were.
std::optional<Contents> run(const Pass& pass, const Contents& contents, int keep) {
  // Taken as a string before the history exists, so that a pass reaching back into the caller's
  // contents would show up in the comparison below.
  const std::string before = dump(contents);
  History h(contents);
  EXPECT_EQ(h.tokens(), count_contents(contents));
  pass(h, keep);
  EXPECT_EQ(h.tokens(), count_contents(h.contents())) << "the kept count went stale";
  EXPECT_EQ(dump(contents), before) << "the pass changed the contents the history was made from";
  // `release` is called on an rvalue, so the history is given up here; the token count has to be
  // compared before this line.
  return std::move(h).release();
}

// Every call answered by a later response with its id and every response
// answering an earlier call; "" when so, else what is wrong.
std::string unpaired(const Contents& contents) {
  std::map<std::string, size_t> open;  // call id -> content
  for (size_t i = 0; i < contents.size(); ++i)
    for (const auto& p : contents[i].parts) {
      // Parts are read in order, so a response counts as answered by a call earlier in the same
      // content too. Ids must be unique within a list: a second open call with the same id would
      // overwrite the first and hide it.
      if (p.function_call) open[p.function_call->id] = i;
      if (p.function_response) {
        auto it = open.find(p.function_response->id);
        if (it == open.end()) return "orphan result " + p.function_response->id;
        // Closing the call makes a second response with the same id an orphan, so duplicates are
        // reported as well.
        open.erase(it);
      }
    }
  if (!open.empty()) return "unanswered call " + open.begin()->first;
  return "";
}

// Gives "" when the response has no "result" field. The part must exist and hold a response: `at`
// throws for a bad index, but the response itself is not checked.
std::string result_of(const genai::Content& c, size_t part = 0) {
  return c.parts.at(part).function_response->response.value("result", "");
}

TEST(RecentBoundary, ProtectsTheTail) {
  struct Case {
    size_t n;
    int keep;
    size_t want;
  };
  // Tuples are size, keep, expected boundary. With 10 contents and keep 4 the first 6 may change.
  // A keep equal to or above the size protects nothing rather than everything: 4 contents with
  // keep 4 give 4, and 3 with keep 4 give 3.
  for (auto c : std::vector<Case>{{10, 4, 6}, {3, 4, 3}, {4, 4, 4}, {5, 4, 1}, {5, 0, 5}, {5, -1, 5}, {0, 4, 0}}) {
    Contents contents(c.n, text("user", "x"));
    EXPECT_EQ(recent_boundary(contents, c.keep), c.want) << c.n << " keep " << c.keep;
  }
}

TEST(HashArgs, KeyOrderDoesNotMatter) {
  // A `json` object holds its keys sorted, so both inputs serialise to the same text and hash
  // alike. Dedupe depends on this to see two calls as identical whatever order the model wrote the
  // arguments in.
  EXPECT_EQ(hash_args(json::parse(R"({"a":1,"b":"x"})")), hash_args(json::parse(R"({"b":"x","a":1})")));
  EXPECT_NE(hash_args(json{{"a", 1}}), hash_args(json{{"a", 2}}));
  EXPECT_EQ(hash_args(json{{"a", 1}}).size(), 16u);
  // The first 8 bytes of SHA-256 of "{}".
  EXPECT_EQ(hash_args(json::object()), "44136fa355b3678a");
}

TEST(RenderResponse, FirstStringFieldElseJson) {
  struct Case {
    json in;
    std::string want;
  };
  // In the second case "result" is present but holds the number 5, so the search moves on to
  // "output". An object with none of the three fields comes back as compact JSON, and a null value
  // as "".
  for (const auto& c : std::vector<Case>{{json{{"result", "r"}, {"output", "o"}}, "r"},
                                         {json{{"result", 5}, {"output", "o"}}, "o"},
                                         {json{{"content", "c"}}, "c"},
                                         {json{{"n", 1}}, R"({"n":1})"},
                                         {json(), ""}})
    EXPECT_EQ(render_response(c.in), c.want) << c.in.dump();
}

TEST(Dedupe, ReplacesResponsesOfCallsRepeatedLater) {
  const json a = {{"path", "a.txt"}};
  Contents contents = {
      text("user", "start"),
      call("Read", a, "c1"),
      resp("Read", {{"result", "first"}}, "c1"),
      call("Read", json::parse(R"({"path":"b.txt"})"), "c2"),
      resp("Read", {{"result", "other"}}, "c2"),
      call("Read", a, "c3"),
      resp("Read", {{"result", "second"}}, "c3"),
      text("model", "t1"),
      text("user", "t2"),
      text("model", "t3"),
      text("user", "t4"),
  };
  // There are 11 contents, so keep 4 puts the boundary at 7. The repeated call c3 sits at index 5,
  // below it, and so supersedes c1.
  auto out = run(pass_dedupe_tool_calls, contents, 4);
  ASSERT_TRUE(out);
  EXPECT_EQ(result_of((*out)[2]), kDedupedNotice);
  // The notice replaces only the result; the id has to survive, or call c1 would be left
  // unanswered.
  EXPECT_EQ((*out)[2].parts[0].function_response->id, "c1");
  EXPECT_EQ(result_of((*out)[4]), "other");
  EXPECT_EQ(result_of((*out)[6]), "second");
  EXPECT_EQ(unpaired(*out), "");

  // With the later call in the protected tail, nothing is replaced.
  auto kept = run(pass_dedupe_tool_calls, contents, 6);
  // Keep 6 moves the boundary to 11 - 6 = 5, exactly the index of call c3. The response at index 2
  // is still below the boundary, so it is the place of the later call that decides here.
  EXPECT_EQ(result_of((*kept)[2]), "first");
}

TEST(Dedupe, MatchesByCallIdAndNeverTouchesTheFirstContent) {
  const json a = {{"path", "a"}}, b = {{"path", "b"}};
  // The responses come in the opposite order to their calls: c2 first, then c1. Pairing by
  // position would put the notice on "B"; pairing by id puts it on the second part, whose call c1
  // is repeated as c3.
  Contents contents = {
      calls({{"c1", "Read", a}, {"c2", "Read", b}}),
      responses({{"c2", "Read", {{"result", "B"}}}, {"c1", "Read", {{"result", "A"}}}}),
      call("Read", a, "c3"),
      resp("Read", {{"result", "A2"}}, "c3"),
  };
  auto out = run(pass_dedupe_tool_calls, contents, 0);
  ASSERT_TRUE(out);
  EXPECT_EQ(result_of((*out)[1], 0), "B");
  EXPECT_EQ(result_of((*out)[1], 1), kDedupedNotice);

  // The response at index 0 has no call in this list and c2 has no response, so `unpaired` is not
  // asked about the result. Keep 0 opens the whole list, which means the boundary is not what
  // leaves index 0 unchanged.
  Contents first = {resp("Read", {{"result", "R"}}, "c0"), call("Read", a, "c1"), resp("Read", {{"r", 1}}, "c1"),
                    call("Read", a, "c2")};
  auto out2 = run(pass_dedupe_tool_calls, first, 0);
  EXPECT_EQ(result_of((*out2)[0]), "R");
}

TEST(Truncate, CutsLongResultsToHeadAndTail) {
  struct Case {
    std::string name;
    json response;
    bool cut;
    size_t head, tail, original;
  };
  std::string euro;  // 3-byte characters: 4097 bytes would split one
  // 1366 characters of 3 bytes make 4098 bytes, 2 above the cap used below. Half the cap, 2048,
  // falls inside a character, so each side stops at 682 whole ones: 682 * 3 = 2046 bytes.
  for (int i = 0; i < 1366; ++i) euro += "\u20ac";
  // What is measured is the rendered text, not always the whole map. A 5000-byte "output" counts
  // as 5000 although "n" stands beside it, while a map with only "n" is measured as JSON: 4090
  // bytes plus 8 for braces, key, colon and quotes give 4098. Exactly 4096 is not cut, since only
  // longer results are.
  std::vector<Case> cases = {
      {"at the cap", {{"result", std::string(4096, 'x')}}, false, 0, 0, 0},
      {"one above", {{"result", std::string(4097, 'x')}}, true, 2048, 2048, 4097},
      {"output measured", {{"output", std::string(5000, 'y')}, {"n", 1}}, true, 2048, 2048, 5000},
      {"whole map measured", {{"n", std::string(4090, 'z')}}, true, 2048, 2048, 4098},
      {"characters kept whole", {{"result", euro}}, true, 2046, 2046, 4098},
  };
  for (const auto& c : cases) {
    Contents contents = {call("Big", json::object(), "c1"), resp("Big", c.response, "c1")};
    auto out = run(pass_truncate_tool_results(4096), contents, 0);
    ASSERT_TRUE(out) << c.name;
    const auto& m = (*out)[1].parts[0].function_response->response;
    EXPECT_EQ((*out)[1].parts[0].function_response->id, "c1");
    if (!c.cut) {
      EXPECT_EQ(m, c.response) << c.name;
      continue;
    }
    // The defaults given to `value` differ from what is expected, so a missing field fails the
    // comparison instead of throwing.
    EXPECT_EQ(m.value("truncated", false), true) << c.name;
    EXPECT_EQ(m.value("original_bytes", 0u), c.original) << c.name;
    EXPECT_EQ(m.value("head", "").size(), c.head) << c.name;
    EXPECT_EQ(m.value("tail", "").size(), c.tail) << c.name;
  }
}

TEST(DropUnusedSkills, DropsOnlyWholeLoadingsOfUnusedSkills) {
  auto load = [](std::string id, std::string skill, std::string lead = {}) {
    return call("load_skill", {{"name", skill}}, id, lead);
  };
  // The body names no skill, so a loading cannot count as a mention of itself through its own
  // response.
  auto loaded = [](std::string id) { return resp("load_skill", {{"result", "skill body"}}, id); };
  struct Case {
    std::string name;
    Contents contents;
    int keep;
    size_t want_size;
  };
  // The last two fields are keep and the expected size. In the first case 5 contents with keep 1
  // leave indices 0 to 3 open, and dropping the call and its response gives 3. In "response
  // protected", keep 2 puts the boundary at 2, between the call at 1 and the response at 2, so
  // neither goes.
  std::vector<Case> cases = {
      {"unused, each half alone",
       {text("user", "go"), load("s1", "pdf"), loaded("s1"), text("model", "done"), text("user", "next")},
       1,
       3},
      {"mentioned later in another case",
       {text("user", "go"), load("s1", "pdf"), loaded("s1"), text("model", "Using PDF now"), text("user", "ok")},
       1,
       5},
      {"mentioned in the protected tail",
       {text("user", "go"), load("s1", "pdf"), loaded("s1"), text("model", "x"), text("user", "the pdf?")},
       1,
       5},
      // The call shares its content with text: dropping the response alone
      // would leave the call unanswered, so both stay.
      {"call beside text",
       {text("user", "go"), load("s1", "pdf", "let me load"), loaded("s1"), text("user", "n")},
       1,
       4},
      // The response lies in the protected tail: the call stays with it.
      {"response protected", {text("user", "go"), load("s1", "pdf"), loaded("s1"), text("user", "n")}, 2, 4},
      {"nothing below the boundary", {load("s1", "pdf"), loaded("s1")}, 1, 2},
  };
  for (const auto& c : cases) {
    auto out = run(pass_drop_unused_skills, c.contents, c.keep);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->size(), c.want_size) << c.name;
    EXPECT_EQ(unpaired(*out), "") << c.name;
  }
}

TEST(SplitMiddle, KeepsEveryCallWithItsResponse) {
  struct Case {
    std::string name;
    Contents contents;
    int head, recent;
    size_t want_head, want_middle, want_recent;
  };
  auto u = [](std::string t) { return text("user", std::move(t)); };
  auto m = [](std::string t) { return text("model", std::move(t)); };
  // After the contents come head and recent as asked for, then the three expected sizes. In "head
  // call answered in the middle" the head grows from 2 to 3, leaving 9 - 3 - 4 = 2. In "middle
  // closes" the head also grows to 3, which is where the last four of 7 contents begin. In
  // "parallel calls" the call and both answers lie at indices 2 to 5, so neither boundary moves.
  std::vector<Case> cases = {
      {"six contents, nothing between", {u("1"), m("2"), u("3"), m("4"), u("5"), m("6")}, 2, 4, 0, 0, 0},
      {"seven contents", {u("1"), m("2"), u("3"), m("4"), u("5"), m("6"), u("7")}, 2, 4, 2, 1, 4},
      {"negative counts", {u("1"), m("2"), u("3")}, -1, -5, 0, 3, 0},
      // The head's last content calls a tool answered in the middle: the
      // head takes the answer too.
      {"head call answered in the middle",
       {u("1"), call("Read", json::object(), "c1"), resp("Read", json::object(), "c1"), m("4"), u("5"), m("6"), u("7"),
        m("8"), u("9")},
       2,
       4,
       3,
       2,
       4},
      // The first recent content answers a call of the middle: the recent
      // part takes the call too.
      {"recent answers the middle",
       {u("1"), m("2"), u("3"), m("4"), call("Read", json::object(), "c1"), resp("Read", json::object(), "c1"), m("7"),
        u("8"), m("9")},
       2,
       4,
       2,
       2,
       5},
      // Widening both ways leaves nothing between them.
      {"middle closes",
       {u("1"), call("A", json::object(), "a"), resp("A", json::object(), "a"), call("B", json::object(), "b"),
        resp("B", json::object(), "b"), m("6"), u("7")},
       2,
       4,
       0,
       0,
       0},
      // Two calls of one content answered in two later contents.
      {"parallel calls",
       {u("1"), m("2"), calls({{"x", "A", json::object()}, {"y", "B", json::object()}}), resp("A", json::object(), "x"),
        u("5"), resp("B", json::object(), "y"), m("7"), u("8"), m("9"), u("10")},
       2,
       4,
       2,
       4,
       4},
  };
  for (const auto& c : cases) {
    Split s = split_middle(c.contents, c.head, c.recent);
    EXPECT_EQ(s.head.size(), c.want_head) << c.name;
    EXPECT_EQ(s.middle.size(), c.want_middle) << c.name;
    EXPECT_EQ(s.recent.size(), c.want_recent) << c.name;
    if (s.middle.empty()) continue;
    // Each list is checked by itself, so a pair split by a boundary shows up as an unanswered call
    // on one side or an orphan result on the other.
    EXPECT_EQ(unpaired(s.head), "") << c.name;
    EXPECT_EQ(unpaired(s.middle), "") << c.name;
    EXPECT_EQ(unpaired(s.recent), "") << c.name;
  }
}

TEST(SummarizeMiddle, ReplacesTheMiddleByOneSummary) {
  auto u = [](std::string t) { return text("user", std::move(t)); };
  Contents six = {u("1"), u("2"), u("3"), u("4"), u("5"), u("6")};
  // Head 2 and recent 4 use up all six contents, so there is no middle and the list must come back
  // at the same length, without a summary content.
  auto same = run(pass_summarize_middle(2, {}, ""), six, 4);
  EXPECT_EQ(same->size(), 6u);

  Contents seven = {u("1"), u("2"), u("3"), u("4"), u("5"), u("6"), u("7")};
  struct Case {
    std::string name;
    Summariser summariser;
    std::string log;
    std::string want;
  };
  // With no tool calls in the middle, the offline summary has nothing to count and says so in a
  // fixed line. It is the expected text whenever the summariser is absent, fails or returns only
  // white space.
  const std::string offline = std::string(kSummaryHeader) +
                              "Earlier turns (summarised offline):\n- (text-only turns, no tool calls recorded)\n";
  // The state log goes in as given, followed by two newlines. As this log already ends in one,
  // three stand before the summary header. A log of only white space adds nothing, not even the
  // newlines.
  std::vector<Case> cases = {
      {"no model", {}, "", offline},
      {"model reply", [](const std::string&) -> Result<std::string> { return std::string("- did things"); }, "",
       std::string(kSummaryHeader) + "- did things"},
      {"blank reply", [](const std::string&) -> Result<std::string> { return std::string(" \n"); }, "", offline},
      {"failed reply", [](const std::string&) -> Result<std::string> { return Error("down"); }, "", offline},
      {"state log first",
       {},
       "## State log (durable facts)\n- Goal: g\n",
       "## State log (durable facts)\n- Goal: g\n\n\n" + offline},
      {"blank state log", {}, "  \n", offline},
  };
  for (const auto& c : cases) {
    auto out = run(pass_summarize_middle(2, c.summariser, c.log), seven, 4);
    // The middle of seven contents is the single one at index 2, so one content replaces one and
    // the length stays 7. The checks at 1 and 3 make sure that its neighbours were not touched.
    ASSERT_EQ(out->size(), 7u) << c.name;
    EXPECT_EQ((*out)[2].role, "user") << c.name;
    EXPECT_EQ((*out)[2].text(), c.want) << c.name;
    EXPECT_EQ((*out)[1].text(), "2") << c.name;
    EXPECT_EQ((*out)[3].text(), "4") << c.name;
  }
}

TEST(ExtractiveSummary, CountsCallsByName) {
  Contents contents = {call("Read", json::object(), "1"), resp("Read", json::object(), "1"),
                       calls({{"2", "Read", json::object()}, {"3", "Bash", json::object()}})};
  // Only calls are counted: Read has two calls and one response and shows 2. Bash is listed first
  // although Read is called earlier and more often, so the order is neither first use nor falling
  // count.
  EXPECT_EQ(extractive_summary(contents),
            "Earlier turns (summarised offline):\n- Tools invoked: Bash\u00d71, Read\u00d72\n");
}

TEST(RenderTranscript, RolesTextsCallsAndResults) {
  Contents contents = {text("user", "hi"), call("Read", {{"path", "a\"b"}}, "1"),
                       resp("Re\"ad", {{"output", "body"}}, "1")};
  // The tool name and the arguments are escaped as JSON, so a quote inside either cannot end the
  // attribute early. The result body is the text from "output", without JSON quotes around it.
  EXPECT_EQ(render_transcript(contents),
            "\n[user]\nhi\n\n[model]\n<tool_call name=\"Read\" args={\"path\":\"a\\\"b\"}/>\n\n[user]\n"
            "<tool_result name=\"Re\\\"ad\">body</tool_result>\n");
}

// Random conversations of text turns, single and parallel calls, answers
// spread over later contents, skill loadings: no pass, alone or in the
// pipeline order, may leave a call or a result without its other half.
TEST(Passes, NeverPartACallFromItsResponse) {
  // The fixed seed gives the same conversations on each run, so the round, keep and head printed
  // with a failure are enough to find the case again.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const Summariser model = [](const std::string&) -> Result<std::string> { return std::string("summary"); };
  for (int round = 0; round < 300; ++round) {
    Contents contents = {text("user", "start")};
    std::vector<genai::FunctionCall> pending;
    int next_id = 0;
    const int length = 3 + pick(25);
    for (int i = 0; i < length; ++i) {
      int kind = pick(5);
      // A kind of 1 turns into a text turn once more than three calls are pending, which slows
      // their growth; a kind of 2 still adds calls.
      if (kind == 0 || (kind == 1 && pending.size() > 3)) {
        contents.push_back(text(i % 2 ? "model" : "user", "turn " + std::to_string(i)));
      } else if (kind == 1 || kind == 2) {
        std::vector<genai::FunctionCall> cs;
        for (int k = 0, n = 1 + pick(2); k < n; ++k) {
          bool skill = pick(3) == 0;
          // Ids are never reused within a round, as `unpaired` needs.
          std::string id = "c" + std::to_string(next_id++);
          // Only three skill names and two paths are drawn, so identical calls and repeated
          // loadings come up often and the dedupe and skill passes have something to act on.
          cs.push_back({id, skill ? "load_skill" : "Read",
                        skill ? json{{"name", "s" + std::to_string(pick(3))}} : json{{"path", pick(2)}}});
        }
        contents.push_back(calls(cs, pick(4) == 0 ? "thinking" : ""));
        for (auto& c : cs) pending.push_back(c);
      } else if (!pending.empty()) {
        // Answer some of the pending calls, in any order.
        std::vector<genai::FunctionResponse> rs;
        // `n` is fixed before the loop starts, from the number of calls pending at that moment,
        // because the list shrinks with each answer.
        for (int k = 0, n = 1 + pick(static_cast<int>(pending.size())); k < n && !pending.empty(); ++k) {
          size_t at = static_cast<size_t>(pick(static_cast<int>(pending.size())));
          rs.push_back({pending[at].id, pending[at].name, {{"result", std::string(10 + pick(50), 'r')}}});
          pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(at));
        }
        contents.push_back(responses(rs));
      }
    }
    // The calls still open are answered together in one last content, since the passes are only
    // expected to keep pairs whole when the input has them whole.
    if (!pending.empty()) {
      std::vector<genai::FunctionResponse> rs;
      for (auto& c : pending) rs.push_back({c.id, c.name, {{"result", "late"}}});
      contents.push_back(responses(rs));
    }
    ASSERT_EQ(unpaired(contents), "") << "the generator made a broken history";
    const int keep = pick(6), head = pick(4);
    // Built anew in each round because `head` changes. The cap of 16 is low on purpose: results
    // made during the conversation have 10 to 59 bytes, so some are cut and some are not.
    std::vector<std::pair<std::string, Pass>> passes = {
        {"dedupe", pass_dedupe_tool_calls},
        {"truncate", pass_truncate_tool_results(16)},
        {"drop", pass_drop_unused_skills},
        {"summarize", pass_summarize_middle(head, model, "")},
    };
    Contents all = contents;
    for (auto& [name, pass] : passes) {
      // `alone` starts from the untouched conversation, while `all` carries the output of one pass
      // into the next. The second shows pairs broken only when a pass meets what an earlier one
      // left, such as notices or a shortened list.
      auto alone = run(pass, contents, keep);
      ASSERT_TRUE(alone);
      EXPECT_EQ(unpaired(*alone), "") << name << " round " << round << " keep " << keep << " head " << head;
      all = *run(pass, all, keep);
    }
    EXPECT_EQ(unpaired(all), "") << "pipeline round " << round;
  }
}

TEST(SummaryKey, HashesSettingsCountAndTranscript) {
  EXPECT_EQ(xxh64(""), 0xef46db3751d8e999ULL);
  EXPECT_EQ(xxh64("abc"), 0x44bc2cf5ad770999ULL);
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i);
  // At 100 bytes the input is long enough for the hash's 32-byte block loop: three blocks, then 4
  // bytes left over. The two inputs above are too short to reach that loop.
  EXPECT_EQ(xxh64(bytes), 0x6ac1e58032166597ULL);
  Contents middle = {text("user", "hello")};
  // An exact key is pinned so that a change in what is hashed, or in how the transcript is
  // rendered, shows up here. Keys made before such a change would no longer match.
  EXPECT_EQ(summary_key(2, 4, middle), 0xe31f96ca402697e7ULL);
  EXPECT_NE(summary_key(2, 5, middle), summary_key(2, 4, middle));
}

TEST(SummaryCache, KeepsTheSixteenMostRecentlyUsed) {
  SummaryCache cache;
  // Fills the cache to its limit of 16, with 0 the oldest entry. Without the `get` that follows,
  // key 0 and not key 1 would be the one to go.
  for (uint64_t k = 0; k < 16; ++k) cache.put(k, "s" + std::to_string(k));
  ASSERT_EQ(cache.get(0), "s0");  // 0 becomes the most recent
  cache.put(16, "s16");           // 1 goes
  EXPECT_FALSE(cache.get(1));
  EXPECT_EQ(cache.get(0), "s0");
  EXPECT_EQ(cache.get(16), "s16");
  // Storing under a key that is already present replaces its value.
  cache.put(16, "new");
  EXPECT_EQ(cache.get(16), "new");
}

}  // namespace
}  // namespace ruvak::compress
