/*
 * Tests the documentation index and its tools against real files in a temporary directory, with a
 * test embedder that records the texts it is given. Each test writes files under one or two roots,
 * then drives the functions directly or runs a tool by name and checks its JSON. The index files
 * live under the same temporary directory, so a test can delete, damage or reopen them. Several
 * tests depend on the order of their steps, because later passes build on what earlier ones
 * stored.
 */
#include "internal/docindex/docindex.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "internal/semindex/semindex.hpp"
#include "platform/runtime/contexts.hpp"
#include "platform/runtime/tool.hpp"
#include "tests/support/embed/word_embedder.hpp"

namespace ruvak::docindex {
namespace {

using nlohmann::json;

// Gives each test its own directory tree, environment and embedder. `a_` and `b_` are siblings, so
// a test can use one as the root and the other as a place outside it.
class Docs : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *fs::make_temp_dir("docindex-");
    a_ = root_ + "/a";
    b_ = root_ + "/b";
    ASSERT_TRUE(fs::mkdir_all(a_).ok());
    ASSERT_TRUE(fs::mkdir_all(b_).ok());
    // Placing RUVAK_HOME inside the temporary directory puts the index files under
    // <root_>/home/index, where tests look for them and TearDown removes them.
    env_ = paths::Env::fixed({{"RUVAK_HOME", root_ + "/home"}}, root_, root_);
    emb_ = std::make_shared<testsupport::WordEmbedder>();
  }
  // The result is dropped on purpose: a failed cleanup does not fail the test.
  void TearDown() override { (void)fs::remove_all(root_); }
  std::string write(const std::string& p, const std::string& content) {
    EXPECT_TRUE(fs::write_file_atomic(p, content, fs::WriteOptions{.make_parents = true}).ok());
    return p;
  }
  // Stands in for the lookup of roots, so the environment and the machine's own directories have
  // no part in the test.
  RootsFn fixed(std::vector<std::string> r) {
    return [r] { return r; };
  }
  // Runs the tool of that name with a blank invocation context. An unknown name comes back as an
  // error, so it shows up in the caller's check of the result.
  Result<json> call(const std::vector<std::shared_ptr<runtime::Tool>>& ts, const std::string& name, json args) {
    runtime::InvocationContext inv;
    runtime::ToolContext tc(inv, "");
    for (const auto& t : ts)
      if (t->name() == name) return t->run(tc, args);
    return Error("no tool " + name);
  }
  std::string root_, a_, b_;
  paths::Env env_;
  std::shared_ptr<testsupport::WordEmbedder> emb_;
};

