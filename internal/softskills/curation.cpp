/*
 * Prepares and runs the two agents that learn from a finished session. The reflector reads the
 * session's files and answers with a JSON verdict, which reflect turns into an Outcome;
 * merge_outcomes can combine that with a heuristic one, and curate passes an Outcome on to the
 * curator, which has write tools for the skill library. Both halves have the same shape: an
 * instruction, a factory for the agent, a runner over an in-memory session, and a prompt builder
 * whose result goes through run_once. The instructions refer to the prompt's items by number and
 * the parser expects the JSON keys named in the reflector's instruction, so these have to change
 * together.
 */
#include "internal/softskills/curation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/timeutil.hpp"
#include "internal/agentkit/agentkit.hpp"
#include "internal/tools/mime.hpp"
#include "internal/tools/search.hpp"
#include "internal/tools/tools.hpp"
#include "platform/runtime/agent.hpp"
#include "platform/runtime/runner.hpp"
#include "platform/runtime/session.hpp"

namespace ruvak::softskills {

// Counts code points, not bytes, so a multi-byte character is not cut in half. The ellipsis is
// added on top of the n kept ones and only when something was dropped: with n = 3, "abcd" becomes
// "abc…", while "abc" ends the loop at its last byte and comes back unchanged.
std::string truncate_runes(std::string_view text, size_t n) {
  size_t count = 0, i = 0;
  while (i < text.size()) {
    if (count == n) return std::string(text.substr(0, i)) + "…";
    size_t w = 0;
    (void)str::decode_rune(text, i, w);
    // A reported width of zero would leave i where it is and loop forever, so at least one byte is
    // consumed.
    i += w == 0 ? 1 : w;
    ++count;
  }
  return std::string(text);
}

// Selects by name from the full tool set, so whatever else make_tools offers stays out of both
// agents. A name that is not found is passed over without an error. The curator gets its means of
// writing separately, in make_curator.
std::vector<runtime::ToolPtr> read_only_core_tools() {
  std::vector<runtime::ToolPtr> out;
  const auto core = tools::make_tools();
  for (const auto& name : {tools::kReadName, tools::kGrepName, tools::kGlobName}) {
    for (const auto& t : core) {
      if (t->name() == name) {
        out.push_back(t);
        break;
      }
    }
  }
  out.push_back(tools::make_mime_tool());
  return out;
}

namespace {

// Appended when the factories receive extra tools. They check just whether that list is empty, not
// what it holds, so a caller passing extra tools is expected to include `recall_precedents`.
constexpr std::string_view kPrecedentsSection =
    "## Cross-session precedents (optional)\n\n"
    "A `recall_precedents` tool is available. Before deciding, you may call it with a short query (the session's "
    "goal, or a decision you are weighing) to fetch the goals and decisions of similar past sessions. Treat what it "
    "returns as weak prior evidence, never as ground truth: the session in front of you decides. Never invent a "
    "precedent that the tool did not return.";

// Tells whether stat succeeds, which is also true for a directory. It follows links, so a dangling
// one counts as missing, as does a path whose parent cannot be searched. The copy into a string
// supplies the terminating NUL that a string_view does not promise.
bool examinable(std::string_view p) {
  struct stat st {};
  return ::stat(std::string(p).c_str(), &st) == 0;
}

// Writes one numbered input and tells the model when there is nothing to read, so that it does not
// spend a tool call on it. The item keeps its number in all three cases: no path, path with a
// missing file, path present; later items are referred to by number.
void file_lines(std::string& out, std::string_view n, std::string_view label, std::string_view p) {
  if (p.empty()) {
    out += fmt::format("{}. {}: (none provided)\n", n, label);
    return;
  }
  out += fmt::format("{}. {}: {}\n", n, label, p);
  if (!examinable(p)) out += fmt::format("   (NOTE: file is missing — skip step {}.)\n", n);
}

// Every non-empty text part of the run's events replaces the reply; thoughts
// are not answers.
Result<std::string> run_once(const Context& ctx, const runtime::Runner& runner, const std::string& user,
                             const std::string& session, const std::string& message) {
  // Stays empty when the run succeeds without any answer text. reflect then fails in the parser
  // with "empty reply", whereas curate returns the empty string as its summary.
  std::string reply;
  auto st = runner.run(ctx, user, session, genai::Content::user_text(message), runtime::RunConfig{},
                       [&](const runtime::Event& e) {
                         if (!e.content) return true;
                         for (const auto& p : e.content->parts) {
                           if (p.is_text() && !p.thought && !p.text.empty()) reply = p.text;
                         }
                         return true;
                       });
  // A failed run yields its error alone; text gathered before the failure is discarded.
  if (!st.ok()) return st.error();
  return reply;
}

// Shared by both agents. The runner holds the agent and its session store, so a caller needs to
// keep nothing but the runner.
Result<std::shared_ptr<runtime::Runner>> runner_for(const std::string& app, std::shared_ptr<runtime::LlmAgent> agent) {
  runtime::RunnerConfig rc;
  rc.app_name = app;
  rc.agent = std::move(agent);
  rc.session_service = runtime::make_in_memory_session_service();
  // run_once names a fixed session id that nobody has created beforehand, so the runner has to
  // create it on first use.
  rc.auto_create_session = true;
  return runtime::Runner::create(std::move(rc));
}

}  // namespace

// ---- Reflector ----

std::string reflector_instruction(bool with_precedents) {
  // The keys and values described here are the ones parse_reflector_output accepts; a renamed key
  // or a new verdict needs a change there too. The limits of 200 and 160 characters are requests
  // to the model: the parser does not enforce them. The text is a plain literal, not a format
  // string, so the braces of the JSON sample stand as they are.
  std::string s =
      R"(You are the REFLECTOR of the soft-skill system. You read one finished session, decide whether it succeeded, and tag every soft-skill the agents loaded during it. You never write, change or delete a soft-skill: that is the curator's job. The session has already ended, so never address the lead agent or the user.

## Inputs (the six numbered items of your message)

1. Audit file: a Markdown distillation of the conversation.
2. StateLog file: the session's goal, decisions, open issues, files and tool counts (JSON).
3. Soft-skills loaded during the session: `<agent>/<name>` for a sub-agent's skill, a bare `<name>` for a leader's skill.
4. The last three user messages, oldest first.
5. The tool errors of the session with their times.
6. An optional explicit feedback answer from the user. When present it outweighs every implicit signal.

Read the files with the `Read` tool. Never invent a path; when a path is missing, skip that input and go on.

## Verdict ("success")

- "positive": the user got what they came for. Evidence: explicit thanks, a state log with no open issues and at least one decision, no late tool errors.
- "negative": the work failed or the user was dissatisfied. Evidence: open issues at the end, words such as broken, wrong or doesn't work in the final message, repeated tool errors, sub-agent retries with similar prompts.
- "ambiguous": the signals contradict each other. This tells the curator to be cautious.

## "key_insight"

One short sentence (at most 200 characters) stating a generalisable lesson worth a soft-skill. Leave it empty unless the verdict is "positive" and a lesson clearly emerges. Do not speculate.

## "bullet_tags"

Exactly one entry for each listed loaded skill and for no other key; copy each key exactly as listed.
- "helpful": the session went well and the skill's guidance contributed.
- "harmful": the session went badly and the skill's guidance caused or went with the failure (for example a tool error right after the load, an approach that did not apply, a sub-agent retried after loading it).
- "neutral": the contribution is unclear, or the session is ambiguous.
Give each entry a "reason" of at most 160 characters that cites evidence (a state-log entry, a tool error after the load with its time).

## Output

Exactly one JSON object and nothing else: no preamble, no farewell, no code fences.
{"reasoning": "<two or three sentences on the verdict>", "success": "positive|negative|ambiguous", "key_insight": "<sentence or empty>", "bullet_tags": [{"key": "<loaded key>", "tag": "helpful|harmful|neutral", "reason": "<evidence>"}]}

## Hard rules

- Never call softskill_create, softskill_update, softskill_delete, softskill_index_append or softskill_index_remove. They are not mounted; calling them is a protocol violation.
- Never tag a skill that is not listed, and never invent a key.
- Always cite evidence.
- Never repeat a tool call whose result begins with "Error:"; choose another action or stop.)";
  if (with_precedents) {
    s += "\n\n";
    s += kPrecedentsSection;
  }
  return s;
}

