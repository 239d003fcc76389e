/*
 * Calls the before-model callbacks of the two context plugins directly on hand-built requests,
 * with no runner or model. run_before() supplies an invocation in session "s", and system_parts()
 * flattens the system instruction so that the order of its parts can be compared. The collection
 * test also installs a resolver that outlives a single call, so its steps must stay in order and
 * end by clearing it.
 */
#include "agent/agentmd_plugin.hpp"

#include <gtest/gtest.h>

#include "agent/collection_plugin.hpp"
#include "agent/settings_fixture_test.hpp"
#include "internal/tools/cwd.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/session.hpp"

namespace ruvak::agent {
namespace {

using testing::ConfigTree;

// A missing instruction and one without parts both give an empty list, so a test that must tell
// them apart looks at system_instruction itself.
std::vector<std::string> system_parts(const genai::LLMRequest& req) {
  std::vector<std::string> out;
  if (req.config.system_instruction)
    for (const auto& p : req.config.system_instruction->parts) out.push_back(p.text);
  return out;
}

// The invocation and session exist only during the call. What a test can check afterwards is the
// returned replacement and the changes made to `req`.
runtime::Replacement<genai::LLMResponse> run_before(const runtime::PluginPtr& p, Context ctx, genai::LLMRequest& req) {
  runtime::InvocationContext inv;
  inv.ctx = std::move(ctx);
  inv.session = std::make_shared<runtime::Session>("app", "u", "s", nlohmann::json::object());
  runtime::CallbackContext cc(inv);
  return p->before_model(cc, req);
}

TEST(AgentMDPlugin, ProjectMemoryGoesFirstInTheSystemInstruction) {
  ConfigTree t;
  auto plugin = agentmd_plugin("agentmd", t.env());
  EXPECT_EQ(plugin->name, "agentmd");

  // No AGENT.md anywhere: the request is unchanged.
  genai::LLMRequest none;
  // The context names no directory here, so the plugin falls back to env.cwd, or to the process's
  // directory when that is empty.
  ASSERT_TRUE(run_before(plugin, Context::background(), none).ok());
  EXPECT_FALSE(none.config.system_instruction);

  // The session's working directory decides which files are read.
  t.write("proj/AGENT.md", "Use four spaces.\n");
  t.mkdir("proj/.git");
  Context ctx = tools::with_cwd(Context::background(), t.root + "/proj");
  genai::LLMRequest req;
  req.config.system_instruction = genai::Content{"", {genai::Part::from_text("own instruction")}};
  auto r = run_before(plugin, ctx, req);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value()) << "never answers in the model's place";
  auto parts = system_parts(req);
  // The memory is inserted at the front, which moves the request's own instruction from index 0 to
  // index 1.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1], "own instruction");
  EXPECT_NE(parts[0].find("Use four spaces."), std::string::npos) << parts[0];
  EXPECT_EQ(parts[0].rfind("<project-context", 0), 0u) << parts[0];
  EXPECT_EQ(parts[0].substr(parts[0].size() - 2), "\n\n");

  // A request without a system instruction gets one holding the context alone.
  genai::LLMRequest bare;
  ASSERT_TRUE(run_before(plugin, ctx, bare).ok());
  EXPECT_EQ(system_parts(bare), std::vector<std::string>{parts[0]});
}

TEST(CollectionPlugin, NeedsAResolverAndAContextSource) {
  // Only "alpha" has a context; any other name, including the empty one, gives an empty string.
  auto source = [](const std::string& name) {
    return name == "alpha" ? "<collection-context>alpha</collection-context>" : "";
  };
  // These two checks must come before the resolver is installed below.
  EXPECT_EQ(resolve_collection("s"), "");
  EXPECT_EQ(collection_ctx_block("s", false, source), "") << "no resolver installed";

  // Session "s" leads to a collection with context, and every other session to "beta", which has
  // none.
  set_collection_resolver([](const std::string& session) { return session == "s" ? "alpha" : "beta"; });
  EXPECT_EQ(collection_ctx_block("s", false, source), "<collection-context>alpha</collection-context>");
  EXPECT_EQ(collection_ctx_block("s", true, source),
            std::string(kCollectionRoutingPreface) + "<collection-context>alpha</collection-context>");
  EXPECT_EQ(collection_ctx_block("other", false, source), "") << "a collection without context";
  EXPECT_EQ(collection_ctx_block("s", false, nullptr), "");

  // Both context plugins put their part first: the collection context ends
  // up in front of the project memory.
  auto plugin = collection_ctx_plugin("collection_ctx", false, source);
  genai::LLMRequest req;
  req.config.system_instruction =
      genai::Content{"", {genai::Part::from_text("<project-context/>\n\n"), genai::Part::from_text("own")}};
  ASSERT_TRUE(run_before(plugin, Context::background(), req).ok());
  EXPECT_EQ(system_parts(req), (std::vector<std::string>{"<collection-context>alpha</collection-context>\n\n",
                                                         "<project-context/>\n\n", "own"}));
  // The resolver is shared state, so leaving it set would change what later tests in the same
  // process see.
  set_collection_resolver(nullptr);
  EXPECT_EQ(resolve_collection("s"), "");
}

}  // namespace
}  // namespace ruvak::agent