TEST_F(Docs, Roots) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::vector<std::string> want;
  };
  // These directories exist in all the cases, so the first case shows that a set RUVAK_DOCS_DIRS
  // suppresses the fallback and not merely that nothing was there to find.
  ASSERT_TRUE(fs::mkdir_all(root_ + "/web/docs").ok());
  ASSERT_TRUE(fs::mkdir_all(root_ + "/docs").ok());
  ASSERT_TRUE(fs::mkdir_all(root_ + "/site/docs").ok());
  // In the second case the text splits into " a ", the absolute path of `a_` with a slash and a
  // blank, an empty part and a path through "x/..". The first two become the same path, the empty
  // one is skipped and the last is cleaned to `b_`, although "x" does not exist.
  const std::vector<Case> cases = {
      {"only missing directories: no fallback", {{"RUVAK_DOCS_DIRS", root_ + "/nope:missing"}}, {}},
      {"one directory by two texts, blanks skipped",
       {{"RUVAK_DOCS_DIRS", " a : " + a_ + "/ ::" + root_ + "/x/../b"}},
       {a_, b_}},
      {"fixed candidates relative to the working directory", {}, {root_ + "/web/docs", root_ + "/docs"}},
      {"RUVAK_WEB_DIR", {{"RUVAK_WEB_DIR", " site "}}, {root_ + "/site/docs", root_ + "/docs"}},
  };
  for (const auto& c : cases) {
    auto got = roots(paths::Env::fixed(c.vars, root_, root_));
    // The candidates under /usr/share and beside the executable are not ours to control.
    std::erase_if(got, [&](const std::string& r) { return !path::within(root_, r); });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(Docs, ListingOncePerFileAndConfinedByRealPath) {
  write(a_ + "/guide.md", "# Guide\n");
  write(a_ + "/sub/x.md", "x\n");
  write(a_ + "/README.MD", "readme\n");
  write(a_ + "/notes.txt", "not markdown\n");
  // One byte over the limit, the smallest size that the listing must leave out.
  write(a_ + "/huge.md", std::string(semindex::kMaxFileBytes + 1, 'a'));
  write(b_ + "/secret.md", "outside the roots\n");
  ASSERT_EQ(::symlink((b_ + "/secret.md").c_str(), (a_ + "/escape.md").c_str()), 0);
  std::vector<std::string> got;
  // sub/x.md can be reached through both roots. The wider root comes first and claims it, hence
  // "sub/x.md" and not "x.md" under the nested root.
  for (const auto& f : list_doc_files({a_, a_ + "/sub"})) got.push_back(f.root + "|" + f.rel);
  // The order is by bytes, so the capital "R" of README.MD sorts before the "g" of guide.md.
  EXPECT_EQ(got, (std::vector<std::string>{a_ + "|README.MD", a_ + "|guide.md", a_ + "|sub/x.md"}))
      << "the nested root adds nothing; the link that leaves the root is not listed";
}

TEST_F(Docs, HeadingsAndChunkTexts) {
  std::string content = "# Top\nintro\n";
  for (int i = 3; i <= 49; ++i) content += "body " + std::to_string(i) + "\n";
  content += "## Setup\nconfigure the widget\n";  // line 50 is the heading
  std::string plain = "no heading here\njust words\n";
  write(a_ + "/top.md", content);
  write(a_ + "/plain.md", plain);

  auto ix = *Index::open(emb_, env_, fixed({a_}));
  ASSERT_TRUE(ix);
  auto c = ix->reindex(Context());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->indexed, 2);
  std::set<std::string> heads;
  // The first line of an embedded text is the path and heading. Collecting into a set merges the
  // windows of top.md; a label taken from the start of a window would add "top.md Top".
  for (const auto& t : emb_->texts()) heads.insert(t.substr(0, t.find('\n')));
  EXPECT_EQ(heads, (std::set<std::string>{"top.md Setup", "plain.md"}))
      << "the window's last line is the nearest heading; no heading, no blank after the path";

  auto hits = ix->search(Context(), "configure widget", 1);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  const auto& h = (*hits)[0];
  EXPECT_EQ(h.root, a_);
  EXPECT_EQ(h.path, "top.md");
  EXPECT_EQ(h.heading, "Setup");
  EXPECT_EQ(h.start, 41);
  EXPECT_EQ(h.end, 52);

  auto ts = tools(ix);
  auto plain_hit = call(ts, "search_docs", json{{"query", "just words heading"}, {"k", 1}});
  ASSERT_TRUE(plain_hit.ok()) << plain_hit.error().message();
  EXPECT_EQ((*plain_hit)["results"][0]["path"], "plain.md");
  // A passage without a heading has no such key at all, rather than an empty string.
  EXPECT_FALSE((*plain_hit)["results"][0].contains("heading"));
  EXPECT_EQ((*plain_hit)["results"][0]["text"], "no heading here\njust words");
  EXPECT_EQ(call(ts, "search_docs", json{{"query", " "}}).error().message(), "query is required");
}

TEST_F(Docs, IncrementalPasses) {
  write(a_ + "/one.md", "# One\nfirst\n");
  write(a_ + "/two.md", "# Two\nsecond\n");
  auto ix = *Index::open(emb_, env_, fixed({a_}));
  ASSERT_TRUE(ix->reindex(Context()).ok());
  const std::string table = root_ + "/home/index/docs.files.json";
  ASSERT_TRUE(fs::exists(table));
  // With the file gone, its absence after the next pass proves that nothing was written. The open
  // index still holds the table in memory, so both files count as unchanged.
  ASSERT_TRUE(fs::remove_file(table).ok());

  auto same = ix->reindex(Context());
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->indexed, 0);
  EXPECT_EQ(same->removed, 0);
  EXPECT_FALSE(fs::exists(table)) << "a pass that changes nothing writes nothing";

  // The file still exists but is now too large to be listed, so the pass treats it like a deleted
  // one and takes its passage out.
  write(a_ + "/two.md", std::string(semindex::kMaxFileBytes + 10, 'x'));
  auto grown = ix->reindex(Context());
  ASSERT_TRUE(grown.ok());
  EXPECT_EQ(grown->removed, 1) << "a file grown past the limit leaves the index";
  // The remaining passage is that of one.md, which is short enough for a single window.
  EXPECT_EQ(ix->len(), 1);
  // A removal alone is enough to make the pass save, even with nothing newly indexed.
  EXPECT_TRUE(fs::exists(table));

  auto re = call(tools(ix), "reindex_docs", json::object());
  ASSERT_TRUE(re.ok());
  EXPECT_EQ(*re, (json{{"indexed", 0}, {"removed", 0}, {"total_chunks", 1}}));
}