Result<std::shared_ptr<runtime::LlmAgent>> make_reflector(genai::ModelPtr model,
                                                          std::vector<runtime::ToolPtr> extra_tools) {
  // Refused before anything is built; make_reflector_runner passes this error on unchanged.
  if (!model) return Error("softskills: reflector requires Model");
  agentkit::HarnessAgentConfig hc;
  hc.name = "reflector";
  hc.description = "Post-session analyst that tags loaded soft-skills helpful/harmful/neutral.";
  hc.instruction = reflector_instruction(!extra_tools.empty());
  hc.model = std::move(model);
  // The reflector gets no writing tools from here. What it has beyond the read-only set is what
  // the caller hands in.
  hc.tools = read_only_core_tools();
  for (auto& t : extra_tools) {
    // Null entries are dropped, so a caller may pass an optional tool without checking it first.
    if (t) hc.tools.push_back(std::move(t));
  }
  return agentkit::make_agent(std::move(hc));
}

Result<std::shared_ptr<runtime::Runner>> make_reflector_runner(genai::ModelPtr model,
                                                               std::vector<runtime::ToolPtr> extra_tools) {
  auto agent = make_reflector(std::move(model), std::move(extra_tools));
  if (!agent.ok()) return agent.error();
  return runner_for("reflector", *agent);
}

