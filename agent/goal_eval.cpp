// The goal judge: one model call that decides whether a session's completion
// condition holds, on the evidence of the last turn's text.
#include <fmt/core.h>

#include "agent/agent.hpp"
#include "agent/instance.hpp"
#include "agent/manager.hpp"
#include "agent/routing.hpp"
#include "base/strings.hpp"
#include "internal/llm/llm.hpp"

namespace ruvak::agent {

namespace {

constexpr size_t kMaxTranscript = 16000;  // code points

// The two verdict words must stay the ones parse_goal_verdict searches for.
constexpr const char* kJudgeInstruction =
    "You are a strict evaluator of completion conditions for an autonomous coding agent. You receive a "
    "COMPLETION CONDITION and a TRANSCRIPT of the agent's most recent work. Decide whether the condition is now "
    "fully satisfied, judging only from the evidence visible in the transcript. You cannot run commands, read "
    "files or assume anything that is not shown: a condition the transcript does not demonstrate is NOT met. "
    "Answer with exactly one verdict token first, GOAL_MET or GOAL_NOT_MET, then a colon and one short sentence "
    "of justification, and nothing else.";

// The last kMaxTranscript code points, after an omission mark, when longer.
std::string bound_transcript(std::string_view t) {
  size_t n = str::rune_count(t);
  if (n <= kMaxTranscript) return std::string(t);
  // The front is dropped and the newest work kept. With 16,001 code points skip is 1, and i stops
  // just behind the first. Stepping by decoded widths keeps the cut from landing inside a
  // multibyte character.
  size_t skip = n - kMaxTranscript, i = 0;
  while (skip > 0 && i < t.size()) {
    size_t w = 1;
    str::decode_rune(t, i, w);
    i += w;
    skip--;
  }
  return "\xE2\x80\xA6(earlier work omitted)\xE2\x80\xA6\n" + std::string(t.substr(i));
}

}  // namespace

// Finds the verdict word anywhere in the answer, in upper or lower case, and takes the reason from
// what follows it. An answer without one still counts as evaluated, but not met.
GoalVerdict parse_goal_verdict(std::string_view answer) {
  std::string_view a = str::trim_space(answer);
  // ASCII upper case keeps every byte where it was.
  std::string upper(a);
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  // GOAL_NOT_MET is tried first, so an answer holding both words counts as not met, whichever
  // comes first: "GOAL_MET but also GOAL_NOT_MET: one test fails" gives false.
  for (auto [word, met] : {std::pair<std::string_view, bool>{"GOAL_NOT_MET", false}, {"GOAL_MET", true}}) {
    size_t at = upper.find(word);
    if (at != std::string::npos) return GoalVerdict{met, verdict_reason(a, at + word.size()), true};
  }
  std::string line = first_non_empty_line(a);
  return GoalVerdict{false, a.empty() ? "evaluator returned no clear verdict" : line, true};
}

// A default verdict returned from here means that no judgement was made, which differs from a
// judgement of not met.
GoalVerdict Manager::evaluate_goal(const Context& ctx, const std::string& session, std::string_view condition,
                                   std::string_view transcript) {
  std::string_view cond = str::trim_space(condition);
  if (cond.empty()) return {};
  InstancePtr gen = lookup(session);
  if (!gen) gen = current();
  if (!gen) return {};

  // The judge: the configured evaluation model, else the leader's model.
  genai::ModelPtr judge;
  // A blank or unknown reference, or a model that can't be made, leaves judge empty and leads to
  // the leader's model below without an error.
  std::string ref = str::to_lower(str::trim_space(gen->settings.eval_model_ref));
  if (!ref.empty()) {
    auto it = gen->settings.models.find(ref);
    if (it != gen->settings.models.end()) {
      const auto& m = it->second;
      llm::Selection sel;
      sel.provider = m.params.provider;
      sel.model = m.params.model;
      sel.base_url = m.params.base_url;
      sel.api_key = m.params.api_key;
      sel.disable_streaming = m.params.disable_streaming;
      sel.prompt_cache = m.prompt_cache;
      sel.no_key_fallback = !m.params.endpoint_file.empty();
      auto made = llm::make_with_selection(ctx, sel);
      if (made.ok()) judge = *made;
    }
  }
  if (!judge) {
    auto made = benv_.model_for_agent ? benv_.model_for_agent(ctx, gen->leader_cfg)
                                      : make_model_for_agent(ctx, gen->leader_cfg);
    // Success with a null model is refused too, since the pointer is used below.
    if (!made.ok() || !*made) return {};
    judge = *made;
  }

  // Trimming comes first, so blank edges don't use up the limit and a blank transcript gets the
  // note below.
  std::string t = bound_transcript(str::trim_space(transcript));
  std::string user = fmt::format("COMPLETION CONDITION:\n{}\n\nTRANSCRIPT (the agent's most recent work):\n{}", cond,
                                 t.empty() ? "(no transcript text was produced this turn)" : t);
  genai::LLMRequest req;
  genai::Content msg;
  msg.role = "user";
  msg.parts.push_back(genai::Part::from_text(user));
  req.contents.push_back(std::move(msg));
  genai::Content sys;
  sys.parts.push_back(genai::Part::from_text(kJudgeInstruction));
  req.config.system_instruction = std::move(sys);

  std::string text;
  bool failed = false;
  std::optional<genai::UsageMetadata> usage;
  // Text is appended across responses and parts. An error can also arrive inside a response, so
  // failed records it apart from the returned status.
  Status st = judge->generate(ctx, req, false, [&](const genai::LLMResponse& r) {
    if (r.usage_metadata) usage = r.usage_metadata;  // the last one counts the whole call
    if (!r.error_code.empty() || !r.error_message.empty()) {
      failed = true;
      return false;
    }
    if (r.content) {
      for (const auto& p : r.content->parts) text += p.text;
    }
    return true;
  });
  // Text gathered before a failure is dropped, so half an answer can't pass as a verdict.
  GoalVerdict v = !st.ok() || failed ? GoalVerdict{} : parse_goal_verdict(text);
  // Token counts are filled in for failed calls too, if usage was reported.
  if (usage) {
    v.prompt_tokens = usage->prompt_token_count;
    v.output_tokens = usage->candidates_token_count;
    v.cached_tokens = usage->cached_content_token_count;
    for (const auto& d : usage->cache_tokens_details)
      if (d.modality == "cache_creation") v.cache_create_tokens += d.token_count;
  }
  return v;
}

}  // namespace ruvak::agent