// A damaged vector file: search_docs reports it and still finds, the next
// reindex_docs after one edit embeds every file again, and the damaged file
// is kept aside.
TEST_F(Docs, DamagedVectorFileIsReportedAndRebuiltWhole) {
  write(a_ + "/one.md", "# One\nfirst mango\n");
  write(a_ + "/two.md", "# Two\nsecond papaya\n");
  write(a_ + "/three.md", "# Three\nthird kiwi\n");
  // This index is a temporary and is gone after the statement, so the one opened below has to load
  // its vectors from disk.
  ASSERT_TRUE((*Index::open(emb_, env_, fixed({a_})))->reindex(Context()).ok());
  const std::string vec = root_ + "/home/index/docs.sqim";
  // Cutting the vector file to 40 bytes damages it, while docs.files.json stays intact and still
  // lists all three files. Trusting that table would leave their passages missing.
  const std::string bad = fs::read_file(vec)->substr(0, 40);
  ASSERT_TRUE(fs::write_file(vec, bad).ok());

  auto ix = *Index::open(emb_, env_, fixed({a_}));
  auto found = call(tools(ix), "search_docs", json{{"query", "papaya"}, {"k", 1}});
  // The search succeeds despite the damage because it runs an indexing pass before it queries; the
  // trouble is told in `warnings`, which must name the file.
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ((*found)["results"].size(), 1u) << found->dump();
  EXPECT_EQ((*found)["results"][0]["path"], "two.md");
  ASSERT_TRUE(found->contains("warnings")) << found->dump();
  EXPECT_NE((*found)["warnings"][0].get<std::string>().find(vec), std::string::npos);

  // Just one file is edited, so a total of 3 shows that the other two are in the store as well; a
  // pass that embedded the edit alone would end with 1.
  write(a_ + "/two.md", "# Two\nsecond papaya again\n");
  auto re = call(tools(ix), "reindex_docs", json::object());
  ASSERT_TRUE(re.ok()) << re.error().message();
  EXPECT_EQ((*re)["total_chunks"], 3) << re->dump();
  bool kept = false;
  const auto names = fs::list_dir(root_ + "/home/index");
  ASSERT_TRUE(names.ok());
  for (const auto& n : *names) {
    // What follows "damaged-" in the name is not fixed, so the copy is recognised by its prefix
    // and by holding the same 40 bytes.
    kept = kept || (n.starts_with("docs.sqim.damaged-") && *fs::read_file(root_ + "/home/index/" + n) == bad);
  }
  EXPECT_TRUE(kept);
}

TEST_F(Docs, ReadDoc) {
  // There is no newline at the end, so the file has exactly six lines and reading the last one
  // gives "l6".
  write(a_ + "/guide.md", "l1\nl2\nl3\nl4\nl5\nl6");
  ASSERT_TRUE(fs::mkdir_all(a_ + "/dir").ok());
  write(b_ + "/outside.md", "secret\n");
  ASSERT_EQ(::symlink((b_ + "/outside.md").c_str(), (a_ + "/link.md").c_str()), 0);
  // A linked directory is a separate case from a linked file: the last part of the path is then an
  // ordinary file, and just the resolved path shows that it lies outside.
  ASSERT_EQ(::symlink(b_.c_str(), (a_ + "/linkdir").c_str()), 0);
  auto ts = nav_tools(fixed({a_}));
  ASSERT_EQ(ts.size(), 3u);
  struct Case {
    std::string name;
    json args;
    std::string want_content;  // or the error
    bool error = false;
  };
  // Five different cases share this message, followed by the path as asked for, so the answer does
  // not say whether a file outside the roots exists.
  const std::string not_found = "doc not found within documentation roots: ";
  // A start or end of 0 means no limit on that side. A start of 99 in six lines falls back to the
  // last line, while start 5 with end 2 is an empty range and not an error.
  const std::vector<Case> cases = {
      {"whole file", {{"path", " guide.md "}, {"start", 0}, {"end", 0}}, "l1\nl2\nl3\nl4\nl5\nl6"},
      {"start 5 to the end", {{"path", "guide.md"}, {"start", 5}, {"end", 0}}, "l5\nl6"},
      {"lines 1 to 3", {{"path", "guide.md"}, {"start", 0}, {"end", 3}}, "l1\nl2\nl3"},
      {"start past the end: the last line", {{"path", "guide.md"}, {"start", 99}, {"end", 0}}, "l6"},
      {"start after end: nothing", {{"path", "guide.md"}, {"start", 5}, {"end", 2}}, ""},
      {"absolute inside", {{"path", a_ + "/guide.md"}, {"start", 2}, {"end", 2}}, "l2"},
      {"climbing out", {{"path", "../b/outside.md"}, {"start", 0}, {"end", 0}}, not_found + "../b/outside.md", true},
      {"absolute outside",
       {{"path", b_ + "/outside.md"}, {"start", 0}, {"end", 0}},
       not_found + b_ + "/outside.md",
       true},
      {"a directory", {{"path", "dir"}, {"start", 0}, {"end", 0}}, not_found + "dir", true},
      {"a link to a file outside", {{"path", "link.md"}, {"start", 0}, {"end", 0}}, not_found + "link.md", true},
      {"through a linked directory",
       {{"path", "linkdir/outside.md"}, {"start", 0}, {"end", 0}},
       not_found + "linkdir/outside.md",
       true},
      {"blank path", {{"path", "  "}, {"start", 0}, {"end", 0}}, "path is required", true},
  };
  for (const auto& c : cases) {
    auto r = call(ts, "read_doc", c.args);
    // In these cases `want_content` holds the full error message instead of file text.
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.want_content) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ((*r)["path"], "guide.md") << c.name;
    // The model reads the text alone: the path is in it too.
    const std::string note = "[path: guide.md]";
    // An empty range yields the note alone, without the blank line that otherwise separates it
    // from the text.
    EXPECT_EQ((*r)["content"], c.want_content.empty() ? note : c.want_content + "\n\n" + note) << c.name;
  }
}