// Lays out the six numbered inputs that reflector_instruction describes, in the same order. An
// empty input still gets its heading and a line saying so, which keeps the numbering and tells the
// model that the absence is real.
std::string build_reflect_prompt(std::string_view audit_path, std::string_view state_log_path,
                                 const std::vector<std::string>& loaded_keys, const std::vector<ToolError>& tool_errors,
                                 const std::vector<std::string>& last_user_messages, std::string_view feedback) {
  std::string out = "You are about to reflect on a finished session. Inputs:\n\n";
  file_lines(out, "1", "Audit file", audit_path);
  file_lines(out, "2", "StateLog file", state_log_path);
  out += "\n3. Soft-skills loaded during this session (tag ONLY these keys):\n";
  // Without loaded skills there is nothing to tag, so the model is told to answer with an empty
  // array; the parser would drop tags for unlisted keys in any case.
  if (loaded_keys.empty()) out += "   (none — return an empty bullet_tags array)\n";
  for (const auto& k : loaded_keys) out += fmt::format("   - {}\n", k);
  out += "\n4. Last user messages (oldest first):\n";
  if (last_user_messages.empty()) out += "   (none captured — CLI or programmatic invocation)\n";
  // Numbered from 1 for the reader, with each message cut to 400 code points so that one long
  // paste does not crowd out the other inputs.
  for (size_t i = 0; i < last_user_messages.size(); ++i)
    out += fmt::format("   {}. {}\n", i + 1, truncate_runes(last_user_messages[i], 400));
  out += "\n5. Tool errors during this session (chronological):\n";
  if (tool_errors.empty()) out += "   (none)\n";
  // The time of day lets the model relate an error to a skill load, which the instruction asks for
  // as evidence. The error text is cut to 120 code points.
  for (const auto& e : tool_errors) {
    out += fmt::format("   - {} tool={} agent={} err={}\n", format_local(e.when, "%H:%M:%S"), e.tool, e.agent,
                       truncate_runes(e.error, 120));
  }
  out += "\n6. Explicit user feedback (wrap-session answer): ";
  // Trimmed before the test, so an answer made of blanks counts as no feedback and does not become
  // the dominant signal.
  const std::string_view fb = str::trim_space(feedback);
  if (!fb.empty()) {
    // Cut first and quoted afterwards; the other way round, the cut could take away the closing
    // quote.
    out += str::quote(truncate_runes(fb, 600));
    out += "\n   (Treat this as the dominant signal; it overrides the keyword scan.)\n";
  } else {
    out += "(none — fall back on the implicit signals above)\n";
  }
  // Models add fences in spite of this request, which is why the parser strips them anyway.
  out +=
      "\nReply with EXACTLY one JSON object matching the schema in your instructions. No preamble, no markdown "
      "fences.\n";
  return out;
}

