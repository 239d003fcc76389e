/*
 * Exercises the semantic store and the incremental indexing helpers against real files in a
 * temporary directory. A fixture supplies the directory and a fake embedder whose vectors depend
 * on nothing but the text and the dimension, so a stored text queried word for word comes out on
 * top and the expected ids are known in advance. The tests put items in, save, and open a second
 * store over the same base path, which is how they tell what reached the disk from what was in
 * memory. Several alter the saved files by hand between two opens, so they depend on the exact
 * text the store writes.
 */
#include "internal/semindex/semindex.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "internal/semindex/corpus.hpp"

namespace ruvak::semindex {
namespace {

// Deterministic unit vectors: the text's bytes spread over `dim` components;
// a text starting with "short:" gets one component less.
class FakeEmbedder : public embed::Embedder {
 public:
  FakeEmbedder(std::string model, int64_t dim) : model_(std::move(model)), dim_(dim) {}
  int64_t dim() const override { return dim_; }
  std::string model() const override { return model_; }
  Result<embed::Vectors> embed(const Context&, const std::vector<std::string>& texts) override {
    // Counts calls, not texts: a batch of many items adds one.
    ++calls;
    embed::Vectors out;
    for (const auto& t : texts) {
      // The small base value keeps an empty text from giving a zero vector, which could not be
      // scaled to unit length.
      std::vector<float> v(static_cast<size_t>(dim_), 0.01f);
      // The position enters the index so that the order of the letters matters. With 64 components
      // "ab" raises 97 % 64 = 33 and (7 + 98) % 64 = 41, while "ba" raises 34 and 40.
      for (size_t i = 0; i < t.size(); ++i) v[(i * 7 + static_cast<unsigned char>(t[i])) % v.size()] += 1.0f;
      // Cut before normalising, so that the vector is still of unit length and its size (63
      // instead of 64) is the one thing a store can refuse.
      if (t.rfind("short:", 0) == 0) v.pop_back();
      embed::normalize(v);
      out.push_back(std::move(v));
    }
    return out;
  }
  std::string model_;
  int64_t dim_;
  int calls = 0;
};

// The base path lies in a subdirectory that SetUp does not create, so a test can see whether the
// store made it. Tests share the embedder through emb_, which also lets them read its call count.
class SemStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *fs::make_temp_dir("semindex-");
    base_ = dir_ + "/idx/code";
    emb_ = std::make_shared<FakeEmbedder>("m1", 64);
  }
  void TearDown() override { (void)fs::remove_all(dir_); }
  // A null argument means the fixture's own embedder, so a store without one cannot be had here
  // and WithoutEmbedder calls Store::open itself. Each call gives a fresh store over the same
  // files, which stands for a restart of the program.
  std::unique_ptr<Store> open(embed::EmbedderPtr e = nullptr) {
    auto s = Store::open(base_, e ? e : emb_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  // The ids come in the order of the hits, best first, so comparing two lists compares the ranking
  // too.
  std::vector<uint64_t> top_ids(Store& s, const std::string& q, int k = 3) {
    auto hits = s.query(Context(), q, k);
    EXPECT_TRUE(hits.ok()) << hits.error().message();
    std::vector<uint64_t> ids;
    for (const auto& h : *hits) ids.push_back(h.id);
    return ids;
  }
  std::string dir_, base_;
  std::shared_ptr<FakeEmbedder> emb_;
};

TEST_F(SemStore, WithoutEmbedder) {
  auto s = Store::open(base_, nullptr);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->upsert(Context(), {{1, "a", ""}}).error().message(), "embed: no embedder configured");
  EXPECT_EQ((*s)->query(Context(), "a", 1).error().message(), "embed: no embedder configured");
  EXPECT_EQ((*s)->len(), 0);
  // Saving succeeds although there is nothing to write to; the check after it shows that success
  // here means no directory and no files.
  EXPECT_TRUE((*s)->save().ok());
  EXPECT_FALSE(fs::exists(dir_ + "/idx")) << "nothing created";
}

TEST_F(SemStore, UpsertQueryRemoveSaveReload) {
  auto s = open();
  EXPECT_TRUE(top_ids(*s, "anything").empty()) << "an empty store answers nothing";
  EXPECT_EQ(emb_->calls, 1) << "but still embeds the query";
  ASSERT_TRUE(s->upsert(Context(),
                        {{10, "alpha beta", R"({"path":"a.go"})"}, {9, "gamma delta", ""}, {3, "epsilon", R"([1,2])"}})
                  .ok());
  EXPECT_EQ(s->len(), 3);
  // A k of 0 asks for the default of 10, more than the three items held, so the whole store comes
  // back.
  auto hits = s->query(Context(), "alpha beta", 0);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].id, 10u);
  EXPECT_EQ((*hits)[0].meta, R"({"path":"a.go"})");
  EXPECT_GT((*hits)[0].score, (*hits)[1].score);

  // Replacing an id keeps the count; removing an unknown id changes nothing.
  ASSERT_TRUE(s->upsert(Context(), {{9, "alpha beta!", R"("new")"}}).ok());
  EXPECT_EQ(s->len(), 3);
  // Of the two ids one is unknown: the count goes from 3 to 2, not to 1.
  s->remove({12345, 3});
  EXPECT_EQ(s->len(), 2);
  s->set_corpus_hash("h1");
  ASSERT_TRUE(s->save().ok());
  // Compared as exact text: the count is that of the live items, the metadata is indented anew,
  // the keys stand in text order ("10" before "9"), and id 9 has the value of its replacement.
  EXPECT_EQ(*fs::read_file(base_ + ".meta.json"),
            "{\n  \"manifest\": {\n    \"model\": \"m1\",\n    \"dim\": 64,\n    \"count\": 2,\n"
            "    \"corpus_hash\": \"h1\"\n  },\n  \"meta\": {\n    \"10\": {\n      \"path\": \"a.go\"\n    },\n"
            "    \"9\": \"new\"\n  }\n}");
  const auto before = top_ids(*s, "alpha beta", 5);

  auto again = open();
  EXPECT_EQ(again->len(), 2) << "the stored count, before any load";
  EXPECT_FALSE(again->loaded());
  // The query is the first operation that needs the vectors, so it sets off the load; the ranking
  // must equal that of the store which wrote the files.
  EXPECT_EQ(top_ids(*again, "alpha beta", 5), before);
  EXPECT_TRUE(again->loaded());
  EXPECT_EQ(again->manifest().corpus_hash, "h1");

  // Unload saves and releases; the next use loads again.
  ASSERT_TRUE(again->upsert(Context(), {{77, "zeta", ""}}).ok());
  ASSERT_TRUE(again->unload().ok());
  EXPECT_FALSE(again->loaded());
  // The two reloaded items and the new one. As nothing called save, the count and the query below
  // show that unload wrote id 77 before letting go of the index.
  EXPECT_EQ(again->len(), 3);
  EXPECT_EQ(top_ids(*again, "zeta", 1), std::vector<uint64_t>{77});
}

