// End to end with clangd on a small C++ project: one server for the suite.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "internal/lsp/manager.hpp"
#include "internal/lsp/tools.hpp"
#include "internal/tools/cwd.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"

namespace ruvak::lsp {
namespace {

using nj = nlohmann::json;
using std::chrono::milliseconds;

constexpr const char* kHeader = R"(#pragma once

inline int twice(int x) { return 2 * x; }

class Circle {
 public:
  explicit Circle(double r) : r_(r) {}
  // The area of the circle,
  // in square units.
  double area() const;
  void scale(double f) { r_ *= f; }

 private:
  double r_;
};
)";

constexpr const char* kSource = R"(#include "shapes.hpp"

// Pi times the square of the radius.
double Circle::area() const { return 3.14159 * r_ * r_; }
)";

constexpr const char* kMain = R"(#include "shapes.hpp"

int main() {
  Circle c(2);
  c.scale(1.5);
  return twice(static_cast<int>(c.area()));
}
)";

// Holds one project directory and one manager for the whole suite, as static pointers built once
// and freed once. A null `dir_` means there is nothing to test: SetUp then skips and the teardown
// returns at once. The tests share the files on disk, so what one of them writes or renames stays
// for those that follow.
class ClangdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!proc::look_path("clangd").ok()) return;
    auto d = fs::make_temp_dir("lsp-clangd-");
    ASSERT_TRUE(d.ok());
    dir_ = new std::string(*d);
    auto put = [](const std::string& name, const char* text) {
      ASSERT_TRUE(fs::write_file(*dir_ + "/" + name, text).ok());
    };
    // The flags file does two jobs: clangd compiles with it, and its name is the root marker of
    // the server set up below.
    put("compile_flags.txt", "-std=c++17\n");
    put("shapes.hpp", kHeader);
    put("shapes.cpp", kSource);
    put("main.cpp", kMain);
    put("broken.cpp", "int f() { return undefined_name; }\n");
    put("clean.cpp", "int g() { return 1; }\n");
    Server s;
    s.name = "clangd";
    s.command = "clangd";
    // Without the background index clangd knows the files opened so far and what they include, so
    // tests that need answers across files call open_all() first.
    s.args = {"--background-index=false", "--log=error"};
    s.extensions = {".cpp", ".hpp"};
    s.root_markers = {"compile_flags.txt"};
    s.language_id = "cpp";
    manager_ = new std::shared_ptr<Manager>(std::make_shared<Manager>(
        [s] {
          Config c;
          c.servers[s.name] = s;
          return c;
        },
        milliseconds(600000), 8, milliseconds(45000)));
    tools_ = new std::vector<std::shared_ptr<runtime::Tool>>(make_tools(*manager_));
  }
  static void TearDownTestSuite() {
    if (!dir_) return;
    // The tools go first, then the manager shuts down, and the directory is removed last, since
    // the server works on the files in it.
    delete tools_;
    (*manager_)->shutdown();
    delete manager_;
    (void)fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "clangd is not installed";
  }

  // Finds the tool by name and runs it with the project directory as working directory, so tests
  // can pass bare file names. A failed run or an unknown name fails the test and yields an empty
  // string.
  static std::string call(const std::string& name, const nj& args) {
    runtime::InvocationContext inv;
    inv.ctx = tools::with_cwd(Context(), *dir_);
    runtime::ToolContext tc(inv, "c1");
    for (auto& t : *tools_) {
      if (t->name() != name) continue;
      auto r = t->run(tc, args);
      EXPECT_TRUE(r.ok());
      return r.ok() ? (*r)["result"].get<std::string>() : "";
    }
    ADD_FAILURE() << "no tool " << name;
    return "";
  }
  // Opens every source file, so that the server's index knows them all.
  static void open_all() {
    for (const char* f : {"shapes.hpp", "shapes.cpp", "main.cpp"}) call("lsp_document_symbols", {{"file", f}});
  }
  static std::string content(const std::string& name) { return fs::read_file(*dir_ + "/" + name).value_or(""); }

  static std::string* dir_;
  static std::shared_ptr<Manager>* manager_;
  static std::vector<std::shared_ptr<runtime::Tool>>* tools_;
};

std::string* ClangdTest::dir_ = nullptr;
std::shared_ptr<Manager>* ClangdTest::manager_ = nullptr;
std::vector<std::shared_ptr<runtime::Tool>>* ClangdTest::tools_ = nullptr;