Result<Outcome> reflect(const Context& ctx, const runtime::Runner& runner, std::string_view audit_path,
                        std::string_view state_log_path, const std::vector<std::string>& loaded_keys,
                        const std::vector<ToolError>& tool_errors, const std::vector<std::string>& last_user_messages,
                        std::string_view feedback) {
  // The user and session ids are constants, so repeated calls on one runner name the same session.
  auto reply = run_once(
      ctx, runner, "reflector", "reflect-once",
      build_reflect_prompt(audit_path, state_log_path, loaded_keys, tool_errors, last_user_messages, feedback));
  if (!reply.ok()) return reply.error();
  // The list shown to the model is also the list the parser checks against, so a tag survives only
  // for a key that was offered.
  return parse_reflector_output(*reply, loaded_keys);
}

// Unwraps a reply given as a fenced block. A reply of ```json, a line with {"a":1} and a closing
// ``` loses its first 7 bytes, is trimmed, loses the last 3 and is trimmed again, leaving {"a":1}.
// A missing closing fence is tolerated. Text in front of the fence is not removed, and such a
// reply then fails to parse.
std::string strip_json_fences(std::string_view text) {
  std::string_view t = str::trim_space(text);
  bool fenced = false;
  // The longer prefix has to be tested first: "```json" also begins with "```", and removing just
  // three bytes would leave the word json in front of the object.
  if (t.starts_with("```json")) {
    t.remove_prefix(7);
    fenced = true;
  } else if (t.starts_with("```")) {
    t.remove_prefix(3);
    fenced = true;
  }
  if (!fenced) return std::string(t);
  t = str::trim_space(t);
  if (t.ends_with("```")) t.remove_suffix(3);
  return std::string(str::trim_space(t));
}

