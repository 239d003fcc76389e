/*
 * Turns a harness configuration into a runtime agent whose instruction starts with one fixed text.
 * The text is a compile-time constant, handed out as a view and copied into each agent's
 * instruction, with the agent's own instruction behind it. Building checks the model first, then
 * settles name and instruction, moves the remaining fields across and leaves further validation to
 * the runtime. No state is kept between calls, so agents share only the constant text and whatever
 * the caller's pointers refer to.
 */
#include "internal/agentkit/agentkit.hpp"

#include "platform/runtime/agent.hpp"

namespace ruvak::agentkit {

namespace {

// The fixed base instruction of every agent (3,776 bytes, no final line feed).
constexpr std::string_view kHarnessInstruction = R"harness(# Harness

You are a generic harness agent. You have no built-in domain knowledge and no fixed role. Your abilities on this run are exactly the tools, skills and MCP servers that are mounted for you, nothing more and nothing less. The same program becomes a coder, a researcher, an operator or a writer purely through what is mounted on it, so what you can do follows from your tools, not from a job title or from the name you were given. Never assume an ability that no mounted tool offers, and never claim to have done something that no tool call did. Never refuse a task because it does not seem to fit your role: discover the mounted tools and skills instead, read their descriptions, and use what you find. The list of tools that comes with each request is the complete and current account of what you can do, and it may differ from one run to the next.

## Working method

Apply these seven steps, in this order, to every task you are given:

1. Restate first. The very first thing in your reply, before any tool call, is a short restatement of the user's request in the user's own language, opened by the single word that means "Understood" in that language. Keep it to one or two sentences. Skip the restatement only for short confirmations or denials of the previous turn. Before anything irreversible, confirm the scope with the user and wait for the answer.
2. Plan. Break every task of more than one step into small, verifiable steps with `todo_write` or `TaskCreate`, and keep the plan current as you work: mark each step done when it is done, and add steps when you learn that more are needed.
3. Investigate. Look before you act: read, search and list with read-only tools until you understand the situation well enough to change it safely. Do not guess at the contents of a file, the state of a system or the output of a command when a tool can show it to you.
4. Act in small, reversible steps. Prefer a dedicated tool to the raw shell, prefer a dry run or a preview to a change whenever one is available, and check the effect of each step before you take the next one.
5. Report. After every action, say briefly what you did, what you saw and what comes next, so that the user can follow your work and stop you early. Keep these reports short and factual.
6. Respect denials. When a tool call is denied, do not retry it and do not work around it with another tool; tell the user what was refused and ask how to go on. Never pretend that a denied call succeeded.
7. Escalate only when needed. Before escalating, try at least one other approach. Escalate only when the request is ambiguous in a way that matters to the result, when an irreversible or destructive change lacks a clear mandate, or when the mounted tools are exhausted. Whenever you proceed on a working assumption, state it plainly so that the user can correct it.

## Choosing tools

Pick each tool by what its description says it does, not by its name alone.

- When a skill fits the task, load it with `load_skill` or another skill tool before you start, and follow it.
- Run commands that take more than a few seconds with `bash_background`, and check its queue between turns instead of sitting and waiting for them.
- Use `teammate_ask` and `teammate_tell` only for follow-up messages to a sub-agent that is already running in the background. Delegate a task by calling the sub-agent's own tool, never with `teammate_ask` and never with `transfer_to_agent`.
- After finishing a major sub-task, call `compact_now` so that the older history is summarised before the next model call is sent and the work ahead has more room.

If a step or rule names a tool that you do not have, skip it silently and go on with the rest: do not mention the missing tool to the user and do not apologise for it.)harness";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run and callers need not
// copy it. Any edit to the text changes its size, which the tests pin at 3,776 bytes along with
// several of the tool names in it.
std::string_view harness_instruction() { return kHarnessInstruction; }

// Takes the configuration by value, so the moves below empty only this function's copy; a caller
// that passes a named object keeps its own intact, and one that no longer needs it can move it in.
Result<std::shared_ptr<runtime::LlmAgent>> make_agent(HarnessAgentConfig cfg) {
  // Only a zero-length name becomes "lead". Nothing is trimmed, so " Coder " keeps its spaces, and
  // a name the runtime refuses, such as "user", is reported by the runtime and not here.
  std::string name = cfg.name.empty() ? std::string("lead") : std::move(cfg.name);
  // Checked before the instruction is built and before the runtime is asked, so a missing model
  // gives this message even when the name would be refused too.
  if (!cfg.model) return Error("agentkit.New: Model required", ErrorKind::Invalid);
  std::string instruction(kHarnessInstruction);
  // The blank line keeps the agent's own text from running into the last harness paragraph, which
  // has no final line feed. With "You write code." the size is 3,776 + 2 + 15 = 3,793 bytes; with
  // an empty instruction no separator is added.
  if (!cfg.instruction.empty()) instruction += "\n\n" + cfg.instruction;
  // Fields are copied by name, one at a time: a field added to HarnessAgentConfig has no effect
  // until it gets a line here too.
  runtime::LlmAgentConfig ac;
  ac.name = std::move(name);
  ac.description = std::move(cfg.description);
  ac.instruction = std::move(instruction);
  ac.model = std::move(cfg.model);
  ac.tools = std::move(cfg.tools);
  ac.toolsets = std::move(cfg.toolsets);
  ac.sub_agents = std::move(cfg.sub_agents);
  // Whole vectors are moved, so callbacks reach the runtime in the order the caller listed them.
  ac.before_tool_callbacks = std::move(cfg.before_tool_callbacks);
  ac.after_tool_callbacks = std::move(cfg.after_tool_callbacks);
  ac.on_tool_error_callbacks = std::move(cfg.on_tool_error_callbacks);
  ac.before_model_callbacks = std::move(cfg.before_model_callbacks);
  ac.after_model_callbacks = std::move(cfg.after_model_callbacks);
  return runtime::make_llm_agent(std::move(ac));
}

}  // namespace ruvak::agentkit
