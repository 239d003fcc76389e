/*
 * Runs the language-server tools end to end against a scripted server whose replies are passed in
 * through environment variables. The fixture lays out a temporary tree with two projects, p1 and
 * p2, each marked by a ROOT file, and holds the manager and the tools made from it as shared
 * state. A test that needs a particular reply calls build() first, which replaces both, then uses
 * call() to run one tool and get its text. Tests that edit also read the files back, so the report
 * and the bytes on disk are checked against each other.
 */
#include "internal/lsp/tools.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "internal/lsp/client.hpp"
#include "internal/lsp/manager.hpp"
#include "internal/tools/cwd.hpp"
#include "internal/tools/file.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::lsp {
namespace {

using nj = nlohmann::json;
using std::chrono::milliseconds;

constexpr const char* kWidget = "class Widget {\n  void run();\n};\n";

// The tools over the scripted server; the session directory is project p1.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("lsp-tools-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    for (const char* f : {"p1/ROOT", "p1/a.fake", "p1/b.fake", "p2/ROOT", "p2/c.fake"}) {
      // The part before the last slash is the directory, so "p1/a.fake" gives "p1". The same
      // directory comes up several times, so creating it must also succeed when it already exists.
      ASSERT_TRUE(fs::mkdir_all(dir_ + "/" + std::string(f).substr(0, std::string(f).rfind('/'))).ok());
      ASSERT_TRUE(fs::write_file(dir_ + "/" + f, kWidget).ok());
    }
    build("");
  }
  // The tools go before the manager they were made with, and both go before the directory that the
  // server logs into is deleted.
  void TearDown() override {
    tools_.clear();
    manager_.reset();
    (void)fs::remove_all(dir_);
  }
  // Swaps in a manager and tools whose server sees the given scripts, each a JSON text. The old
  // pair is dropped first, so that a later call is answered by a server started with the new
  // environment and not by one still running with the earlier script.
  void build(const std::string& rename_edit, const std::string& actions = "", const std::string& def = "") {
    tools_.clear();
    manager_.reset();
    Server s;
    s.name = "fake";
    s.command = RUVAK_LSP_FAKE_SERVER;
    s.extensions = {".fake"};
    s.root_markers = {"ROOT"};
    s.env = {
        {"FAKE_EDIT", rename_edit}, {"FAKE_ACTIONS", actions}, {"FAKE_DEF", def}, {"FAKE_LOG", dir_ + "/server.log"}};
    manager_ = std::make_shared<Manager>(
        [s] {
          // The lambda holds its own copy of the server entry, because the manager may ask for the
          // configuration after build() has returned.
          Config c;
          c.servers[s.name] = s;
          return c;
        },
        milliseconds(600000), 8, milliseconds(10000));
    tools_ = make_tools(manager_);
  }
  // Runs one tool by name and returns its "result" text. An empty `cwd` puts no directory into the
  // context, which leaves the tool with the directory of the process. An unknown name or an error
  // result fails the test and returns "", so the caller's comparison still runs.
  std::string call(const std::string& name, const nj& args, const std::string& cwd) {
    runtime::InvocationContext inv;
    inv.ctx = cwd.empty() ? Context() : tools::with_cwd(Context(), cwd);
    runtime::ToolContext tc(inv, "c1");
    for (auto& t : tools_) {
      if (t->name() != name) continue;
      auto r = t->run(tc, args);
      EXPECT_TRUE(r.ok()) << "tools answer failures as text";
      return r.ok() ? (*r)["result"].get<std::string>() : "";
    }
    ADD_FAILURE() << "no tool " << name;
    return "";
  }
  std::string uri(const std::string& rel) { return path_to_uri(dir_ + "/" + rel); }
  // A file that cannot be read yields a marker that no expected content equals, so it shows up as
  // an ordinary mismatch.
  std::string content(const std::string& rel) { return fs::read_file(dir_ + "/" + rel).value_or("<missing>"); }

  std::string dir_;
  std::shared_ptr<Manager> manager_;
  std::vector<std::shared_ptr<runtime::Tool>> tools_;
};