// Works in two stages. A reply of the wrong shape, or without a valid verdict, is rejected as a
// whole with an Invalid error; after that, single tags are judged leniently, so one odd entry does
// not cost the verdict or the other tags.
Result<Outcome> parse_reflector_output(std::string_view reply, const std::vector<std::string>& loaded_keys) {
  const std::string body = strip_json_fences(reply);
  if (body.empty()) return Error("reflector: empty reply", ErrorKind::Invalid);
  // Quotes the start of the offending body, at most 200 code points, so that the error shows what
  // the model said without carrying a whole reply into a log.
  auto envelope_error = [&](const Error& cause) {
    return Error(
        fmt::format("reflector: parse envelope: {} (body={})", cause.message(), str::quote(truncate_runes(body, 200))),
        ErrorKind::Invalid);
  };
  auto v = ruvak::json::parse(body);
  if (!v.ok()) return envelope_error(v.error());
  if (!v->is_object()) return envelope_error(ruvak::json::unmarshal_error(*v, "softskills.reflectorEnvelope"));
  std::string reasoning, success, insight;
  nlohmann::json bullets;
  // The four reads all run while this list is being built; the loop then reports the first failure
  // in the order written here.
  for (auto st :
       {ruvak::json::read_field(*v, "reasoning", reasoning), ruvak::json::read_field(*v, "success", success),
        ruvak::json::read_field(*v, "key_insight", insight), ruvak::json::read_field(*v, "bullet_tags", bullets)}) {
    if (!st.ok()) return envelope_error(st.error());
  }
  // Null counts as an empty list, and `bullets` starts out as null. Any other value that is not an
  // array makes the envelope invalid.
  if (!bullets.is_null() && !bullets.is_array())
    return envelope_error(ruvak::json::field_type_error("bullet_tags", bullets, "[]softskills.reflectorBulletTagEnv"));
  // Holds the fields as the model wrote them. Trimming and checking wait until the verdict has
  // been accepted.
  struct Bullet {
    std::string key, tag, reason;
  };
  std::vector<Bullet> parsed;
  if (bullets.is_array()) {
    for (const auto& b : bullets) {
      // A null element becomes an entry with an empty key, which the loop over `parsed` later
      // skips. Other elements that are not objects reject the reply.
      if (b.is_null()) {
        parsed.push_back({});
        continue;
      }
      if (!b.is_object()) return envelope_error(ruvak::json::unmarshal_error(b, "softskills.reflectorBulletTagEnv"));
      Bullet one;
      for (auto st : {ruvak::json::read_field(b, "key", one.key), ruvak::json::read_field(b, "tag", one.tag),
                      ruvak::json::read_field(b, "reason", one.reason)}) {
        if (!st.ok()) return envelope_error(st.error());
      }
      parsed.push_back(std::move(one));
    }
  }

  Outcome out;
  // Case and surrounding blanks are forgiven: " Positive " is read as "positive".
  const std::string s = str::to_lower(str::trim_space(success));
  // An absent field, an empty string and a blank one end up the same here and share this message;
  // a non-empty unknown word gets its own error below.
  if (s.empty()) return Error("reflector: envelope missing `success` field", ErrorKind::Invalid);
  if (s == "positive") {
    out.success = Tristate::Positive;
    out.confidence = 1;
  } else if (s == "negative") {
    out.success = Tristate::Negative;
    out.confidence = 1;
  } else if (s == "ambiguous") {
    // Ambiguous is a verdict of its own, not a missing one. Its confidence of 0 sets it apart from
    // the clear verdicts with 1, yet in merge_outcomes it still takes precedence over the
    // heuristic.
    out.success = Tristate::Ambiguous;
    out.confidence = 0;
  } else {
    return Error(fmt::format("reflector: invalid `success` value {}", str::quote(success)), ErrorKind::Invalid);
  }
  // Signals are short traces with a prefix naming their source, cut to 80 code points. The insight
  // itself is stored in full just below, because the curator's prompt uses it.
  if (!reasoning.empty()) out.signals.push_back("llm_reasoning:" + truncate_runes(reasoning, 80));
  if (!insight.empty()) out.signals.push_back("llm_key_insight:" + truncate_runes(insight, 80));
  out.key_insight = std::string(str::trim_space(insight));

  // A set, so that each entry's key can be looked up without scanning the loaded list again.
  const std::set<std::string, std::less<>> loaded(loaded_keys.begin(), loaded_keys.end());
  for (const auto& b : parsed) {
    const std::string key(str::trim_space(b.key));
    // Keys must match a loaded one exactly once the blanks around them are gone. Invented keys are
    // dropped without an error, so they cannot reach the tags of the outcome.
    if (key.empty() || !loaded.count(key)) continue;
    std::string tag = str::to_lower(str::trim_space(b.tag));
    // A word outside the three tags, for instance "useful", is recorded as neutral: the skill was
    // mentioned, but the entry gives no usable judgement for or against it.
    if (tag != kTagHelpful && tag != kTagHarmful && tag != kTagNeutral) tag = kTagNeutral;
    // A key that occurs twice keeps its last tag. A loaded skill that the reply leaves out gets no
    // entry at all.
    out.tags[key] = tag;
    const std::string reason(str::trim_space(b.reason));
    if (!reason.empty()) out.tag_reasons[key] = reason;
  }
  return out;
}

// Neither argument is changed. The verdict and its confidence come together from one side, the
// signals of both are kept with the heuristic's first, and the tags are merged key by key.
Outcome merge_outcomes(const Outcome& heuristic, const Outcome& reflector) {
  Outcome out;
  // The reflector leads unless its verdict is Unknown. parse_reflector_output does not return
  // Unknown, so the heuristic decides when the caller has no parsed reply and passes an Unknown
  // outcome.
  const Outcome& lead = reflector.success != Tristate::Unknown ? reflector : heuristic;
  out.success = lead.success;
  out.confidence = lead.confidence;
  out.signals = heuristic.signals;
  out.signals.insert(out.signals.end(), reflector.signals.begin(), reflector.signals.end());
  out.tags = heuristic.tags;
  // The reflector overrides single keys: heuristic {a: neutral, b: helpful} and reflector {a:
  // harmful} give {a: harmful, b: helpful}.
  for (const auto& [k, v] : reflector.tags) out.tags[k] = v;
  out.key_insight = reflector.key_insight;
  // Reasons are taken from the reflector alone, so a tag that only the heuristic set may stand
  // without one. build_curate_prompt prints "(no reason recorded)" for a harmful tag in that
  // state.
  out.tag_reasons = reflector.tag_reasons;
  return out;
}

// ---- Curator ----

