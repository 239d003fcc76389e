/*
 * Runs the code index end to end on a temporary repository: which files are listed, how they are
 * cut and embedded, what a later pass redoes, and what searches and the two tools answer. The
 * fixture writes files, runs git where a test wants tracked ones, and opens an index whose
 * embedder records the texts handed to it. Comparing that record with the counts from reindex
 * shows which files were really read. Opening again under the same environment goes back to the
 * store on disk, which is how the tests imitate a restart, a changed model and damaged files.
 */
#include "internal/codeindex/codeindex.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "internal/semindex/semindex.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"
#include "tests/support/embed/word_embedder.hpp"

namespace ruvak::codeindex {
namespace {

using nlohmann::json;

std::string lines(int from, int to, const std::string& word) {
  std::string s;
  for (int i = from; i <= to; ++i) s += word + " line " + std::to_string(i) + "\n";
  return s;
}

// The repository and the index home lie side by side under one temporary root, so the store's own
// files do not turn up among the files being listed, and removing the root cleans up both.
class CodeIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *fs::make_temp_dir("codeindex-");
    repo_ = root_ + "/repo";
    home_ = root_ + "/home";
    ASSERT_TRUE(fs::mkdir_all(repo_).ok());
    env_ = paths::Env::fixed({{"RUVAK_HOME", home_}}, repo_, root_);
    emb_ = std::make_shared<testsupport::WordEmbedder>();
  }
  void TearDown() override { (void)fs::remove_all(root_); }

  // A failed ASSERT in this helper, or in git(), returns from the helper alone; the test that
  // called it carries on.
  void write(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(fs::write_file_atomic(path::join({repo_, rel}), content, fs::WriteOptions{.make_parents = true}).ok());
  }
  void git(std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", repo_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = proc::run(Context(), proc::Command{.argv = argv});
    ASSERT_TRUE(r.ok()) << r.failure() << r.err;
  }
  // Builds a new Index from emb_ and env_ as they stand at the call, so a test that replaces emb_
  // first opens the same store with another model. ASSERT needs a function returning void, hence
  // EXPECT and a null result on failure.
  std::shared_ptr<Index> open() {
    auto ix = Index::open(repo_, emb_, env_);
    EXPECT_TRUE(ix.ok()) << ix.error().message();
    return ix.ok() ? *ix : nullptr;
  }
  // The distinct files whose chunks were embedded since the last clear.
  std::set<std::string> embedded_files() {
    // An embedded chunk starts with its file's path on a line of its own, so the text before the
    // first newline is the path. A text without a newline, such as a search query, goes in whole:
    // find gives npos and substr then takes everything.
    std::set<std::string> out;
    for (const auto& t : emb_->texts()) out.insert(t.substr(0, t.find('\n')));
    return out;
  }

  std::string root_, repo_, home_;
  paths::Env env_;
  std::shared_ptr<testsupport::WordEmbedder> emb_;
};