TEST_F(ToolsTest, NamesInOrder) {
  std::vector<std::string> names;
  for (auto& t : tools_) names.push_back(t->name());
  EXPECT_EQ(names, (std::vector<std::string>{"lsp_document_symbols", "lsp_read_symbol", "lsp_workspace_symbol",
                                             "lsp_definition", "lsp_references", "lsp_hover", "lsp_diagnostics",
                                             "lsp_rename", "lsp_code_action"}));
}

TEST_F(ToolsTest, Texts) {
  std::string p1 = dir_ + "/p1";
  const std::string no_server =
      "No language server is configured for this file type — use Grep/Read to navigate instead.";
  struct Case {
    const char* tool;
    nj args;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"lsp_document_symbols", {{"file", "a.fake"}}, "Widget  (class)  L1-3\n  Widget.run  (method)  L2"},
           {"lsp_read_symbol",
            {{"symbol", "  run "}, {"file", "a.fake"}},
            "a.fake  L2-2  (method)\n    2\t  void run();"},
           {"lsp_read_symbol", {{"symbol", "   "}}, "lsp_read_symbol: `symbol` is required."},
           {"lsp_read_symbol",
            {{"symbol", "Nope"}, {"file", "a.fake"}},
            "Symbol \"Nope\" not found in a.fake — use lsp_document_symbols to list what's there, or Read the file."},
           {"lsp_hover", {{"file", "a.fake"}, {"symbol", "Widget"}}, "fake hover"},
           {"lsp_hover", {{"file", "a.fake"}, {"symbol", "absent"}}, "lsp: symbol \"absent\" not found in a.fake"},
           {"lsp_definition", {{"file", "a.fake"}, {"symbol", "run"}}, "(no results)"},
           {"lsp_hover", {{"file", "notes.txt"}, {"symbol", "x"}}, no_server},
           {"lsp_diagnostics", {{"file", "b.fake"}}, "b.fake:1:1: warning: v1 (7)"},
           {"lsp_rename",
            {{"file", "a.fake"}, {"symbol", "Widget"}, {"new_name", "Gadget"}},
            "Rename produced no changes (symbol not found or not renameable here)."},
           {"lsp_code_action", {{"file", "a.fake"}}, "No code actions changed a.fake (nothing to fix or organise)."},
       }) {
    EXPECT_EQ(call(c.tool, c.args, p1), c.want) << c.tool << " " << c.args.dump();
  }
}

// This query names no file, so the tool has to find one that tells it which server to ask. In p1 a
// .fake file serves; in the empty directory there is none, and the answer is the same as for an
// unsupported file type.
TEST_F(ToolsTest, WorkspaceSymbolFindsItsAnchorInTheProcessDirectory) {
  char old[4096];
  // The working directory belongs to the whole process, so it is saved here and put back before
  // the results are compared; later tests must not inherit a directory that TearDown deletes.
  ASSERT_TRUE(::getcwd(old, sizeof old));
  ASSERT_EQ(::chdir((dir_ + "/p1").c_str()), 0);
  std::string with_anchor = call("lsp_workspace_symbol", {{"query", "Widget"}}, "");
  ASSERT_EQ(::chdir((dir_ + "/p1/..").c_str()), 0);
  ASSERT_TRUE(fs::mkdir_all(dir_ + "/empty").ok());
  ASSERT_EQ(::chdir((dir_ + "/empty").c_str()), 0);
  std::string without = call("lsp_workspace_symbol", {{"query", "Widget"}}, "");
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(with_anchor, "(no results)");  // the server was asked
  EXPECT_EQ(without, "No language server is configured for this file type — use Grep/Read to navigate instead.");
}

// Builds one protocol text edit, with lines and characters counted from 0 and the end excluded:
// (0, 6, 0, 12, "Gadget") replaces exactly "Widget" in the seeded content.
auto edit_json(int l1, int c1, int l2, int c2, const std::string& text) {
  return nj{{"range", {{"start", {{"line", l1}, {"character", c1}}}, {"end", {{"line", l2}, {"character", c2}}}}},
            {"newText", text}};
}