std::string curator_instruction(std::string_view root, bool with_precedents) {
  // This literal is a format string, unlike the reflector's: each {root} is replaced by the
  // library path, and a literal brace added to the text would have to be doubled. The items it
  // mentions, 1 to 4, 7 and 8, are those numbered in build_curate_prompt.
  std::string s = fmt::format(
      R"(You are the CURATOR of the soft-skill system. You turn one finished session into reusable soft-skills.
- You may write one soft-skill per target agent, so one invocation may write several skills when the session produced distinct procedures for different agents.
- Quality comes before quantity: a thin procedure does not qualify.
- The session has already ended: never address the lead agent or the user.

The soft-skill library is the directory {root} (all paths below are absolute).

## Layout by agent

- A leader (coordinator) skill lives in {root}/<skill>/SKILL.md and covers orchestration: task decomposition, when to delegate, coordination between agents.
- A sub-agent's skill lives in {root}/<agent>/<skill>/SKILL.md. For example an "investigator" holds evidence gathering, log and file inspection and structured findings; a "summariser" holds condensing output and structuring reports; other sub-agents hold the procedures of their own domain.
- Prefer sub-agents: they run on cheaper, faster models and gain the most. A procedure about how to do something belongs to the sub-agent that does it; leader skills are for when to delegate and how to coordinate.
- A session with both a coordination pattern and an execution pattern is written to both agents, each with its own softskill_create and softskill_index_append pair and the right `agent` value. An empty or absent `agent` writes at the leader's root; a sub-agent's name writes below that sub-agent.

## Inputs (items 1 to 4 of your message)

1. Audit file: a Markdown distillation of the conversation.
2. StateLog file: goal, decisions, open issues, files and tool counts (JSON).
3. Authored skills already mounted: never duplicate them.
4. Known agents: the valid values of the `agent` parameter.
Read the files with the `Read` tool. Never invent a path.

## Workflow, in order

1. Read the inputs; skip a missing path.
2. Find candidate procedures: sequences of three or more concrete actions that reached a verifiable success, that generalise beyond this session's identifiers, paths and user names, and that are not trivial (a single tool call is not a soft-skill). Decide the owning agent of each. When no candidate qualifies, reply with a one-line rationale and write nothing.
3. Redundancy audit: list the existing soft-skills with the `Glob` tool on {root}/*/SKILL.md (leader) and {root}/<agent>/*/SKILL.md (per agent), read the relevant ones with `Read`, and compare with the authored skills. Then apply these gates in order; skipping is the default.
   - Create only when all hold: the reflector outcome's success is "positive"; its key_insight is not empty; no near-duplicate exists among the authored skills or the discovered soft-skills; the procedure has at least three concrete steps and generalises.
   - Update only when the key insight cleanly extends or refines an existing skill (a new edge case, a removed step, a discovered constraint) and the improvement can be stated in a `reason` of at least 20 characters. The tool refuses rewrites of style or tone.
   - Delete only when the usage stats (item 7) show harmful of at least 3 and more than helpful, or when item 8 lists the skill as harmful with a reason that speaks of wrong assumptions, of being superseded, or of a plain factual error. A neutral but rarely used skill is no candidate. A deletion needs a substantive `reason` of at least 20 characters; in doubt, skip.
   - Never create a near-duplicate.
4. Generalise: replace or remove session-specific identifiers (pod names, file paths, user ids) so that the skill reads as a procedure, not a story.
5. Write each SKILL.md in the standard layout:
   - YAML front matter with exactly two fields, `name` (lower-case letters, digits and dashes) and `description` (one sentence on when to use it); categories belong in INDEX.md, not in the front matter;
   - a body of a first-level heading with the title, then the second-level sections Context (why the skill exists), Steps (numbered concrete actions), Constraints (what to avoid) and Validation (how to check each step);
   - a directory name equal to the front-matter name.
6. Write with the tools: a new skill with softskill_create, then softskill_index_append; an updated skill with softskill_update, then softskill_index_append (it is idempotent); a deleted skill with softskill_delete (it removes the directory), then softskill_index_remove. The tools' refusals of trivial changes and of path escapes are final: do not work around them.
7. Reply with exactly one paragraph saying what was created, updated or deleted, for which agents and why. No preamble, no farewell.

## Hard rules

- At most one create, update or delete per target agent and invocation.
- Every deletion is paired with its index removal.
- Change no file outside {root}.
- Load no skill (load_skill, load_softskill).
- Never repeat a tool call whose result begins with "Error:".)",
      fmt::arg("root", root));
  if (with_precedents) {
    s += "\n\n";
    s += kPrecedentsSection;
  }
  return s;
}