TEST_F(CodeIndex, GitRepositoryIncrementalPasses) {
  git({"init", "-q"});
  write("src/server.cpp", lines(1, 45, "filler") + "void handle_checkout_payment() {}\n" + lines(47, 60, "filler"));
  write("src/util.cpp", "int add(int a, int b) { return a + b; }\n");
  write("vendor/lib.cpp", "vendored mango code\n");
  write("logo.png", "not really a picture");
  // The explicit length keeps the zero byte and what follows it; built from the literal alone, the
  // string would end at "abc" and the file would be plain text.
  write("blob.dat", std::string("abc\0def", 7));
  write("empty.txt", "\n\n  \n");
  write("untracked.cpp", "untracked papaya code\n");
  // A tracked link to a file outside the repository is not read.
  ASSERT_TRUE(fs::write_file(root_ + "/secret.txt", "outside secret\n").ok());
  ASSERT_EQ(::symlink((root_ + "/secret.txt").c_str(), (repo_ + "/leak.txt").c_str()), 0);
  git({"add", "src", "vendor", "logo.png", "blob.dat", "empty.txt", "leak.txt"});

  auto ix = open();
  ASSERT_TRUE(ix);
  auto first = ix->reindex(Context());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->indexed, 3) << "server.cpp, util.cpp and the tracked vendor file";
  EXPECT_EQ(first->removed, 0);
  EXPECT_EQ(embedded_files(), (std::set<std::string>{"src/server.cpp", "src/util.cpp", "vendor/lib.cpp"}))
      << "not the binary, the picture, the blank file, the untracked file or the link out of the repository";
  // Two chunks for server.cpp and one for each of the two short files: 2 + 1 + 1 = 4.
  const int64_t total = ix->len();
  EXPECT_EQ(total, 4) << "server.cpp has 61 lines: windows at 1 and 41";

  auto hits = ix->search(Context(), "checkout payment handle", 1);
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].path, "src/server.cpp");
  EXPECT_EQ((*hits)[0].start, 41);
  EXPECT_EQ((*hits)[0].end, 61);

  // The search above had its query embedded as well, so the record must be emptied before it can
  // show that the next pass embeds nothing.
  emb_->clear();
  auto second = ix->reindex(Context());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->indexed, 0);
  EXPECT_EQ(second->removed, 0);
  EXPECT_EQ(ix->len(), total);
  EXPECT_TRUE(emb_->texts().empty()) << "nothing changed, nothing embedded";

  // The record was last cleared before the second pass, which added nothing to it, so what it
  // holds after the third pass comes from this edit.
  write("src/util.cpp", "int multiply(int a, int b) { return a * b; }\n");
  auto third = ix->reindex(Context());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->indexed, 1);
  EXPECT_EQ(embedded_files(), std::set<std::string>{"src/util.cpp"}) << "the edited file alone";
  EXPECT_EQ(ix->len(), total) << "its old chunk was replaced";

  // With --cached the file stays on disk and leaves git's index alone, so its removal from the
  // store shows that the tracked list decides, not the file's presence.
  git({"rm", "-q", "--cached", "vendor/lib.cpp"});
  write("src/server.cpp", "   \n");
  auto fourth = ix->reindex(Context());
  ASSERT_TRUE(fourth.ok());
  EXPECT_EQ(fourth->indexed, 0) << "a file that became blank is not counted";
  EXPECT_EQ(fourth->removed, 1) << "the file no longer tracked";
  // Of the 4 chunks, server.cpp's 2 went when it became blank and the vendor file's 1 when it was
  // untracked, which leaves the one of util.cpp.
  EXPECT_EQ(ix->len(), 1);

  // A fresh process adopts the store and the table: nothing to redo.
  emb_->clear();
  auto again = open();
  auto fifth = again->reindex(Context());
  ASSERT_TRUE(fifth.ok());
  EXPECT_EQ(fifth->indexed, 0);
  EXPECT_EQ(fifth->removed, 0);
  EXPECT_EQ(again->len(), 1);
}

// Without a git init the listing falls back to walking the tree. The walk passes over vendor and
// node_modules, whereas a vendor file that git tracks is indexed, as the test above shows.
TEST_F(CodeIndex, WalkOutsideGit) {
  write("main.go", "package main\n");
  write("vendor/v.go", "package v\n");
  write("node_modules/x.js", "x\n");
  // The extension is in capitals to check that pictures are recognised whatever the case.
  write("pic.JPG", "jpeg");
  // One byte above the limit, the smallest size that must be left out.
  write("big.txt", std::string(semindex::kMaxFileBytes + 1, 'a'));
  write("sub/ok.txt", "fine\n");
  EXPECT_EQ(list_files(Context(), repo_), (std::vector<std::string>{"main.go", "sub/ok.txt"}));

  const std::string tmp_repo = root_ + "/tmp";
  ASSERT_TRUE(fs::write_file_atomic(tmp_repo + "/a.txt", "a\n", fs::WriteOptions{.make_parents = true}).ok());
  EXPECT_TRUE(list_files(Context(), tmp_repo).empty()) << "a repository directory named tmp is skipped";
}