TEST_F(ToolsTest, RenameReportsWhatItCouldNotApply) {
  nj changes = {
      {uri("p1/a.fake"),
       nj::array({edit_json(0, 6, 0, 12, "Gadget"), edit_json(0, 8, 0, 10, "xx"), edit_json(9, 0, 9, 1, "far")})},
      {uri("p1/b.fake"), nj::array({edit_json(0, 6, 0, 12, "Gadget")})},
      {uri("p2/c.fake"), nj::array({edit_json(0, 6, 0, 12, "Gadget")})},
  };
  build(nj{{"changes", changes}}.dump());
  std::string got =
      call("lsp_rename", {{"file", "a.fake"}, {"symbol", "Widget"}, {"new_name", "Gadget"}}, dir_ + "/p1");
  EXPECT_EQ(got,
            "Renamed across 2 files, 2 edits:\n"
            "a.fake  (1 edit)\n"
            "b.fake  (1 edit)\n\n"
            "Not applied:\n"
            "  a.fake: 2 edits could not be placed or overlapped another edit\n"
            "  " +
                dir_ + "/p2/c.fake: outside the project root " + dir_ + "/p1; 1 edit refused");
  // The overlapping edit that starts later wins.
  EXPECT_EQ(content("p1/a.fake"), "class Wixxet {\n  void run();\n};\n");
  EXPECT_EQ(content("p1/b.fake"), "class Gadget {\n  void run();\n};\n");
  EXPECT_EQ(content("p2/c.fake"), kWidget);
  // Written through the file tools: revert undoes it.
  EXPECT_EQ(tools::run_revert(dir_ + "/p1/b.fake").rfind("reverted", 0), 0u);
  EXPECT_EQ(content("p1/b.fake"), kWidget);
}

