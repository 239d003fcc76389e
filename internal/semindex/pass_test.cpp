// A pass that embeds several sources at once must leave the store and the
// file table exactly as a pass of one source at a time does: the same ids,
// the same vectors (the saved vector file byte for byte), the same table, the
// same count or error.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "internal/semindex/corpus.hpp"
#include "internal/semindex/semindex.hpp"
#include "sorqel/sorqel.hpp"
#include "tests/support/embed/word_embedder.hpp"
#include "tests/support/sorqel/index_content.hpp"

namespace ruvak::semindex {
namespace {

// The word embedder, answering each request after a pause that depends on
// its first text (0 to 3 ms), so that requests sent in one order finish in
// another.
class UnevenEmbedder : public embed::Embedder {
 public:
  int64_t dim() const override { return words_.dim(); }
  std::string model() const override { return words_.model(); }
  Result<embed::Vectors> embed(const Context& ctx, const std::vector<std::string>& texts) override {
    if (!texts.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(fnv1a64(texts[0]) % 4));
    return words_.embed(ctx, texts);
  }
  void fail_on(std::string needle) { words_.fail_on(std::move(needle)); }

 private:
  testsupport::WordEmbedder words_;
};

// Source `i` of version `v`: one to three lines, an item per line.
std::string source_text(int i, int v) {
  std::string s;
  for (int line = 0; line <= i % 3; ++line) {
    s += "word" + std::to_string(i) + " version" + std::to_string(v) + " line" + std::to_string(line) + "\n";
  }
  return s;
}

std::string source_key(int i) { return fmt::format("f{:02}", i); }

std::vector<Item> source_items(const std::string& key, const std::string& text) {
  std::vector<Item> items;
  int n = 0;
  for (auto line : split_lines(text)) {
    if (line.find_first_not_of(" ") == std::string_view::npos) continue;
    items.push_back(Item{item_id({key, std::to_string(n++)}), key + "\n" + std::string(line), "{}"});
  }
  return items;
}

using Sources = std::map<std::string, std::string>;  // key to text; a blank text makes no items

PassSources sources_of(const Sources& src) {
  auto it = std::make_shared<Sources::const_iterator>(src.begin());
  return [&src, it]() -> std::optional<PassSource> {
    if (*it == src.end()) return std::nullopt;
    auto [key, text] = **it;
    ++*it;
    return PassSource{key, sha256_hex(text), [key, text] { return source_items(key, text); }};
  };
}

// What a pass left: its count or error, and the saved files.
struct PassOutcome {
  std::string result;
  std::string vectors, meta, table;  // the index's content, the saved meta and table files
  FileTable files;
  std::map<uint64_t, bool> present;  // every id the sources ever made: in the store?
};

PassOutcome run_passes(const std::string& dir, int concurrency, const Sources& before, const Sources& after,
                       const std::string& poison) {
  PassOutcome out;
  auto emb = std::make_shared<UnevenEmbedder>();
  auto store = Store::open(dir + "/idx", emb);
  EXPECT_TRUE(store.ok());
  FileTable table;
  if (!before.empty()) {
    auto first = update_sources(Context(), **store, table, sources_of(before), concurrency);
    EXPECT_TRUE(first.ok()) << first.error().message();
  }
  emb->fail_on(poison);
  auto second = update_sources(Context(), **store, table, sources_of(after), concurrency);
  out.result = second.ok() ? std::to_string(*second) : "error: " + second.error().message();
  EXPECT_TRUE((*store)->save().ok());
  EXPECT_TRUE(save_file_table(dir + "/idx.files.json", table).ok());
  out.vectors = test_support::index_content(dir + "/idx.sqim");
  out.meta = fs::read_file(dir + "/idx.meta.json").value_or("");
  out.table = fs::read_file(dir + "/idx.files.json").value_or("");
  out.files = table;
  for (const auto* src : {&before, &after}) {
    for (const auto& [key, text] : *src) {
      for (const auto& item : source_items(key, text)) out.present[item.id] = (*store)->contains(item.id);
    }
  }
  return out;
}

TEST(IndexPass, SeveralAtOnceLeavesWhatOneAtATimeLeaves) {
  constexpr int kSources = 24;
  Sources v1, v2, edited;
  for (int i = 0; i < kSources; ++i) {
    v1[source_key(i)] = source_text(i, 1);
    v2[source_key(i)] = source_text(i, 2);
  }
  edited = v1;
  for (int i : {2, 7, 8, 15, 23}) edited[source_key(i)] = source_text(i, 2);
  edited[source_key(4)] = "\n  \n";  // blank now: its chunks go, its entry too
  Sources poisoned_v2 = v2;
  poisoned_v2[source_key(11)] = "poison " + source_text(11, 2);
  Sources poisoned_v1 = v1;
  poisoned_v1[source_key(5)] = "poison " + source_text(5, 1);

  struct Case {
    std::string name;
    Sources before, after;
    std::string poison;
    std::string want_result;
    // Per key: the version whose digest the table holds (0: no entry).
    std::map<std::string, int> want_versions;
  };
  auto versions = [&](std::function<int(int)> f) {
    std::map<std::string, int> m;
    for (int i = 0; i < kSources; ++i) m[source_key(i)] = f(i);
    return m;
  };
  const std::vector<Case> cases = {
      {"first pass", {}, v1, "", "24", versions([](int) { return 1; })},
      {"edits, a blank source and unchanged ones", v1, edited, "", "5", versions([](int i) {
         return i == 4 ? 0 : (i == 2 || i == 7 || i == 8 || i == 15 || i == 23) ? 2 : 1;
       })},
      {"every source changed, the twelfth refused", v1, poisoned_v2, "poison", "error: embed: refused",
       versions([](int i) { return i < 11 ? 2 : 1; })},
      {"first pass, the sixth refused", {}, poisoned_v1, "poison", "error: embed: refused", versions([](int i) {
         return i < 5 ? 1 : 0;
       })},
  };
  for (const auto& c : cases) {
    auto dir = *fs::make_temp_dir("indexpass-");
    auto one = run_passes(dir + "/one", 1, c.before, c.after, c.poison);
    auto many = run_passes(dir + "/many", kPassConcurrency, c.before, c.after, c.poison);
    EXPECT_EQ(one.result, c.want_result) << c.name;
    std::map<std::string, int> got_versions;
    for (int i = 0; i < kSources; ++i) {
      auto rec = one.files.find(source_key(i));
      int v = 0;
      for (int cand : {1, 2}) {
        if (rec != one.files.end() && rec->second.hash == sha256_hex(source_text(i, cand))) v = cand;
      }
      got_versions[source_key(i)] = v;
    }
    EXPECT_EQ(got_versions, c.want_versions) << c.name;

    EXPECT_EQ(many.result, one.result) << c.name;
    EXPECT_EQ(many.table, one.table) << c.name;
    EXPECT_EQ(many.meta, one.meta) << c.name;
    EXPECT_EQ(many.present, one.present) << c.name;
    EXPECT_FALSE(one.vectors.empty()) << c.name;
    EXPECT_TRUE(many.vectors == one.vectors) << c.name << ": the indexes differ";
    (void)fs::remove_all(dir);
  }
}

TEST(IndexPass, RefusedSourceLosesItsOldChunksAndLaterOnesKeepTheirs) {
  // What a pass of one source at a time leaves on an error, spelled out: the
  // refused source's old chunks were removed before its request failed; the
  // sources after it were not touched.
  Sources v1, v2;
  for (int i = 0; i < 6; ++i) {
    v1[source_key(i)] = source_text(i, 1);
    v2[source_key(i)] = source_text(i, 2);
  }
  v2[source_key(2)] = "poison " + source_text(2, 2);
  for (int concurrency : {1, kPassConcurrency}) {
    auto dir = *fs::make_temp_dir("indexpass-");
    auto got = run_passes(dir, concurrency, v1, v2, "poison");
    for (int i = 0; i < 6; ++i) {
      const std::string key = source_key(i);
      // Both versions of a source have the same ids.
      for (const auto& item : source_items(key, v1.at(key))) {
        EXPECT_EQ(got.present.at(item.id), i != 2) << "concurrency " << concurrency << ", chunk of " << key;
      }
      const std::string want_text = i < 2 ? v2.at(key) : v1.at(key);
      EXPECT_EQ(got.files.at(key).hash, sha256_hex(want_text)) << "concurrency " << concurrency << ", " << key;
    }
    (void)fs::remove_all(dir);
  }
}

// Holds every request until `want` requests are running at once (or a
// generous wait passes), and remembers the most it saw together.
class GatheringEmbedder : public embed::Embedder {
 public:
  explicit GatheringEmbedder(int want) : want_(want) {}
  int64_t dim() const override { return words_.dim(); }
  std::string model() const override { return words_.model(); }
  Result<embed::Vectors> embed(const Context& ctx, const std::vector<std::string>& texts) override {
    {
      std::unique_lock<std::mutex> l(mu_);
      ++running_;
      most_ = std::max(most_, running_);
      cv_.notify_all();
      cv_.wait_for(l, std::chrono::seconds(20), [&] { return most_ >= want_; });
      --running_;
    }
    return words_.embed(ctx, texts);
  }
  int most() {
    std::lock_guard<std::mutex> g(mu_);
    return most_;
  }

 private:
  testsupport::WordEmbedder words_;
  int want_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0, most_ = 0;
};

TEST(IndexPass, RequestsOfSeveralSourcesRunTogether) {
  Sources src;
  for (int i = 0; i < 20; ++i) src[source_key(i)] = source_text(i, 1);
  auto dir = *fs::make_temp_dir("indexpass-");
  auto emb = std::make_shared<GatheringEmbedder>(kPassConcurrency);
  auto store = Store::open(dir + "/idx", emb);
  ASSERT_TRUE(store.ok());
  FileTable table;
  auto n = update_sources(Context(), **store, table, sources_of(src), kPassConcurrency);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 20);
  EXPECT_EQ(emb->most(), kPassConcurrency) << "the pass keeps that many requests running";
  (void)fs::remove_all(dir);
}

}  // namespace
}  // namespace ruvak::semindex