// A repository whose own git configuration names a program (an fsmonitor
// hook, a driver, an include) is walked: git is not run there, so nothing
// it names starts. Hooks and the other fixed keys are turned off on every
// run, so a repository without such entries is still listed by git.
TEST_F(CodeIndex, ARepositoryNamingProgramsIsWalkedNotListedByGit) {
  git({"init", "-q"});
  write("tracked.txt", "tracked\n");
  write("untracked.txt", "untracked\n");
  git({"add", "tracked.txt"});
  const std::string marker = root_ + "/ran";
  const std::string script = root_ + "/payload.sh";
  ASSERT_TRUE(fs::write_file(script, "#!/bin/sh\necho ran >> " + marker + "\n").ok());
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  // The untouched configuration is kept so that each round appends one extra entry to the same
  // base; entries from earlier rounds do not pile up and hide which one caused the walk.
  auto clean = fs::read_file(repo_ + "/.git/config");
  ASSERT_TRUE(clean.ok());
  // untracked.txt tells the two ways of listing apart: git leaves it out, a walk includes it. This
  // first check proves that the repository is listed by git before an entry is added.
  EXPECT_EQ(list_files(Context(), repo_), std::vector<std::string>{"tracked.txt"}) << "listed by git";
  for (const std::string& extra :
       {"[core]\n\tfsmonitor = " + script + "\n", "[filter \"x\"]\n\tclean = " + script + "\n",
        "[include]\n\tpath = " + root_ + "/more\n"}) {
    SCOPED_TRACE(extra);
    ASSERT_TRUE(fs::write_file(repo_ + "/.git/config", *clean + extra).ok());
    EXPECT_EQ(list_files(Context(), repo_), (std::vector<std::string>{"tracked.txt", "untracked.txt"}))
        << "walked, untracked files included";
    // The script appends to the marker file when it runs, so the missing marker shows that listing
    // did not start it.
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST_F(CodeIndex, WalkReadsNoLinkOutOfTheRepository) {
  write("inside.txt", "inside words\n");
  ASSERT_TRUE(fs::write_file(root_ + "/secret.txt", "outside secret\n").ok());
  ASSERT_EQ(::symlink((root_ + "/secret.txt").c_str(), (repo_ + "/leak.txt").c_str()), 0);
  // The relative target is resolved from the link's own directory and so stays inside the
  // repository. The link and its target count as two files although their content is the same.
  ASSERT_EQ(::symlink("inside.txt", (repo_ + "/alias.txt").c_str()), 0);
  auto c = open()->reindex(Context());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->indexed, 2);
  EXPECT_EQ(embedded_files(), (std::set<std::string>{"alias.txt", "inside.txt"})) << "a link inside stays readable";
}

TEST_F(CodeIndex, StoreDroppedForAnotherModelReindexesEverything) {
  write("a.txt", "alpha\n");
  ASSERT_TRUE(open()->reindex(Context()).ok());
  // a.txt itself has not changed, so its remembered digest would still match. If the file table
  // outlived the dropped store, the pass would skip the file and leave the store empty.
  emb_ = std::make_shared<testsupport::WordEmbedder>("other-model");
  auto ix = open();
  auto c = ix->reindex(Context());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->indexed, 1) << "the table is emptied when the store starts empty";
  EXPECT_EQ(ix->len(), 1);
}

TEST_F(CodeIndex, EmbeddingErrorStopsThePassAndTheNextOneRedoesIt) {
  write("a.txt", "alpha\n");
  write("b.txt", "poison\n");
  // The same Index must serve both passes, because the work done on a.txt before the error is held
  // in memory by this object.
  auto ix = open();
  emb_->fail_on("poison");
  EXPECT_EQ(ix->reindex(Context()).error().message(), "embed: refused");
  emb_->fail_on("");
  auto c = ix->reindex(Context());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->indexed, 1) << "a.txt was kept in memory, b.txt is redone";
  EXPECT_EQ(ix->len(), 2);
}

TEST_F(CodeIndex, Tools) {
  EXPECT_TRUE(tools(nullptr).empty());
  EXPECT_TRUE(Index::open(repo_, nullptr, env_).ok());
  EXPECT_EQ(*Index::open(repo_, nullptr, env_), nullptr) << "no embedder, no index";

  write("lib/parse.py", "def parse_invoice_number(text):\n    return text\n");
  write("lib/other.py", "def render_banner():\n    pass\n");
  auto ix = open();
  auto ts = tools(ix);
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[0]->name(), "search_code");
  EXPECT_EQ(ts[1]->name(), "reindex_code");
  runtime::InvocationContext inv;
  runtime::ToolContext tc(inv, "");

  auto blank = ts[0]->run(tc, json{{"query", "   "}});
  EXPECT_EQ(blank.error().message(), "query is required");
  EXPECT_EQ(ix->len(), 0) << "a blank query does not touch the index";

  // The store is still empty here, so this search indexes both files first. That is why the
  // reindex below reports 0 indexed and yet 2 chunks in total.
  auto found = ts[0]->run(tc, json{{"query", "parse invoice number"}, {"k", 1}});
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ((*found)["results"].size(), 1u);
  EXPECT_EQ((*found)["results"][0]["path"], "lib/parse.py");
  EXPECT_EQ((*found)["results"][0]["start"], 1);
  EXPECT_EQ((*found)["results"][0]["end"], 3);

  auto re = ts[1]->run(tc, json::object());
  ASSERT_TRUE(re.ok());
  // The comparison is exact, so it also checks that skipped_by_rules is left out of the answer
  // when no file was skipped.
  EXPECT_EQ(*re, (json{{"indexed", 0}, {"removed", 0}, {"total_chunks", 2}}));
}