// An item's metadata is a record: its keys stay in the order they were
// given, in the file and in the hits, across a save and a reload.
TEST_F(SemStore, MetadataKeepsItsKeyOrder) {
  // The keys are deliberately not in alphabetical order: a JSON type that sorts its keys would put
  // "end" first and fail both comparisons below.
  const std::string meta = R"({"path":"a.go","start":3,"end":9,"registry_id":"r"})";
  auto s = open();
  ASSERT_TRUE(s->upsert(Context(), {{1, "alpha", meta}}).ok());
  ASSERT_TRUE(s->save().ok());
  const std::string file = *fs::read_file(base_ + ".meta.json");
  EXPECT_NE(file.find("\"path\": \"a.go\",\n      \"start\": 3,\n      \"end\": 9,\n      \"registry_id\""),
            std::string::npos)
      << file;
  auto again = open();
  auto hits = again->query(Context(), "alpha", 1);
  ASSERT_TRUE(hits.ok() && hits->size() == 1u);
  EXPECT_EQ(hits->front().meta, meta);
  // Written again by the reopened store (another item added), still in order.
  ASSERT_TRUE(again->upsert(Context(), {{2, "beta", R"({"z":1,"a":2})"}}).ok());
  ASSERT_TRUE(again->save().ok());
  auto third = open();
  auto all = third->query(Context(), "alpha", 2);
  ASSERT_TRUE(all.ok());
  std::map<uint64_t, std::string> metas;
  // Gathered by id because the ranking of the two items is of no interest here.
  for (const auto& h : *all) metas[h.id] = h.meta;
  EXPECT_EQ(metas[1], meta);
  EXPECT_EQ(metas[2], R"({"z":1,"a":2})");
}

