/*
 * Covers the readers with short literal texts and the writer with a temporary directory. The
 * success cases check single fields of the returned record, while most failures sit in tables that
 * compare the start of the message. Those prefixes name the stage that failed and leave the
 * wording of the YAML or JSON library open. The writer's test compares whole file contents, so it
 * also pins key order and indentation.
 */
#include "internal/claudeformat/claudeformat.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/fs.hpp"

namespace ruvak::claudeformat {
namespace {

TEST(ParseMarkdown, FieldsAndForms) {
  // One text for many forms: blanks before the opening marker, a comma list with an empty piece, a
  // quoted model with a trailing blank, a single text for skills and a list for mcpServers.
  auto d = parse_markdown(
      "\n  ---\nname: rev\ndescription: Reviews code\ntools: Read, ,Grep,  Bash\nmodel: \"Sonnet \"\nskills: solo\n"
      "mcpServers: [a, b]\n---\n\nDo the review.\n  keep  \n\n");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->name, "rev");
  EXPECT_EQ(d->description, "Reviews code");
  EXPECT_EQ(d->tools, (std::vector<std::string>{"Read", "Grep", "Bash"}));
  EXPECT_EQ(d->model, "claude-sonnet-4-6");
  EXPECT_EQ(d->skills, std::vector<std::string>{"solo"});
  EXPECT_EQ(d->mcp_servers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d->instruction, "Do the review.\n  keep") << "the text is trimmed before it is split";

  // The same fields the other way round: tools as a list, and skills as a quoted blank text, which
  // counts as no skill.
  auto seq = parse_markdown("---\nname: x\ntools: [Read, Grep]\nskills: '  '\nmodel: inherit\n---\n");
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(seq->tools, (std::vector<std::string>{"Read", "Grep"}));
  EXPECT_TRUE(seq->skills.empty());
  EXPECT_EQ(seq->model, "");
  EXPECT_EQ(seq->instruction, "");

  // There is no closing marker and the text does not end in "---" either, so the fallback finds
  // nothing and all of it is front matter.
  auto unclosed = parse_markdown("---\nname: open\ndescription: never closed\n");
  ASSERT_TRUE(unclosed.ok()) << unclosed.error().message();
  EXPECT_EQ(unclosed->description, "never closed");
  EXPECT_EQ(unclosed->instruction, "");

  // The third row is valid YAML of the wrong kind, the fourth is broken YAML; both must carry the
  // same stage prefix.
  struct Bad {
    std::string in, want;
  } bad[] = {
      {"name: x\n", "not a Claude Code markdown agent: missing frontmatter delimiter"},
      {"---\ndescription: no name\n---\nbody", "frontmatter missing required 'name' field"},
      {"---\nname: x\ntools: {a: b}\n---\n", "parse frontmatter: "},
      {"---\nname: [x\n---\n", "parse frontmatter: "},
  };
  for (const auto& b : bad) {
    auto r = parse_markdown(b.in);
    ASSERT_FALSE(r.ok()) << b.in;
    EXPECT_TRUE(r.error().message().starts_with(b.want)) << r.error().message();
  }
}

TEST(NormalizeModel, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {{"opus", "claude-opus-4-7"},
               {" Sonnet ", "claude-sonnet-4-6"},
               {"HAIKU", "claude-haiku-4-5-20251001"},
               {"inherit", ""},
               {"", ""},
               {" My-Model ", " My-Model "}};
  // The last row shows that an unknown name keeps its case and blanks, although matching ignores
  // both.
  for (const auto& c : cases) EXPECT_EQ(normalize_model(c.in), c.want) << c.in;
  EXPECT_EQ(split_comma_list(" a, ,b,,c "), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ParseJson, OneOrManyAgents) {
  // tools and skills are both plain texts here, but tools is split at commas while skills stays
  // one element.
  auto one = parse(R"({"name":"solo","prompt":"P","tools":"Read, Grep","model":"opus","skills":"s"})");
  ASSERT_TRUE(one.ok()) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].instruction, "P");
  EXPECT_EQ((*one)[0].tools, (std::vector<std::string>{"Read", "Grep"}));
  EXPECT_EQ((*one)[0].model, "claude-opus-4-7");
  EXPECT_EQ((*one)[0].skills, std::vector<std::string>{"s"});

  // alpha has no name of its own and takes its key; beta's own name replaces the key. The checks
  // by position work because alpha comes before beta both in the text and in sorted order.
  auto many = parse(R"({"alpha":{"prompt":"A"},"beta":{"name":"b-own","tools":["Bash"]}})");
  ASSERT_TRUE(many.ok()) << many.error().message();
  ASSERT_EQ(many->size(), 2u);
  EXPECT_EQ((*many)[0].name, "alpha");
  EXPECT_EQ((*many)[1].name, "b-own");