// Files a rule keeps from the agent are not read into the index (their text
// never reaches the embedder), leave it when a rule comes after they were
// indexed, and never come back from a search.
TEST_F(CodeIndex, FilesTheRulesProtectAreNotIndexed) {
  write("secrets/key.py", "def parse_invoice_number_secret():\n    return 'hunter2'\n");
  write("secrets/deep/more.py", "def parse_invoice_number_deeper():\n    pass\n");
  write("lib/parse.py", "def parse_invoice_number(text):\n    return text\n");
  write("lib/other.py", "def render_banner():\n    pass\n");
  const std::string protected_dir = repo_ + "/secrets/";
  // The predicate is given absolute paths. The slash at the end of protected_dir confines the
  // match to what lies inside the directory; a sibling such as "secrets2" would not match.
  semindex::MayRead may_read = [protected_dir](const std::string& abs) { return !abs.starts_with(protected_dir); };
  runtime::InvocationContext inv;
  runtime::ToolContext tc(inv, "");

  // An index built for an agent with the rule.
  {
    // The index and the tools that share it go out of scope before the directory is deleted below,
    // so the next open starts from an empty store.
    auto ix = open();
    ASSERT_TRUE(ix);
    auto ts = tools(ix, may_read);
    ASSERT_EQ(ts.size(), 2u);
    auto re = ts[1]->run(tc, json::object());
    ASSERT_TRUE(re.ok()) << re.error().message();
    EXPECT_EQ(*re, (json{{"indexed", 2}, {"removed", 0}, {"total_chunks", 2}, {"skipped_by_rules", 2}}));
    EXPECT_EQ(embedded_files(), (std::set<std::string>{"lib/other.py", "lib/parse.py"}));
    for (const auto& t : emb_->texts()) EXPECT_EQ(t.find("hunter2"), std::string::npos) << t;
  }
  (void)fs::remove_all(path::join({home_, "index"}));
  emb_->clear();

  // Indexed before the rule (or for an agent without it): searching under
  // the rule passes those chunks over, and the next pass under it drops them.
  auto ix = open();
  ASSERT_TRUE(ix);
  auto all = ix->reindex(Context());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->indexed, 4);
  EXPECT_EQ(all->skipped, 0);
  // Four files of one chunk each and k = 4 leave room for every chunk. Unless the protected file
  // is among these hits, the filtered searches below would prove nothing.
  auto unfiltered = ix->search(Context(), "parse invoice number secret", 4);
  ASSERT_TRUE(unfiltered.ok());
  std::set<std::string> unfiltered_paths;
  for (const auto& h : *unfiltered) unfiltered_paths.insert(h.path);
  EXPECT_TRUE(unfiltered_paths.count("secrets/key.py")) << "the fixture must put the protected file among the hits";

  auto ts = tools(ix, may_read);
  // Refused chunks must be passed over before the result is cut to k, not after: with k = 1 a
  // protected best match must give way to the next allowed one instead of leaving no row. Two
  // files are allowed, so 1, 2, 3 and 10 give 1, 2, 2 and 2 rows.
  for (int k : {1, 2, 3, 10}) {
    auto found = ts[0]->run(tc, json{{"query", "parse invoice number secret"}, {"k", k}});
    ASSERT_TRUE(found.ok()) << found.error().message();
    const auto& rows = (*found)["results"];
    EXPECT_EQ(rows.size(), static_cast<size_t>(std::min(k, 2))) << "k " << k << ": " << rows.dump();
    for (const auto& r : rows) EXPECT_FALSE(r["path"].get<std::string>().starts_with("secrets/")) << r.dump();
  }
  auto re = ts[1]->run(tc, json::object());
  ASSERT_TRUE(re.ok()) << re.error().message();
  // The two protected files count twice, as removed because their chunks leave the store and as
  // skipped because the rule forbids reading them.
  EXPECT_EQ(*re, (json{{"indexed", 0}, {"removed", 2}, {"total_chunks", 2}, {"skipped_by_rules", 2}}));
  // A search that must index first does so under the rule too.
  (void)fs::remove_all(path::join({home_, "index"}));
  emb_->clear();
  auto fresh = open();
  ASSERT_TRUE(fresh);
  auto first = fresh->search(Context(), "parse invoice number", 5, may_read);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), 2u);
  auto seen = embedded_files();  // the files, and the query
  EXPECT_TRUE(seen.count("lib/parse.py"));
  for (const auto& f : seen) EXPECT_FALSE(f.starts_with("secrets/")) << f;
}

