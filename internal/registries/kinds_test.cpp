/*
 * Checks browsing, fetching, resolving and merging of registry items. The fixture tests publish
 * files on a fake GitHub host and read them back through a RepoRef, so files have to be added
 * before the call that lists them. Results are compared in path order, not in the order of adding.
 * The merge tests need no host and work in a temporary directory that they remove at the end.
 */
#include "internal/registries/kinds.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "tests/support/codehost/codehost.hpp"

namespace ruvak::registries {
namespace {

using testsupport::CodeHost;
using testsupport::HostKind;

// GoogleTest builds a new fixture for each test, so files added to the host in one test are not
// seen by another.
class Kinds : public ::testing::Test {
 protected:
  // Points TLS verification at the fake host's certificate, replacing a value already set. The
  // variable belongs to the whole process and is not restored afterwards.
  void SetUp() override { ::setenv("SSL_CERT_FILE", testsupport::tls_cert_file().c_str(), 1); }
  // API and raw file requests are directed to the fake host, while the web host is a made-up name.
  // Each call builds a new reference; used as *ref() in an argument list, it lives until the full
  // expression ends.
  std::unique_ptr<RepoRef> ref() {
    HostSettings s;
    s.github_web = "github.test";
    s.github_api = s.github_raw = host_.host();
    return std::move(*parse_repo_ref(host_.url(), "", s));
  }
  CodeHost host_{HostKind::GitHub};
  Context ctx_ = Context::background();
};

TEST_F(Kinds, McpServersChooseOneDefinitionPerDirectory) {
  host_.add_file("mcp/full/mcp.md", "---\nname: full-srv\ndescription: Full\ncommand: npx\ntype: stdio\n---\n");
  host_.add_file("mcp/full/mcp.json", R"({"name":"ignored","command":"x"})");
  host_.add_file("mcp/full/README.md", "readme");
  // a.json comes first and is chosen, but has neither command nor url, so the directory gives no
  // server although b.json would do.
  host_.add_file("mcp/two/a.json", R"({"name":"no-command"})");
  host_.add_file("mcp/two/b.json", R"({"name":"would-work","command":"y"})");
  // The blank name falls back to the directory's, and mcp.json is preferred to other.json.
  host_.add_file("mcp/blank/mcp.json", R"({"name":"  ","url":"https://x","type":"http"})");
  host_.add_file("mcp/blank/other.json", R"({"command":"z"})");
  // A definition at the root has no directory, and the one under skills belongs to another kind;
  // both are skipped.
  host_.add_file("mcp.json", R"({"name":"top","command":"t"})");
  host_.add_file("skills/s/mcp.json", R"({"name":"foreign","command":"t"})");
  // Declares no type, so the type is reported empty. The text below the front matter is what sets
  // the readme flag.
  host_.add_file("mcp/body/mcp.md", "---\nname: body\nurl: https://b\n---\nSome docs.");
  const NameSet servers = {"full-srv"};
  auto list = browse_mcp_tools(ctx_, *ref(), "", &servers);
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> got;
  for (const auto& m : *list)
    got.push_back(m.name + "|" + m.dir_path + "|" + m.type + "|" + (m.has_readme ? "R" : "-") +
                  (m.installed ? "I" : "-"));
  EXPECT_EQ(got, (std::vector<std::string>{"blank|mcp/blank/mcp.json|http|--", "body|mcp/body/mcp.md||R-",
                                           "full-srv|mcp/full/mcp.md|stdio|RI"}));
  // The manifest comes back as stored, blank name included; the fallback to the directory's name
  // belongs to browsing and resolving.
  EXPECT_EQ(*fetch_mcp_manifest(ctx_, *ref(), "", "mcp/blank"), R"({"name":"  ","url":"https://x","type":"http"})");
  EXPECT_EQ(fetch_mcp_manifest(ctx_, *ref(), "", "mcp/none").error().message(), "HTTP 404 fetching mcp/none/mcp.json");
}

TEST_F(Kinds, ResolveMcpServer) {
  host_.add_file("mcp/gh/mcp.md",
                 "---\nname: gh\ncommand: gh-mcp\nargs: [stdio]\nenv:\n  TOKEN: ${input:tok}\nskills: [review]\n"
                 "inputs:\n  - id: tok\n    type: promptString\n    password: true\n---\n");
  // Has no name, so the directory supplies plain. The requires list is expected in
  // requires_commands.
  host_.add_file("mcp/plain/mcp.json", R"({"command":"p","args":["a"],"requires":[{"command":"p","install":"apt"}]})");
  // A definition may have another .json name when the path addresses the file itself. The blanks
  // around the name have to be trimmed.
  host_.add_file("mcp/named/server.json", R"({"name":" real ","url":"https://u","type":"http"})");
  host_.add_file("mcp/broken/mcp.json", R"({"command":5})");
  host_.add_file("mcp/bad/mcp.md", "no front matter");

  auto md = resolve_mcp_server(ctx_, *ref(), "", "mcp/gh/mcp.md");
  ASSERT_TRUE(md.ok()) << md.error().message();
  EXPECT_EQ(md->name, "gh");
  EXPECT_EQ(md->server.command, "gh-mcp");
  EXPECT_EQ(md->server.args, std::vector<std::string>{"stdio"});
  EXPECT_EQ(md->server.env.at("TOKEN"), "${input:tok}");
  EXPECT_EQ(md->skills, std::vector<std::string>{"review"});
  ASSERT_EQ(md->inputs.size(), 1u);
  EXPECT_EQ(md->inputs[0].id, "tok");
  EXPECT_TRUE(md->inputs[0].password);

  auto dir = resolve_mcp_server(ctx_, *ref(), "", "mcp/plain");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(dir->name, "plain");
  EXPECT_EQ(dir->server.command, "p");
  EXPECT_EQ(dir->server.requires_commands.size(), 1u);
  EXPECT_TRUE(dir->inputs.empty());
  auto named = resolve_mcp_server(ctx_, *ref(), "", "mcp/named/server.json");
  ASSERT_TRUE(named.ok()) << named.error().message();
  EXPECT_EQ(named->name, "real");
  EXPECT_EQ(named->server.url, "https://u");

  // `want` is a prefix. The decoder's wording after "parse mcp.json: " is left open, and the empty
  // prefix for ../x matches any message, so there only the failure counts.
  struct Case {
    std::string path, want;
  } errors[] = {
      {"mcp/gone/mcp.md", "fetch mcp.md: HTTP 404"},
      {"mcp/bad/mcp.md", "parse mcp.md: not an mcp.md: missing frontmatter delimiter"},
      {"mcp/none", "HTTP 404 fetching mcp/none/mcp.json"},
      {"mcp/broken", "parse mcp.json: "},
      {"../x", ""},
  };
  for (const auto& c : errors) {
    auto r = resolve_mcp_server(ctx_, *ref(), "", c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.path << ": " << r.error().message();
  }
}

TEST(MergeMcpServer, ReplacesByNameAddsNewInputsAndKeepsMarkers) {
  const std::string dir = *fs::make_temp_dir("mergemcp");
  const std::string read = dir + "/sys/mcp_config.json";
  const std::string write = dir + "/user/mcp_config.json";
  // Only sys is created here; the merge has to make user itself.
  ASSERT_TRUE(fs::mkdir_all(dir + "/sys", 0755).ok());
  ASSERT_TRUE(fs::write_file(read, R"({"servers":{"a":{"command":"old"},"b":{"url":"https://b","env_removed":["X"]}},
      "servers_removed":["gone"],"inputs":[{"id":"tok","description":"mine"}]})")
                  .ok());
  mcp::Server s;
  // The server gets no name here, since the merge takes it from its argument.
  s.command = "new";
  std::vector<mcp::Input> inputs(2);
  inputs[0].id = "tok";
  inputs[0].description = "theirs";
  inputs[1].id = "other";
  auto replaced = merge_mcp_server(read, write, "a", inputs, s);
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  // False means replaced: "a" was already in the file read.
  EXPECT_FALSE(*replaced);
  auto cfg = mcp::load(write);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->servers.at("a").command, "new");
  EXPECT_EQ(cfg->servers.at("b").url, "https://b");
  // tok is on both sides and other is new, so 1 + 1 gives 2, with the local input first.
  ASSERT_EQ(cfg->inputs.size(), 2u);
  EXPECT_EQ(cfg->inputs[0].description, "mine") << "an input already there is left alone";
  EXPECT_EQ(cfg->inputs[1].id, "other");
  const std::string text = *fs::read_file(write);
  EXPECT_NE(text.find("\"servers_removed\""), std::string::npos) << text;
  // This marker sits inside server b, so it survives only if nested objects are searched as well.
  EXPECT_NE(text.find("\"env_removed\""), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("}\n"));

  // Reading and writing the same file must work too, and a new name now gives true.
  auto added = merge_mcp_server(write, write, "c", {}, s);
  ASSERT_TRUE(added.ok());
  EXPECT_TRUE(*added);
  // A missing source counts as an empty configuration, and both missing directory levels of the
  // target are created.
  auto fresh = merge_mcp_server(dir + "/absent.json", dir + "/new/deeper/mcp_config.json", "z", {}, s);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_TRUE(*fresh);

  // A source that does not parse must fail before the write, so the target is compared with its
  // earlier content.
  ASSERT_TRUE(fs::write_file(read, "{not json").ok());
  const std::string before = *fs::read_file(write);
  auto bad = merge_mcp_server(read, write, "a", {}, s);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("read mcp_config.json: ")) << bad.error().message();
  EXPECT_EQ(*fs::read_file(write), before);
  std::filesystem::remove_all(dir);
}

TEST_F(Kinds, CommandsA2aAndSquads) {
  host_.add_file("commands/deploy.md", "---\nname: Deploy\ndescription: Ship it\nargument-hint: [env]\n---\nGo");
  // README and License are caught by the filter that ignores case; Upper is dropped because its
  // stem is not a valid item name.
  host_.add_file("commands/README.md", "x");
  host_.add_file("commands/License.md", "x");
  host_.add_file("commands/Upper.md", "x");
  // Commands may sit at the root, unlike MCP servers. With no front matter to name it, this one is
  // called top after its file.
  host_.add_file("top.md", "just a prompt");
  host_.add_file("agents/x/helper.md", "not a command");
  host_.add_file("a2a/remote/a2a.json", R"({"name":"far","description":"Far away","url":"https://far"})");
  // A definition that does not parse still gives an agent, named after its directory.
  host_.add_file("a2a/broken/a2a.json", "{");
  host_.add_file("squads/core/squad.json", R"({"description":"Core","leader":"lead","members":["a","b"]})");
  auto r = ref();
  const NameSet commands = {"deploy"};
  auto cmds = browse_commands(ctx_, *r, "", &commands);
  ASSERT_TRUE(cmds.ok());
  ASSERT_EQ(cmds->size(), 2u);
  EXPECT_EQ((*cmds)[0].name, "Deploy");
  EXPECT_EQ((*cmds)[0].group, "commands");
  // The hint is written as a YAML list of one element and is expected as plain text.
  EXPECT_EQ((*cmds)[0].argument_hint, "env");
  EXPECT_TRUE((*cmds)[0].installed) << "compared lower-cased";
  EXPECT_EQ((*cmds)[1].name, "top");
  EXPECT_EQ((*cmds)[1].group, "");
  EXPECT_EQ(fetch_command_md(ctx_, *r, "", "commands/deploy").error().message(), "command path must end with .md");

  auto a2a = browse_a2a_agents(ctx_, *r, "", nullptr);
  ASSERT_TRUE(a2a.ok());
  ASSERT_EQ(a2a->size(), 2u);
  // Added after remote, but listed before it because the tree is in path order.
  EXPECT_EQ((*a2a)[0].name, "broken");
  EXPECT_EQ((*a2a)[0].group, "a2a");
  EXPECT_EQ((*a2a)[1].name, "far");
  EXPECT_EQ((*a2a)[1].url, "https://far");
  EXPECT_EQ(fetch_a2a_agent_json(ctx_, *r, "", "a2a/none").error().message(), "HTTP 404 fetching a2a.json");

  const NameSet squad_names = {"core"};
  auto squads = browse_squads(ctx_, *r, "", &squad_names);
  ASSERT_TRUE(squads.ok());
  ASSERT_EQ(squads->size(), 1u);
  EXPECT_EQ((*squads)[0].members, (std::vector<std::string>{"a", "b"}));
  // The definition declares no name, so the directory's name core is the one looked up.
  EXPECT_TRUE((*squads)[0].installed);
  EXPECT_EQ(*fetch_squad_json(ctx_, *r, "", "squads/core"),
            R"({"description":"Core","leader":"lead","members":["a","b"]})");
}

TEST_F(Kinds, PermissionSets) {
  // The text contains )", which would end an ordinary raw string, hence the j delimiter. This set
  // uses the wrapped form and the next one the bare form; both have to parse.
  host_.add_file("permissions/all/permissions.json", R"j({"permissions":{"allow":["Read"],"deny":["Bash(rm *)"]}})j");
  host_.add_file("permissions/some/permissions.json", R"({"allow":["Read","Write"]})");
  host_.add_file("permissions/empty/permissions.json", R"({"permissions":{}})");
  // Has no directory to name it, so it is skipped and 3 sets remain.
  host_.add_file("permissions.json", R"({"allow":["Read"]})");
  // These are rule keys, not the bare patterns of the files. They cover both rules of all, but not
  // the Write of some.
  NameSet installed = {"rule|Read|", "rule|Bash(rm *)|"};
  auto list = browse_permissions(ctx_, *ref(), "", &installed);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "all");
  EXPECT_EQ((*list)[0].rules, 2);
  EXPECT_TRUE((*list)[0].installed);
  EXPECT_EQ((*list)[1].name, "empty");
  EXPECT_FALSE((*list)[1].installed) << "an empty set is never installed";
  EXPECT_EQ((*list)[2].rules, 2);
  EXPECT_FALSE((*list)[2].installed) << "one rule missing";

  struct Case {
    std::string in, want;
  } names[] = {{"permissions/all", "all"},
               {"permissions/all/", "all"},
               {"permissions/all/permissions.json", "all"},
               {"permissions.json", ""}};
  for (const auto& c : names) EXPECT_EQ(permission_set_name(c.in), c.want) << c.in;
}

TEST(MergePermissions, AddsMissingRulesOnceAndKeepsWhatIsThere) {
  const std::string dir = *fs::make_temp_dir("merge");
  const std::string local = dir + "/permissions.json";
  ASSERT_TRUE(
      fs::write_file(local, R"j({"permissions":{"allow":["Read","Bash(/[/)"],"allow_removed":["Old"]}})j").ok());
  const std::string remote = R"j({"permissions":{"allow":["Read","Write","Write"],"ask":["Bash(git push *)"],
                                "defaultMode":"bypassPermissions"}})j";
  auto first = merge_permissions_file(local, local, remote);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Read is already there, the second Write repeats the first, and the ask rule is new: 1 + 1 = 2.
  EXPECT_EQ(*first, 2);
  const std::string after = *fs::read_file(local);
  EXPECT_NE(after.find("\"Write\""), std::string::npos) << after;
  EXPECT_NE(after.find("Bash(/[/)"), std::string::npos) << "a local rule that does not compile is not dropped";
  EXPECT_NE(after.find("\"allow_removed\""), std::string::npos) << "removal markers survive";
  EXPECT_EQ(after.find("bypass"), std::string::npos) << "the remote mode is not taken";
  // Merging the same remote again finds each key present, so repeating a merge does not grow the
  // file.
  auto second = merge_permissions_file(local, local, remote);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 0);
  // Carrying the markers over dumps the text a second time, which has to keep the wrapped form and
  // the indent of two spaces.
  EXPECT_TRUE(after.starts_with("{\n  \"permissions\": {")) << after;

  auto bad = merge_permissions_file(local, local, "[nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("parse remote permissions.json: ")) << bad.error().message();
  // A missing file gives an empty set rather than an error.
  EXPECT_EQ(installed_permission_patterns(dir + "/absent.json").size(), 0u);
  EXPECT_TRUE(installed_permission_patterns(local).count("rule|Write|"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ruvak::registries