TEST_F(ClangdTest, NavigationAndReading) {
  std::string outline = call("lsp_document_symbols", {{"file", "shapes.hpp"}});
  EXPECT_NE(outline.find("twice"), std::string::npos) << outline;
  EXPECT_NE(outline.find("Circle  class  (class)  L5-15"), std::string::npos) << outline;
  EXPECT_NE(outline.find("\n  area"), std::string::npos) << outline;  // a child, indented

  open_all();
  std::string hover = call("lsp_hover", {{"file", "main.cpp"}, {"symbol", "twice"}});
  EXPECT_NE(hover.find("int twice(int x)"), std::string::npos) << hover;

  EXPECT_EQ(call("lsp_definition", {{"file", "main.cpp"}, {"symbol", "twice"}}),
            "shapes.hpp:3:12: inline int twice(int x) { return 2 * x; }");

  std::string refs = call("lsp_references", {{"file", "shapes.hpp"}, {"symbol", "twice"}});
  EXPECT_NE(refs.find("shapes.hpp:3:12: "), std::string::npos) << refs;
  EXPECT_NE(refs.find("main.cpp:6:10: return twice(static_cast<int>(c.area()));"), std::string::npos) << refs;

  std::string ws = call("lsp_workspace_symbol", {{"query", "Circle"}, {"file", "main.cpp"}});
  EXPECT_NE(ws.find("Circle  (class)  shapes.hpp:5"), std::string::npos) << ws;

  EXPECT_EQ(call("lsp_read_symbol", {{"symbol", "Circle::area"}, {"file", "shapes.cpp"}}),
            "shapes.cpp  L3-4  (method)\n"
            "    3\t// Pi times the square of the radius.\n"
            "    4\tdouble Circle::area() const { return 3.14159 * r_ * r_; }");
  // Without a file the project index picks the file.
  EXPECT_EQ(call("lsp_read_symbol", {{"symbol", "twice"}}),
            "shapes.hpp  L3-3  (function)\n    3\tinline int twice(int x) { return 2 * x; }");
}

TEST_F(ClangdTest, Diagnostics) {
  std::string got = call("lsp_diagnostics", {{"file", "broken.cpp"}});
  // rfind with position 0 tests the start of the text, so whatever follows the message does not
  // matter. Column 18 is where `undefined_name` starts.
  EXPECT_EQ(got.rfind("broken.cpp:1:18: error: Use of undeclared identifier 'undefined_name'", 0), 0u) << got;
  EXPECT_EQ(call("lsp_diagnostics", {{"file", "clean.cpp"}}),
            "No diagnostics — the language server reports no errors or warnings.");
  // The plugin's entry: a running server, fresh diagnostics after an edit.
  ASSERT_TRUE(fs::write_file(*dir_ + "/broken.cpp", "int f() { return 0; }\n").ok());
  // The file was rewritten without going through a tool, so the empty list expected here has to
  // come from the new content. `running` is checked as well, because an empty list alone would not
  // show that a server answered.
  auto d = (*manager_)->diagnostics_if_running(Context(), *dir_ + "/broken.cpp", milliseconds(8000), milliseconds(300));
  EXPECT_TRUE(d.running);
  EXPECT_TRUE(d.items.empty());
}

TEST_F(ClangdTest, RenameLandsInTheFiles) {
  open_all();
  std::string got = call("lsp_rename", {{"file", "shapes.hpp"}, {"symbol", "scale"}, {"new_name", "grow"}});
  // One edit is the declaration in the header, the other the call in main.cpp; shapes.cpp does not
  // mention `scale` and stays out.
  EXPECT_EQ(got, "Renamed across 2 files, 2 edits:\nmain.cpp  (1 edit)\nshapes.hpp  (1 edit)");
  EXPECT_NE(content("shapes.hpp").find("void grow(double f)"), std::string::npos);
  EXPECT_NE(content("main.cpp").find("c.grow(1.5);"), std::string::npos);
  // This would also hold for a file that could not be read, as content() then gives an empty text;
  // the search for `grow` above rules that out.
  EXPECT_EQ(content("shapes.hpp").find("scale"), std::string::npos);
  // The server was told: the file compiles against the renamed header, and
  // the method is found under its new name.
  EXPECT_EQ(call("lsp_diagnostics", {{"file", "main.cpp"}}),
            "No diagnostics — the language server reports no errors or warnings.");
  std::string refs = call("lsp_references", {{"file", "main.cpp"}, {"symbol", "grow"}});
  EXPECT_NE(refs.find("main.cpp:5:5: c.grow(1.5);"), std::string::npos) << refs;
}

// clangd offers the fixes of its diagnostics as code actions with edits
// (not as bare commands), and lsp_code_action writes them.
TEST_F(ClangdTest, QuickFixesOfDiagnosticsAreApplied) {
  struct Case {
    const char* file;
    const char* before;
    const char* after;
  };
  // Each text has one mistake with a one-edit fix, matching the count in the reply: `countr`
  // becomes `counter`, and a semicolon goes in after `return 1`.
  const Case cases[] = {
      {"typo.cpp", "int counter = 1;\nint f() { return countr; }\n", "int counter = 1;\nint f() { return counter; }\n"},
      {"semicolon.cpp", "int h() { return 1 }\n", "int h() { return 1; }\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(fs::write_file(*dir_ + "/" + c.file, c.before).ok());
    std::string out = call("lsp_code_action", {{"file", c.file}, {"kind", "quickfix"}});
    EXPECT_EQ(out.rfind("Applied code actions across 1 file, 1 edit:\nquickfix", 0), 0u) << out;
    EXPECT_EQ(content(c.file), c.after);
    // Asking again about the same file shows that the server works from the fixed text, not from
    // the one it saw first.
    EXPECT_EQ(call("lsp_diagnostics", {{"file", c.file}}),
              "No diagnostics \u2014 the language server reports no errors or warnings.");
  }
}

}  // namespace
}  // namespace ruvak::lsp