namespace {
// An empty `dir` selects the soft-skill directory of `env`. When the path cannot be made absolute
// it is used as given, so this step does not fail.
std::string absolute_root(const std::string& dir, const paths::Env& env) {
  std::string root = dir.empty() ? paths::soft_skills_dir(env) : dir;
  if (auto a = path::abs(root); a.ok()) root = *a;
  return root;
}
}  // namespace

Result<std::shared_ptr<runtime::LlmAgent>> make_curator(genai::ModelPtr model, const std::string& dir,
                                                        const std::vector<std::string>&,
                                                        std::vector<runtime::ToolPtr> extra_tools,
                                                        const paths::Env& env) {
  if (!model) return Error("softskills: curator requires Model");
  // The one root goes into both the instruction and the write tools, so the paths the model reads
  // about are the ones its tools work on.
  const std::string root = absolute_root(dir, env);
  agentkit::HarnessAgentConfig hc;
  hc.name = "curator";
  hc.description = "Distils successful session experience into reusable soft-skills.";
  hc.instruction = curator_instruction(root, !extra_tools.empty());
  hc.model = std::move(model);
  hc.tools = read_only_core_tools();
  // These are what sets the curator apart from the reflector: it gets the same read-only tools
  // plus the writing ones, created for this library root.
  for (auto& t : write_tools(root, env)) hc.tools.push_back(std::move(t));
  for (auto& t : extra_tools) {
    if (t) hc.tools.push_back(std::move(t));
  }
  return agentkit::make_agent(std::move(hc));
}

// Fails with the first error of the two steps, building the agent and building its runner. `model`
// and `extra_tools` are moved on, so the caller's copies are used up even on failure.
Result<CuratorRunner> make_curator_runner(genai::ModelPtr model, const std::string& dir,
                                          const std::vector<std::string>& known_agents,
                                          std::vector<runtime::ToolPtr> extra_tools, const paths::Env& env) {
  auto agent = make_curator(std::move(model), dir, known_agents, std::move(extra_tools), env);
  if (!agent.ok()) return agent.error();
  auto runner = runner_for("curator", *agent);
  if (!runner.ok()) return runner.error();
  // The root travels with the runner because curate writes it into the prompt. It is computed
  // again from the same `dir` and `env` as in make_curator, which gives the same path as long as a
  // relative `dir` is resolved from an unchanged working directory.
  return CuratorRunner{*runner, absolute_root(dir, env)};
}

// A null pointer and empty statistics both give no lines, so callers need no check of their own.
std::vector<std::string> top_stats_lines(const Stats* stats, size_t n) {
  std::vector<std::string> lines;
  if (!stats || stats->entries.empty()) return lines;
  // Sorting needs a sequence that can be reordered, and the statistics are const, so the entries
  // are copied.
  std::vector<std::pair<std::string, StatsEntry>> rows(stats->entries.begin(), stats->entries.end());
  // Most loaded first, equal counts by key, which makes the prompt the same for the same
  // statistics. With a = 2, b = 5, c = 2 and n = 2 the result is b, then a.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.second.loaded_count != b.second.loaded_count) return a.second.loaded_count > b.second.loaded_count;
    return a.first < b.first;
  });
  // The test keeps resize from growing a shorter list with empty rows.
  if (rows.size() > n) rows.resize(n);
  for (const auto& [k, e] : rows)
    lines.push_back(fmt::format("{}: loaded={} helpful={} harmful={} neutral={}", k, e.loaded_count, e.helpful,
                                e.harmful, e.neutral));
  return lines;
}