TEST_F(Docs, ListDocsAndTitles) {
  struct Case {
    std::string file, content, title;
  };
  const std::vector<Case> cases = {
      {"a.md", "intro\n## Second\n# First\n", "First"},
      {"b.md", "## Only second\n", "Only second"},
      {"c.md", "#\n#nospace\n", "nospace"},
      {"d.md", "plain\n", ""},
  };
  for (const auto& c : cases) write(a_ + "/" + c.file, c.content);
  auto r = call(nav_tools(fixed({a_})), "list_docs", json::object());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ((*r)["docs"].size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& d = (*r)["docs"][i];
    EXPECT_EQ(d["path"], cases[i].file);
    EXPECT_EQ(d.value("title", ""), cases[i].title) << cases[i].file;
    // A missing title must leave the key out; the default used in the check above would hide an
    // empty one.
    EXPECT_EQ(d.contains("title"), !cases[i].title.empty()) << cases[i].file;
  }
  // With no roots the list is an empty array, unlike grep_docs below, which answers null when
  // nothing matches.
  auto none = call(nav_tools(fixed({})), "list_docs", json::object());
  EXPECT_EQ((*none)["docs"], json::array());
}

TEST_F(Docs, GrepDocs) {
  std::string many;
  // 60 matching lines exceed the cap of 50 that a `max` of 0 stands for, so the result must be cut
  // and marked as truncated.
  for (int i = 0; i < 60; ++i) many += "match " + std::to_string(i) + "\n";
  write(a_ + "/many.md", many);
  write(a_ + "/same.md", "x\nfoo one\nx\nfoo three\n");
  write(b_ + "/same.md", "foo b1\nfoo b2\n");
  auto ts = nav_tools(fixed({a_, b_}));

  auto capped = call(ts, "grep_docs", json{{"pattern", "^match"}, {"max", 0}});
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ((*capped)["matches"].size(), 50u);
  EXPECT_EQ((*capped)["truncated"], true);

  auto two = call(ts, "grep_docs", json{{"pattern", "foo"}, {"max", 2}});
  ASSERT_TRUE(two.ok());
  EXPECT_EQ((*two)["matches"], (json{{{"path", "same.md"}, {"line", 2}, {"text", "foo one"}},
                                     {{"path", "same.md"}, {"line", 4}, {"text", "foo three"}}}));
  EXPECT_EQ((*two)["truncated"], true);

  auto all = call(ts, "grep_docs", json{{"pattern", "foo"}, {"max", 10}});
  ASSERT_TRUE(all.ok());
  std::vector<std::string> order;
  for (const auto& m : (*all)["matches"]) order.push_back(m["text"].get<std::string>());
  // Both files have the relative path same.md, so the line decides: "foo b1" on 1, then "foo one"
  // and "foo b2" on 2, then "foo three" on 4.
  EXPECT_EQ(order, (std::vector<std::string>{"foo b1", "foo one", "foo b2", "foo three"}))
      << "equal paths interleave by line; at one line the file read first comes first";
  // The key is absent, not false, when all the matches fit.
  EXPECT_FALSE(all->contains("truncated"));

  auto none = call(ts, "grep_docs", json{{"pattern", "zebra"}, {"max", 0}});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE((*none)["matches"].is_null());

  auto bad = call(ts, "grep_docs", json{{"pattern", "[unclosed"}, {"max", 0}});
  ASSERT_FALSE(bad.ok());
  // Finding the text at position 0 checks a prefix, which leaves the rest of the pattern library's
  // message open.
  EXPECT_EQ(bad.error().message().rfind("invalid pattern: missing ]", 0), 0u) << bad.error().message();
  EXPECT_EQ(call(ts, "grep_docs", json{{"pattern", " "}, {"max", 0}}).error().message(), "pattern is required");
}