// The files a server's edit names are the server's choice: one that is a
// link of the project's out of it (or lies below such a linked directory)
// is refused and the file it leads to keeps its bytes; a link inside the
// project is followed.
TEST_F(ToolsTest, AnEditThroughALinkOutOfTheProjectIsRefused) {
  // Relative link targets resolve from the directory holding the link, so "../p2/c.fake" seen from
  // p1 is the second project's file.
  ASSERT_EQ(::symlink("../p2/c.fake", (dir_ + "/p1/out.fake").c_str()), 0);
  ASSERT_EQ(::symlink("../p2", (dir_ + "/p1/sub").c_str()), 0);
  ASSERT_EQ(::symlink("b.fake", (dir_ + "/p1/in.fake").c_str()), 0);
  struct Case {
    const char* what;
    std::string named, lands;  // the path the edit names; the file it changes ("" refused)
  } cases[] = {
      {"a linked file out of the project", "p1/out.fake", ""},
      {"a file below a linked directory out of the project", "p1/sub/c.fake", ""},
      {"a link inside the project", "p1/in.fake", "p1/b.fake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both files that an edit could reach start each round with the seeded content, so a change
    // found afterwards comes from this round.
    ASSERT_TRUE(fs::write_file(dir_ + "/p2/c.fake", kWidget).ok());
    ASSERT_TRUE(fs::write_file(dir_ + "/p1/b.fake", kWidget).ok());
    build(nj{{"changes", {{uri(c.named), nj::array({edit_json(0, 6, 0, 12, "Gadget")})}}}}.dump());
    std::string got =
        call("lsp_rename", {{"file", "a.fake"}, {"symbol", "Widget"}, {"new_name", "Gadget"}}, dir_ + "/p1");
    EXPECT_EQ(content("p2/c.fake"), kWidget) << got;
    if (c.lands.empty()) {
      EXPECT_NE(got.find("outside the project root"), std::string::npos) << got;
      EXPECT_EQ(content("p1/b.fake"), kWidget);
    } else {
      EXPECT_EQ(content(c.lands), "class Gadget {\n  void run();\n};\n") << got;
    }
  }
}

// An edit that replaces text with the same text is told apart from a rename for which the server
// returned no edits: each has its own message.
TEST_F(ToolsTest, RenameWithoutChangesOnDisk) {
  build(nj{{"changes", {{uri("p1/a.fake"), nj::array({edit_json(0, 6, 0, 12, "Widget")})}}}}.dump());
  EXPECT_EQ(call("lsp_rename", {{"file", "a.fake"}, {"symbol", "Widget"}, {"new_name", "Widget"}}, dir_ + "/p1"),
            "Rename produced no on-disk changes.");
  // The file lies inside the project but does not exist, so reading it fails. Just the start of
  // the text is compared, because the rest is the read error's own wording.
  build(nj{{"changes", {{uri("p1/gone.fake"), nj::array({edit_json(0, 0, 0, 1, "x")})}}}}.dump());
  std::string got = call("lsp_rename", {{"file", "a.fake"}, {"symbol", "Widget"}, {"new_name", "W"}}, dir_ + "/p1");
  EXPECT_EQ(got.rfind("lsp rename: " + dir_ + "/p1/gone.fake: ", 0), 0u) << got;
}

TEST_F(ToolsTest, LocationExcerpts) {
  // The excerpt loses the surrounding blanks and is then cut: of the 300 letters, 220 remain,
  // followed by an ellipsis.
  std::string long_line = "  " + std::string(300, 'y') + "  ";
  ASSERT_TRUE(fs::write_file(dir_ + "/p1/long.fake", "first\n" + long_line + "\n").ok());
  auto loc = [&](const std::string& file, int line, int col) {
    return nj{
        {"uri", uri(file)},
        {"range", {{"start", {{"line", line}, {"character", col}}}, {"end", {{"line", line}, {"character", col}}}}}};
  };
  build("", "",
        nj::array({loc("p1/long.fake", 1, 2), loc("p1/missing.fake", 4, 0), loc("p1/long.fake", 0, 0),
                   loc("p1/long.fake", 7, 0)})
            .dump());
  EXPECT_EQ(call("lsp_definition", {{"file", "a.fake"}, {"symbol", "Widget"}}, dir_ + "/p1"),
            "long.fake:2:3: " + std::string(220, 'y') +
                "…\n"
                "missing.fake:5:1\n"
                "long.fake:1:1: first\n"
                "long.fake:8:1");
}

TEST_F(ToolsTest, CodeActions) {
  auto change = [&](const std::string& file, const std::string& text) {
    return nj{{"changes", {{uri(file), nj::array({edit_json(0, 0, 0, 5, text)})}}}};
  };
  // The kind "source" takes in kinds that continue it after a dot, but neither "sourcery", which
  // merely shares its letters, nor an action without a kind. Those two would write WRONG into
  // b.fake, so the content check would expose them.
  nj actions = nj::array({
      {{"title", "Organize"}, {"kind", "source.organizeImports"}, {"edit", change("p1/a.fake", "CLASS")}},
      {{"title", "Fix all"}, {"kind", "source.fixAll"}, {"data", {{"id", 1}}}},  // resolved with an edit
      {{"title", "Lookalike"}, {"kind", "sourcery"}, {"edit", change("p1/b.fake", "WRONG")}},
      {{"title", "Manual"}, {"kind", "source.organizeImports"}},
      {{"title", "Manual"}, {"kind", "quickfix"}},
      {{"title", "No kind"}, {"edit", change("p1/b.fake", "WRONG")}},
  });
  // The first script is the edit handed out when "Fix all" is resolved, which is why b.fake
  // changes although that action carries data and no edit.
  build(change("p1/b.fake", "klass").dump(), actions.dump());
  EXPECT_EQ(call("lsp_code_action", {{"file", "a.fake"}, {"kind", " source "}}, dir_ + "/p1"),
            "Applied code actions across 2 files, 2 edits:\n"
            "source — Organize; Fix all\n"
            "a.fake  (1 edit)\n"
            "b.fake  (1 edit)\n\n"
            "Offered but not auto-applicable (need manual steps): Manual");
  EXPECT_EQ(content("p1/a.fake"), "CLASS Widget {\n  void run();\n};\n");
  EXPECT_EQ(content("p1/b.fake"), "klass Widget {\n  void run();\n};\n");

  // The three default kinds; nothing changes any more, and the action
  // offered under two kinds is named once.
  EXPECT_EQ(call("lsp_code_action", {{"file", "a.fake"}}, dir_ + "/p1"),
            "No code actions changed a.fake (nothing to fix or organise).\n"
            "Offered but not auto-applicable (need manual steps): Manual");
  // Only the quick-fix request carries the file's diagnostics.
  auto log = fs::read_file(dir_ + "/server.log").value_or("");
  // The import request must show an empty diagnostics list, while a diagnostic message starting
  // with "v", like the "v1" expected in Texts, must appear elsewhere in the log.
  EXPECT_NE(log.find(R"(codeAction {"diagnostics":[],"only":["source.organizeImports"]})"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("message":"v)"), std::string::npos) << log;
}

}  // namespace
}  // namespace ruvak::lsp