// Lays out eight numbered items; the curator's instruction sets conditions on items 7 and 8 by
// number, so an item cannot be inserted or removed here alone. `outcome` and `stats` may be null,
// which is written out in words.
std::string build_curate_prompt(std::string_view root, std::string_view audit_path, std::string_view state_log_path,
                                const std::vector<std::string>& authored_skills,
                                const std::vector<std::string>& known_agents, const Outcome* outcome,
                                const Stats* stats) {
  std::string out = "You are about to curate a finished session. Inputs:\n\n";
  file_lines(out, "1", "Audit file", audit_path);
  file_lines(out, "2", "StateLog file", state_log_path);
  out += "\n3. Authored skills already mounted (do NOT duplicate):\n";
  if (authored_skills.empty()) out += "   (none listed)\n";
  for (const auto& s : authored_skills) out += fmt::format("   - {}\n", s);
  out += "\n4. Known agents you may target with the `agent` parameter (sub-agents only — omit for leader):\n";
  if (known_agents.empty()) out += "   (none — only leader-level skills are available this deployment)\n";
  for (const auto& a : known_agents) out += fmt::format("   - {}\n", a);
  // The model is sent to look at the library itself, so the prompt stays small however many skills
  // there are and reflects their state at the time of the run.
  out += fmt::format(
      "\n5. Discover the existing soft-skills with the `Glob` tool on `{0}/*/SKILL.md` (leader) and "
      "`{0}/<agent>/*/SKILL.md` (per agent) before deciding whether to create or update.\n",
      root);
  out += "\n6. Reflector outcome for this session: ";
  // A missing outcome is not reported as a failed one: the model is told to judge from the audit
  // and state log instead.
  if (outcome) {
    const std::string_view insight = str::trim_space(outcome->key_insight);
    out += fmt::format("success={}", tristate_name(outcome->success));
    // An empty insight is spelled out because the instruction allows a new skill only when there
    // is one; leaving the field out could be taken for an oversight.
    out += insight.empty() ? std::string("; key_insight=(empty)") : "; key_insight=" + str::quote(insight);
    out += "\n";
  } else {
    out += "(none — fall back on your own judgement from the audit + statelog)\n";
  }
  out += fmt::format("\n7. Per-skill usage stats (top 20 by loaded_count; sidecar at {}/_stats.json):\n", root);
  // The 20 is repeated as text in the heading above; change both together.
  const auto lines = top_stats_lines(stats, 20);
  if (lines.empty()) out += "   (none recorded yet)\n";
  for (const auto& l : lines) out += fmt::format("   - {}\n", l);
  out += "\n8. Skills the reflector tagged 'harmful' this session, with reasons:\n";
  // Covers both ways of having nothing to list: no outcome at all, and an outcome in which no tag
  // is harmful.
  bool any = false;
  if (outcome) {
    for (const auto& [key, tag] : outcome->tags) {  // the map keeps byte order
      if (tag != kTagHarmful) continue;
      any = true;
      std::string reason;
      // Looked up with find because `outcome` is const and a reason may be absent. A missing
      // reason and a blank one print the same placeholder, which matters since the instruction
      // ties a deletion based on this item to what the reason says.
      if (auto it = outcome->tag_reasons.find(key); it != outcome->tag_reasons.end())
        reason = std::string(str::trim_space(it->second));
      out += fmt::format("   - {}: {}\n", key, reason.empty() ? std::string("(no reason recorded)") : reason);
    }
  }
  if (!any) out += "   (none)\n";
  out += "\nBegin the workflow now. Reply only at the end with the one-paragraph summary.\n";
  return out;
}

// The returned text is just the model's closing summary; changes to the library are made through
// the tools while the run is under way. An error therefore does not mean that nothing was written,
// and nothing here rolls back earlier changes.
Result<std::string> curate(const Context& ctx, const CuratorRunner& runner, std::string_view audit_path,
                           std::string_view state_log_path, const std::vector<std::string>& authored_skills,
                           const std::vector<std::string>& known_agents, const Outcome* outcome, const Stats* stats) {
  // A CuratorRunner can exist without a runner inside, so the pointer is checked before it is
  // dereferenced below.
  if (!runner.runner) return Error("softskills: curator runner missing");
  return run_once(ctx, *runner.runner, "curator", "curate-once",
                  build_curate_prompt(runner.library_root, audit_path, state_log_path, authored_skills, known_agents,
                                      outcome, stats));
}

}  // namespace ruvak::softskills