// A documentation file the agent's rules keep from it: not embedded, not
// found by search_docs (also when indexed before the rule), not listed, read
// or searched by the navigation tools.
TEST_F(Docs, FilesTheRulesProtectAreLeftOut) {
  write(a_ + "/open.md", "# Open\npapaya guide\n");
  write(a_ + "/private/plan.md", "# Plan\npapaya secret hunter2\n");
  // The closing slash limits the rule to what lies below the directory; a sibling such as
  // "private-notes" would not match.
  const std::string protected_dir = a_ + "/private/";
  semindex::MayRead may_read = [protected_dir](const std::string& abs) { return !abs.starts_with(protected_dir); };

  auto nav = nav_tools(fixed({a_}), may_read);
  auto listed = call(nav, "list_docs", json::object());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ((*listed)["docs"].size(), 1u);
  EXPECT_EQ((*listed)["docs"][0]["path"], "open.md");
  auto read = call(nav, "read_doc", json{{"path", "private/plan.md"}, {"start", 0}, {"end", 0}});
  ASSERT_FALSE(read.ok());
  // A file inside the root that a rule refuses gets its own message, distinct from the one for a
  // path not found.
  EXPECT_EQ(read.error().message(), "reading private/plan.md is denied by a permission rule");
  EXPECT_TRUE(call(nav, "read_doc", json{{"path", "open.md"}, {"start", 0}, {"end", 0}}).ok());
  auto grep = call(nav, "grep_docs", json{{"pattern", "papaya"}, {"max", 0}});
  ASSERT_TRUE(grep.ok());
  ASSERT_EQ((*grep)["matches"].size(), 1u);
  EXPECT_EQ((*grep)["matches"][0]["path"], "open.md");

  auto ix = *Index::open(emb_, env_, fixed({a_}));
  auto re = call(tools(ix, may_read), "reindex_docs", json::object());
  ASSERT_TRUE(re.ok());
  // The refused file is counted apart from `removed`, which stays 0 because nothing had been
  // stored for it yet.
  EXPECT_EQ(*re, (json{{"indexed", 1}, {"removed", 0}, {"total_chunks", 1}, {"skipped_by_rules", 1}}));
  // This check has to come before the pass without the rule below, which does hand the protected
  // text to the embedder.
  for (const auto& t : emb_->texts()) EXPECT_EQ(t.find("hunter2"), std::string::npos) << t;

  // Indexed without the rule, then searched and indexed again under it.
  auto all = ix->reindex(Context());
  ASSERT_TRUE(all.ok());
  // open.md is unchanged since the pass before, so just the formerly refused plan.md is new.
  EXPECT_EQ(all->indexed, 1);
  auto unfiltered = ix->search(Context(), "papaya secret hunter2", 2);
  ASSERT_TRUE(unfiltered.ok());
  ASSERT_EQ(unfiltered->size(), 2u);
  auto found = call(tools(ix, may_read), "search_docs", json{{"query", "papaya secret hunter2"}, {"k", 2}});
  ASSERT_TRUE(found.ok()) << found.error().message();
  // Both passages are in the store and `k` is 2, so the single result shows that the rule also
  // filters what was indexed before it applied.
  ASSERT_EQ((*found)["results"].size(), 1u) << found->dump();
  EXPECT_EQ((*found)["results"][0]["path"], "open.md");
  auto again = ix->reindex(Context(), semindex::kPassConcurrency, may_read);
  ASSERT_TRUE(again.ok());
  // The refused file counts twice in this pass: as skipped, because it was not read, and as
  // removed, because its stored passage is dropped.
  EXPECT_EQ(again->removed, 1);
  EXPECT_EQ(again->skipped, 1);
}

}  // namespace
}  // namespace ruvak::docindex