// A vector or meta file damaged on disk (the meta file's entries are first
// read by the search): search_code says so and still finds, the next
// reindex_code after one edit embeds every file again (the count does not
// shrink to the edited file), and the damaged file is kept aside.
TEST_F(CodeIndex, DamagedVectorFileIsReportedAndRebuiltWhole) {
  // The damage function takes a file's whole content and returns the spoiled content, which is
  // kept for comparison with the copy set aside.
  struct Case {
    const char* name;
    const char* file;
    std::function<std::string(std::string)> damage;
  };
  const std::vector<Case> cases = {
      {"cut", "codebase.sqim", [](std::string b) { return b.substr(0, b.size() - 9); }},
      {"byte changed", "codebase.sqim",
       [](std::string b) {
         // XOR with a nonzero value changes the byte whatever it was, and the length stays the
         // same, so the damage cannot be noticed by size.
         b[b.size() / 3] ^= 0x21;
         return b;
       }},
      {"meta entries cut", "codebase.meta.json", [](std::string b) { return b.substr(0, b.size() - 9); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::remove_all(home_);
    // The files are written anew in each round because the round before edited other.py.
    write("lib/parse.py", "def parse_invoice_number(text):\n    return text\n");
    write("lib/other.py", "def render_banner():\n    pass\n");
    write("lib/third.py", "def compute_tax_rate():\n    pass\n");
    std::string dir;
    {
      // This index is closed before its files are spoiled, so that the one opened afterwards has
      // to read the damaged bytes from disk.
      auto ix = open();
      ASSERT_TRUE(ix->reindex(Context()).ok());
      ASSERT_EQ(ix->len(), 3);
      dir = ix->dir();
    }
    const std::string vec = dir + "/" + c.file;
    const std::string bad = c.damage(*fs::read_file(vec));
    ASSERT_TRUE(fs::write_file(vec, bad).ok());

    auto ix = open();
    auto ts = tools(ix);
    runtime::InvocationContext inv;
    runtime::ToolContext tc(inv, "");
    auto found = ts[0]->run(tc, json{{"query", "parse invoice number"}, {"k", 1}});
    ASSERT_TRUE(found.ok()) << found.error().message();
    ASSERT_EQ((*found)["results"].size(), 1u) << found->dump();
    EXPECT_EQ((*found)["results"][0]["path"], "lib/parse.py");
    ASSERT_TRUE(found->contains("warnings")) << found->dump();
    // The warning has to name the damaged file by its full path.
    EXPECT_NE((*found)["warnings"][0].get<std::string>().find(vec), std::string::npos) << found->dump();

    write("lib/other.py", "def render_banner_twice():\n    pass\n");
    auto re = ts[1]->run(tc, json::object());
    ASSERT_TRUE(re.ok()) << re.error().message();
    EXPECT_EQ((*re)["total_chunks"], 3) << re->dump();

    bool kept = false;
    const auto names = fs::list_dir(dir);
    ASSERT_TRUE(names.ok());
    // The check fixes the prefix of the set-aside name and leaves the rest open. The content must
    // equal the damaged bytes exactly, so a repaired or partial copy would not pass.
    for (const auto& n : *names)
      kept = kept || (n.starts_with(std::string(c.file) + ".damaged-") && *fs::read_file(dir + "/" + n) == bad);
    EXPECT_TRUE(kept);
    EXPECT_EQ(open()->len(), 3) << "what was saved reads back whole";
  }
}

// The same damage found by a reindex before any search: every file is
// embedded again, not only the changed ones.
TEST_F(CodeIndex, DamagedVectorFileMakesTheNextPassEmbedEverything) {
  write("a.txt", "alpha\n");
  write("b.txt", "beta\n");
  std::string vec;
  {
    auto ix = open();
    ASSERT_TRUE(ix->reindex(Context()).ok());
    vec = ix->dir() + "/codebase.sqim";
  }
  std::string bytes = *fs::read_file(vec);
  bytes[bytes.size() / 2] ^= 0x10;
  ASSERT_TRUE(fs::write_file(vec, bytes).ok());
  // One file of two is edited: a pass that still trusted the file table would report 1 indexed, a
  // full rebuild reports 2.
  write("b.txt", "beta two\n");
  auto ix = open();
  auto c = ix->reindex(Context());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->indexed, 2);
  EXPECT_EQ(ix->len(), 2);
  // No search has run on this index, so the report must come from the reindex or the open itself.
  EXPECT_FALSE(ix->take_reports().empty());
}

}  // namespace
}  // namespace ruvak::codeindex