  // The row with the key x shows the nesting: the key comes first, then the stage inside that
  // agent. In the row with an empty key neither the key nor the object gives a name.
  struct Bad {
    std::string in, want;
  } bad[] = {
      {"   ", "empty content"},
      {"[1]", "parse JSON: "},
      {"{}", "JSON contained no agent definitions"},
      {R"({"x":{"tools":[1]}})", "agent \"x\": decode agent object: "},
      {R"({"":{"prompt":"p"}})", "agent \"\": agent object missing name"},
      {"{oops", "parse JSON: "},
  };
  for (const auto& b : bad) {
    auto r = parse(b.in);
    ASSERT_FALSE(r.ok()) << b.in;
    EXPECT_TRUE(r.error().message().starts_with(b.want)) << r.error().message();
  }
}

TEST(ParseCommand, FrontMatterAndPlainText) {
  // The quoted name keeps its blanks through YAML, so getting "deploy" proves the later trim. The
  // hint is a YAML list joined with a blank.
  auto c = parse_command_markdown(
      "---\nname: ' deploy '\ndescription: Ship\nargument-hint: [env, tag]\n---\nRun $ARGUMENTS\n\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->name, "deploy");
  EXPECT_EQ(c->argument_hint, "env tag");
  EXPECT_EQ(c->prompt, "Run $ARGUMENTS");
  // Without front matter the two leading blanks stay and the final line ends go.
  auto plain = parse_command_markdown("  just a prompt\n  with lines\n\n");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->name, "");
  EXPECT_EQ(plain->prompt, "  just a prompt\n  with lines");
  // The agent reader would close the front matter at this last "---" and read the description as
  // "d".
  auto open = parse_command_markdown("---\nname: x\ndescription: d ---");
  ASSERT_TRUE(open.ok()) << open.error().message();
  EXPECT_EQ(open->description, "d ---") << "no fallback to the last ---: the whole rest is front matter";
  EXPECT_EQ(open->prompt, "");
}

TEST(ParseMCP, Fields) {
  // The ${input:tok} text must come through unchanged, since the reader does not replace it with
  // the input of that id.
  auto m = parse_mcp_markdown(
      "---\nname: fsrv\ncommand: npx\nargs: [-y, server]\nenv: {TOKEN: \"${input:tok}\"}\ntype: stdio\nskills: one\n"
      "inputs:\n  - id: tok\n    type: promptString\n    password: true\n    options: [a]\n    default: d\n---\nRead "
      "me.\n");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->command, "npx");
  EXPECT_EQ(m->args, (std::vector<std::string>{"-y", "server"}));
  EXPECT_EQ(m->env.at("TOKEN"), "${input:tok}");
  EXPECT_EQ(m->skills, std::vector<std::string>{"one"});
  ASSERT_EQ(m->inputs.size(), 1u);
  EXPECT_TRUE(m->inputs[0].password);
  EXPECT_EQ(m->inputs[0].default_value, "d");
  EXPECT_EQ(m->body, "Read me.");
  EXPECT_EQ(parse_mcp_markdown("name: x").error().message(), "not an mcp.md: missing frontmatter delimiter");
  EXPECT_EQ(parse_mcp_markdown("---\ncommand: x\n---\n").error().message(), "mcp.md missing required 'name' field");
}

TEST(InstallAgent, WritesTheNativeEntry) {
  const std::string dir = *fs::make_temp_dir("claudeformat");
  AgentDef d;
  d.name = "a";
  d.tools = {"Read"};
  ASSERT_TRUE(install_agent(d, dir).ok());
  // An exact comparison: the unset description, model and lists must not appear as empty values.
  EXPECT_EQ(*fs::read_file(dir + "/a/agent.json"), "{\n  \"name\": \"a\",\n  \"tools\": [\n    \"Read\"\n  ]\n}\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/a/instruction.md")) << "no instruction, no file";
  d.instruction = "Hi <there>";
  // A second install into the existing directory must succeed and add the instruction file.
  ASSERT_TRUE(install_agent(d, dir).ok());
  EXPECT_EQ(*fs::read_file(dir + "/a/instruction.md"), "Hi <there>");
  // These names would lead to the agents directory itself, its parent or a nested path, or are
  // empty.
  for (std::string bad : {"", "..", ".", "a/b"}) {
    d.name = bad;
    EXPECT_FALSE(install_agent(d, dir).ok()) << bad;
  }
  EXPECT_EQ(install_agent(AgentDef{}, dir).error().message(), "agent name is empty");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ruvak::claudeformat