// Many items, and an item of many keys: the file is the writer's own form of
// what it holds (keys of "meta" in text order, each item's keys as given),
// and reading and writing it again changes no byte.
TEST_F(SemStore, ManyItemsRoundTripByteForByte) {
  std::string wide = "{";
  // The keys run down from f40 to f1, so sorting them would show. The last round (k = 1) closes
  // the object instead of adding a comma.
  for (int k = 40; k > 0; --k) wide += "\"f" + std::to_string(k) + "\":" + std::to_string(k) + (k > 1 ? "," : "}");
  std::vector<Item> batch;
  for (uint64_t id = 1; id <= 120; ++id) {
    // Every seventh item has no metadata; id 14, looked up at the end, is one of them. Id 50 gets
    // the wide object instead of the short one.
    std::string meta = id % 7 == 0 ? "" : R"({"path":"p)" + std::to_string(id) + R"(","start":1,"end":2})";
    batch.push_back({id, "text " + std::to_string(id), id == 50 ? wide : meta});
  }
  auto s = open();
  ASSERT_TRUE(s->upsert(Context(), batch).ok());
  ASSERT_TRUE(s->save().ok());
  const std::string file = *fs::read_file(base_ + ".meta.json");
  // Parsing into the ordered type and dumping with the same indent of 2 must give back the same
  // bytes, so the file has no formatting of its own.
  EXPECT_EQ(ruvak::json::dump(nlohmann::ordered_json::parse(file), 2), file);
  // "10" sorts before "2" in the file, as text.
  EXPECT_LT(file.find("\"10\": {"), file.find("\"2\": {"));
  auto again = open();
  ASSERT_TRUE(again->load().ok());
  // The item comes and goes, so the reopened store passes through a change and yet ends with the
  // contents it began with; the file saved after it must match to the byte.
  ASSERT_TRUE(again->upsert(Context(), {{121, "one more", ""}}).ok());
  again->remove({121});
  ASSERT_TRUE(again->save().ok());
  EXPECT_EQ(*fs::read_file(base_ + ".meta.json"), file);
  // Asking for as many hits as there are items makes sure that ids 13, 14 and 50 are among them
  // whatever their rank.
  auto hits = again->query(Context(), "text 50", 120);
  ASSERT_TRUE(hits.ok());
  bool seen = false;
  for (const auto& h : *hits) {
    if (h.id == 50) {
      seen = true;
      EXPECT_EQ(h.meta, wide);
    } else if (h.id == 14) {
      EXPECT_EQ(h.meta, "");
    } else if (h.id == 13) {
      EXPECT_EQ(h.meta, R"({"path":"p13","start":1,"end":2})");
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(SemStore, FilesOfAnotherModelOrDimensionAreNotAdopted) {
  {
    auto s = open();
    ASSERT_TRUE(s->upsert(Context(), {{1, "a", ""}, {2, "b", ""}}).ok());
    ASSERT_TRUE(s->save().ok());
  }
  // The stores opened with a mismatch hold nothing, and they must leave the files alone as well:
  // the plain open a few lines down still counts 2.
  EXPECT_EQ(open(std::make_shared<FakeEmbedder>("m2", 64))->len(), 0);
  EXPECT_EQ(open(std::make_shared<FakeEmbedder>("m1", 32))->len(), 0);
  // Just the count is asked of this store, so the fake embedder does not have to make a vector of
  // 0 components.
  EXPECT_EQ(open(std::make_shared<FakeEmbedder>("m1", 0))->len(), 2) << "no configured dimension takes the file's";
  EXPECT_EQ(open()->len(), 2);
  const std::string vec = *fs::read_file(base_ + ".sqim");
  ASSERT_TRUE(fs::remove_file(base_ + ".sqim").ok());
  EXPECT_EQ(open()->len(), 0) << "a meta file without its vector file";
  ASSERT_TRUE(fs::write_file(base_ + ".sqim", vec).ok());

  // A key that is not a number is dropped.
  std::string meta = *fs::read_file(base_ + ".meta.json");
  // Edits the saved text by hand; both searched strings are 9 characters long. The second relies
  // on an item without metadata being written as null.
  meta.replace(meta.find("\"meta\": {"), 9, "\"meta\": {\"x1\": 5,");
  meta.replace(meta.find("\"2\": null"), 9, "\"2\": \"two\"");
  ASSERT_TRUE(fs::write_file(base_ + ".meta.json", meta).ok());
  auto s = open();
  auto hits = s->query(Context(), "b", 2);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->front().id, 2u);
  EXPECT_EQ(hits->front().meta, "\"two\"");
  ASSERT_TRUE(s->upsert(Context(), {{3, "c", ""}}).ok());
  ASSERT_TRUE(s->save().ok());
  // The foreign key was passed over at the load, so it is gone once the store writes the file
  // again.
  EXPECT_EQ(fs::read_file(base_ + ".meta.json")->find("x1"), std::string::npos);
}

// A store opened from its files reads its entries at the first operation that
// needs them: every operation on it ends as on a store loaded right at open
// (same answers, same count, same files written).
TEST_F(SemStore, DeferredOpenEndsAsAnEagerOne) {
  std::vector<Item> batch;
  // Multiples of 5 have no metadata, so both kinds of entry pass through the late load.
  for (uint64_t id = 1; id <= 60; ++id)
    batch.push_back({id, "text " + std::to_string(id), id % 5 ? R"({"n":)" + std::to_string(id) + "}" : ""});
  {
    auto s = open();
    ASSERT_TRUE(s->upsert(Context(), batch).ok());
    s->set_corpus_hash("c1");
    ASSERT_TRUE(s->save().ok());
  }
  const std::string meta0 = *fs::read_file(base_ + ".meta.json");
  const std::string vec0 = *fs::read_file(base_ + ".sqim");
  struct Outcome {
    std::string answer;  // what the operation returned
    int64_t len = 0;
    std::string meta_file;
    bool operator==(const Outcome&) const = default;
  };
  // Puts an outcome into one string, a failure included, so that two runs can be compared whole.
  // Scores are left out; ids, their order and the metadata are in.
  auto hits_text = [](const Result<std::vector<Hit>>& hits) {
    if (!hits.ok()) return "error: " + hits.error().message();
    std::string out;
    for (const auto& h : *hits) out += fmt::format("{}={} ", h.id, h.meta);
    return out;
  };
  struct Case {
    const char* name;
    std::function<std::string(Store&)> op;
  } cases[] = {
      {"query", [&](Store& s) { return hits_text(s.query(Context(), "text 12", 5)); }},
      {"upsert then query",
       [&](Store& s) {
         EXPECT_TRUE(s.upsert(Context(), {{12, "changed", R"("twelve")"}, {99, "new", ""}}).ok());
         return hits_text(s.query(Context(), "text 13", 60));
       }},
      {"remove then query",
       [&](Store& s) {
         // Two of the ids exist and 1000 does not, which leaves 58 items; the query asks for 60
         // and so lists what remains.
         s.remove({3, 4, 1000});
         return hits_text(s.query(Context(), "text 3", 60));
       }},
      {"save", [&](Store& s) { return s.save().ok() ? "saved" : "failed"; }},
      {"remove and save",
       [&](Store& s) {
         s.remove({7});
         return s.save().ok() ? "saved" : "failed";
       }},
      {"upsert and save",
       [&](Store& s) {
         EXPECT_TRUE(s.upsert(Context(), {{61, "sixty-one", R"({"n":61})"}}).ok());
         return s.save().ok() ? "saved" : "failed";
       }},
      {"manifest", [&](Store& s) { return fmt::format("{} {}", s.manifest().count, s.manifest().corpus_hash); }},
      {"contains", [&](Store& s) { return fmt::format("{} {}", s.contains(5), s.contains(500)); }},
      {"unload then query",
       [&](Store& s) {
         EXPECT_TRUE(s.unload().ok());
         return hits_text(s.query(Context(), "text 40", 3));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got[2];
    // The first round works on the store as opened, the second calls load before the operation;
    // the two results are then compared field by field.
    for (int eager = 0; eager < 2; ++eager) {
      // Both files are put back before each round because some operations save, and the second
      // round must start from the same bytes as the first.
      ASSERT_TRUE(fs::write_file(base_ + ".meta.json", meta0).ok());
      ASSERT_TRUE(fs::write_file(base_ + ".sqim", vec0).ok());
      auto s = open();
      if (eager) {
        ASSERT_TRUE(s->load().ok());
      }
      got[eager].answer = c.op(*s);
      // Taken after the operation, so a count that is right before the load and wrong after it
      // would show.
      got[eager].len = s->len();
      got[eager].meta_file = *fs::read_file(base_ + ".meta.json");
      EXPECT_TRUE(s->take_reports().empty());
    }
    EXPECT_EQ(got[0].answer, got[1].answer);
    EXPECT_EQ(got[0].len, got[1].len);
    EXPECT_EQ(got[0].meta_file, got[1].meta_file);
  }
}

// Only the manifest is read at open, wherever it lies in the file and in
// whatever case its name is written; a file that is not of this form is not
// adopted (and is reported).
TEST_F(SemStore, ManifestIsFoundWhereverItLies) {
  {
    auto s = open();
    ASSERT_TRUE(s->upsert(Context(), {{1, "a", ""}, {2, "b", ""}}).ok());
    ASSERT_TRUE(s->save().ok());
  }
  const std::string manifest = R"({"model": "m1", "dim": 64, "count": 2, "corpus_hash": "h"})";
  // Entries that fill more than the first few KiB of the file.
  std::string entries = R"({"1": null, "2": null)";
  // Each entry takes about 50 bytes, so 400 of them push a manifest that follows them some 20 KB
  // into the file. Their keys are not numbers and do not count as items.
  for (int i = 0; i < 400; ++i) entries += fmt::format(R"(, "x{}": "{}")", i, std::string(40, 'e'));
  entries += "}";
  struct Case {
    const char* name;
    std::string file;
    // A length of 0 and one of -1 both end in an empty store; the difference is that a missing
    // manifest is passed over in silence, while a malformed file gives one report.
    int64_t len;  // -1: not adopted and reported
    std::string hash;
  } cases[] = {
      {"manifest first", R"({"manifest": )" + manifest + R"(, "meta": )" + entries + "}", 2, "h"},
      {"manifest after large entries", R"({"meta": )" + entries + R"(, "manifest": )" + manifest + "}", 2, "h"},
      {"name in another case", R"({"Manifest": )" + manifest + R"(, "meta": )" + entries + "}", 2, "h"},
      {"exact name wins over another case",
       R"({"MANIFEST": {"model": "other"}, "meta": )" + entries + R"(, "manifest": )" + manifest + "}", 2, "h"},
      {"nested values in the manifest",
       R"({"manifest": {"extra": {"a": [1, {"b": 2}]}, "model": "m1", "dim": 64, "count": 2, "corpus_hash": "n"}})", 2,
       "n"},
      {"no manifest", R"({"meta": )" + entries + "}", 0, ""},
      {"not an object", "[1, 2]", -1, ""},
      {"manifest not an object", R"({"manifest": [1], "meta": {}})", -1, ""},
      {"manifest of wrong types", R"({"manifest": {"model": 5}, "meta": {}})", -1, ""},
      {"garbage", R"({"manifest": {"model" "m1"}})", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector file from the first save stays in place throughout; the cases differ in the meta
    // file alone.
    ASSERT_TRUE(fs::write_file(base_ + ".meta.json", c.file).ok());
    auto s = open();
    auto reports = s->take_reports();
    if (c.len < 0) {
      EXPECT_EQ(s->len(), 0);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_NE(reports[0].find(base_ + ".meta.json"), std::string::npos) << reports[0];
      continue;
    }
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(s->len(), c.len);
    EXPECT_EQ(s->manifest().corpus_hash, c.hash);
    if (c.len > 0) {
      // The query reads the entries and the vectors, which shows that the file is usable beyond
      // its manifest.
      EXPECT_EQ(top_ids(*s, "b", 1), std::vector<uint64_t>{2});
    }
    EXPECT_TRUE(s->take_reports().empty());
  }
}

// The batches with two items start with a valid replacement of id 1, followed by an item that must
// be refused. If a batch were applied in part, id 1 would lose its vector or its metadata, and
// both are checked.
TEST_F(SemStore, RefusedBatchesLeaveTheStoreAsItWas) {
  auto s = open();
  ASSERT_TRUE(s->upsert(Context(), {{1, "one", R"({"v":1})"}, {2, "two", ""}}).ok());
  ASSERT_TRUE(s->save().ok());
  const std::string meta_before = *fs::read_file(base_ + ".meta.json");
  struct Case {
    std::string name;
    std::vector<Item> items;
  } cases[] = {
      {"bad metadata", {{1, "one again", "{not json"}}},
      {"reserved id", {{1, "one again", ""}, {~uint64_t{0}, "x", ""}}},
      {"vector of another length", {{1, "one again", ""}, {5, "short: five", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(s->upsert(Context(), c.items).ok()) << c.name;
    EXPECT_EQ(s->len(), 2) << c.name;
    EXPECT_EQ(top_ids(*s, "one", 1), std::vector<uint64_t>{1}) << c.name << ": the replaced id is still live";
    ASSERT_TRUE(s->save().ok());
    // Saving after the refusal must give the old bytes, which still hold {"v":1} for id 1.
    EXPECT_EQ(*fs::read_file(base_ + ".meta.json"), meta_before) << c.name;
  }
  // A repeated id keeps the later item.
  ASSERT_TRUE(s->upsert(Context(), {{4, "first", R"("first")"}, {4, "second", R"("second")"}}).ok());
  // Ids 1, 2 and 4: the repeated id counts once.
  EXPECT_EQ(s->len(), 3);
  auto hits = s->query(Context(), "second", 1);
  EXPECT_EQ(hits->front().id, 4u);
  EXPECT_EQ(hits->front().meta, "\"second\"");
}

// A store whose files were damaged on disk: the damage is logged and
// reported, the store counts as empty (also before the load, for a cut
// file), and the next save keeps the damaged file aside instead of writing
// over it.
TEST_F(SemStore, DamagedFilesAreReportedCountedEmptyAndKeptAside) {
  struct Case {
    const char* name;
    std::string file;  // ".sqim" or ".meta.json"
    std::function<std::string(const std::string&)> damage;
    // A shortened vector file shows before any load, since len looks at its frame; a changed byte
    // leaves the length right and comes to light when the file is read.
    bool len_before_load_is_zero;  // a cut vector file is seen at once
    // With a broken manifest nothing is adopted at open, so no load is pending and load succeeds
    // on an empty store.
    bool load_fails = true;        // false: the files were never adopted
  };
  const std::vector<Case> cases = {
      {"vector file cut", ".sqim", [](const std::string& b) { return b.substr(0, b.size() / 2); }, true},
      {"vector file cut to nothing", ".sqim", [](const std::string&) { return std::string(); }, true},
      {"vector byte changed", ".sqim",
       [](const std::string& b) {
         std::string c = b;
         // Flips bits in the middle without changing the size, unlike the cuts above.
         c[c.size() / 2] ^= 0x5a;
         return c;
       },
       false},
      {"meta file cut in its manifest", ".meta.json",
       [](const std::string& b) { return b.substr(0, b.find("\"count\"")); }, true, false},
      // The manifest reads at open; the cut entries are found at first use.
      {"meta file cut in its entries", ".meta.json", [](const std::string& b) { return b.substr(0, b.size() - 4); },
       false},
      {"meta entries not JSON", ".meta.json",
       [](const std::string& b) {
         std::string c = b;
         // The replacement is as long as what it replaces, so the file keeps its size and is wrong
         // in its content alone.
         c.replace(c.find("\"2\": null"), 9, "\"2\": nul!");
         return c;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::remove_all(dir_ + "/idx");
    {
      auto s = open();
      ASSERT_TRUE(s->upsert(Context(), {{1, "alpha", ""}, {2, "beta", ""}, {3, "gamma", ""}}).ok());
      ASSERT_TRUE(s->save().ok());
    }
    const std::string victim = base_ + c.file;
    const std::string good = *fs::read_file(victim);
    const std::string bad = c.damage(good);
    ASSERT_TRUE(fs::write_file(victim, bad).ok());

    // Set up before the open because a damaged manifest is already logged there.
    log::Capture logs;
    auto s = open();
    if (c.len_before_load_is_zero) {
      EXPECT_EQ(s->len(), 0) << "the old count is not reported for a damaged file";
    } else {
      EXPECT_EQ(s->len(), 3) << "the stored count until the first use";
      EXPECT_TRUE(s->take_reports().empty()) << "nothing is reported before the first use";
    }
    // In the cases where len already ran the load, this returns the error kept from it; in the
    // others the load happens now.
    auto st = s->load();
    if (c.load_fails) {
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.error().message().find(victim), std::string::npos) << st.error().message();
    } else {
      EXPECT_TRUE(st.ok()) << st.error().message();
    }
    EXPECT_EQ(s->len(), 0);
    EXPECT_TRUE(top_ids(*s, "alpha").empty());
    auto reports = s->take_reports();
    // The count and the query after the failed load must not report the same damage a second time.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(victim), std::string::npos) << reports[0];
    EXPECT_NE(logs.text().find(victim), std::string::npos) << "logged: " << logs.text();

    // The rebuild saves; the damaged bytes are still on disk under a new name.
    ASSERT_TRUE(s->upsert(Context(), {{4, "delta", ""}}).ok());
    ASSERT_TRUE(s->save().ok());
    EXPECT_TRUE(s->load().ok()) << "a save ends the failed load";
    reports = s->take_reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(reports.back().find("kept as"), std::string::npos) << reports.back();
    std::vector<std::string> kept;
    const auto names = fs::list_dir(dir_ + "/idx");
    ASSERT_TRUE(names.ok());
    for (const auto& n : *names) {
      if (n.find(".damaged-") != std::string::npos) kept.push_back(n);
    }
    bool found = false;
    // Compares bytes, not names, as what matters is that the damaged content can still be had. One
    // match among the kept files is enough.
    for (const auto& n : kept) found = found || *fs::read_file(dir_ + "/idx/" + n) == bad;
    EXPECT_TRUE(found) << "the damaged file is kept aside; names: " << kept.size();
    // A fresh open finds the rebuilt contents, with none of the three items from before the
    // damage.
    auto again = open();
    EXPECT_EQ(again->len(), 1);
    EXPECT_EQ(top_ids(*again, "delta", 5), std::vector<uint64_t>{4});
  }
}

// Saves killed at random moments leave temporary files; the next open of the
// store removes them, keeps a live writer's, and keeps the newest 3 damaged
// copies of each file.
TEST_F(SemStore, OpenRemovesWhatKilledSavesLeft) {
  std::vector<Item> items;
  for (uint64_t i = 1; i <= 400; ++i) items.push_back({i, "item number " + std::to_string(i), ""});
  // A fixed seed makes the sequence of waits the same in each run; where a kill lands within a
  // save still varies with the machine.
  std::srand(777);
  for (int trial = 0; trial < 10; ++trial) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto s = Store::open(base_, emb_);
      // _exit ends the child without the exit handlers and the fixture's clean-up, which belong to
      // the parent and would remove the directory it still uses.
      if (!s.ok()) ::_exit(1);
      for (;;) {
        (void)(*s)->upsert(Context(), items);
        (void)(*s)->save();
      }
    }
    // Between 20 and 219 milliseconds, so that kills fall at different points of opening,
    // embedding and saving.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + std::rand() % 200));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Reaps the child, so that its process id is no longer taken when a later open looks at what
    // it left behind.
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  }
  const std::string idx = dir_ + "/idx";
  // The name carries the id of this running process, which marks the file as belonging to a writer
  // that is still alive.
  const std::string live = fmt::format("{}/code.sqim.tmp-{}-abc123", idx, ::getpid());
  ASSERT_TRUE(fs::write_file(live, "a save of this process at work").ok());
  // Written out of order, the oldest stamp last: age has to be judged by the name, as the time of
  // writing would keep the wrong ones. The suffix "-1" ranks just after the same stamp without it,
  // so the three newest are 01-02, 01-02 with the suffix, and 01-03.
  for (const char* stamp : {"2026-01-01T00-00-00Z", "2026-01-02T00-00-00Z", "2026-01-02T00-00-00Z-1",
                            "2026-01-03T00-00-00Z", "2025-12-31T00-00-00Z"}) {
    ASSERT_TRUE(fs::write_file(idx + "/code.sqim.damaged-" + stamp, "x").ok());
  }
  auto s = open();
  std::vector<std::string> temps, damaged;
  const auto names = fs::list_dir(idx);
  ASSERT_TRUE(names.ok());
  for (const auto& n : *names) {
    if (n.find(".tmp-") != std::string::npos) temps.push_back(n);
    if (n.find(".damaged-") != std::string::npos) damaged.push_back(n);
  }
  EXPECT_EQ(temps, std::vector<std::string>{path::base(live)}) << "only the live writer's temporary file stays";
  EXPECT_EQ(damaged, (std::vector<std::string>{"code.sqim.damaged-2026-01-02T00-00-00Z",
                                               "code.sqim.damaged-2026-01-02T00-00-00Z-1",
                                               "code.sqim.damaged-2026-01-03T00-00-00Z"}));
}

// reset empties the store in memory and a save after it leaves the files as they were, so a fresh
// open still finds the item. A caller that wants the files replaced has to put something in before
// it saves.
TEST_F(SemStore, ResetThenSaveWritesNothing) {
  auto s = open();
  ASSERT_TRUE(s->upsert(Context(), {{1, "a", ""}}).ok());
  ASSERT_TRUE(s->save().ok());
  const std::string meta = *fs::read_file(base_ + ".meta.json");
  s->reset();
  EXPECT_EQ(s->len(), 0);
  ASSERT_TRUE(s->save().ok());
  EXPECT_EQ(*fs::read_file(base_ + ".meta.json"), meta);
  EXPECT_EQ(open()->len(), 1);
}

TEST_F(SemStore, IncrementalPassOverSources) {
  auto s = open();
  FileTable table;
  int chunked = 0;
  // Makes the callback that hands out a source's items and counts how often it is called, which
  // shows whether update_source did the work. The items are captured by copy, since the argument
  // is gone when the callback runs.
  auto chunks = [&chunked](std::vector<Item> items) {
    return [&chunked, items] {
      ++chunked;
      return items;
    };
  };
  auto r = update_source(Context(), *s, table, "a", "h1", chunks({{11, "alpha", ""}, {12, "beta", ""}}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r) << "a new source is stored";
  EXPECT_EQ(table["a"].hash, "h1");
  EXPECT_EQ(table["a"].ids, (std::vector<uint64_t>{11, 12})) << "its item ids, in order";
  EXPECT_EQ(s->len(), 2);

  r = update_source(Context(), *s, table, "a", "h1", chunks({{13, "gamma", ""}}));
  ASSERT_TRUE(r.ok());
  // False means that nothing was stored; it is the answer for an unchanged digest and also for a
  // source without chunks, further down.
  EXPECT_FALSE(*r);
  EXPECT_EQ(chunked, 1) << "an unchanged digest is not chunked again";

  r = update_source(Context(), *s, table, "a", "h2", chunks({{13, "gamma", ""}}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  // The ids kept in the table are what tells the pass which items of the earlier version to
  // remove.
  EXPECT_FALSE(s->contains(11)) << "old chunks replaced";
  EXPECT_TRUE(s->contains(13));
  EXPECT_EQ(table["a"].ids, std::vector<uint64_t>{13});

  r = update_source(Context(), *s, table, "b", "hb", chunks({{21, "short: refused", ""}}));
  EXPECT_FALSE(r.ok()) << "the store's refusal is the error";
  // Without an entry the source does not pass for done, so the same digest is tried again next
  // time.
  EXPECT_FALSE(table.count("b"));

  r = update_source(Context(), *s, table, "a", "h3", chunks({}));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_FALSE(table.count("a")) << "a source without chunks leaves the table";
  EXPECT_FALSE(s->contains(13));

  for (const auto& [key, id] : std::vector<std::pair<std::string, uint64_t>>{{"c", 31}, {"d", 41}, {"e", 51}})
    ASSERT_TRUE(update_source(Context(), *s, table, key, "h", chunks({{id, "text " + key, ""}})).ok());
  // The set names the sources that still exist. "gone" is not in the table and has no effect; "d"
  // and "e" are missing from the set, so their entries and items go, and the answer is 2.
  EXPECT_EQ(drop_absent(*s, table, {"c", "gone"}), 2);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.count("c"));
  EXPECT_TRUE(s->contains(31));
  EXPECT_FALSE(s->contains(41));
  EXPECT_FALSE(s->contains(51));
  EXPECT_EQ(drop_absent(*s, table, {"c"}), 0);
}

}  // namespace
}  // namespace ruvak::semindex
