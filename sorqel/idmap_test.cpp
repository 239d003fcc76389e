/*
 * Checks an index that maps caller ids to slots, covering how it adds, removes and searches, and
 * how rows coded elsewhere are added to it. The tests build small indexes from seeded random data,
 * so a failure repeats with the same numbers. Search results are held against a brute-force scorer
 * and compared bit for bit, so both sides must do the same float steps in the same order. Refused
 * calls are checked twice: the exact error text and kind, then that the index holds what it held
 * before. Added rows are compared through a snapshot of the stored arrays, which lets different
 * ways of coding the same vectors be shown equal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "sorqel/internal/quant/quant.hpp"
#include "sorqel/internal/score/score.hpp"
#include "sorqel/scan.hpp"
#include "sorqel/sorqel.hpp"

namespace ruvak::sorqel {
namespace {

using Vecs = std::vector<std::vector<float>>;

// One generator feeds the rows in order, so the same seed and d give the same numbers, and a
// smaller count gives the first rows of a larger one.
Vecs random_vectors(size_t count, size_t d, uint32_t seed, float scale = 1.0f) {
  std::mt19937 mt(seed);
  std::normal_distribution<float> nd(0.0f, scale);
  Vecs out(count, std::vector<float>(d));
  for (auto& v : out)
    for (auto& x : v) x = nd(mt);
  return out;
}

// Clustered data: many near-duplicates, so scores crowd together.
Vecs clustered(size_t count, size_t d, uint32_t seed) {
  // This generator picks the centre and also feeds the noise, so changing the order of the draws
  // changes the whole data set.
  std::mt19937 mt(seed);
  std::normal_distribution<float> nd;
  // The centres come from seed + 1, which keeps them apart from the number stream used for the
  // noise.
  Vecs centres = random_vectors(4, d, seed + 1);
  Vecs out(count, std::vector<float>(d));
  for (size_t i = 0; i < count; ++i) {
    const auto& c = centres[mt() % centres.size()];
    // Noise of 0.05 around centres whose coordinates have deviation 1 leaves the points of one
    // centre far closer to each other than to the rest.
    for (size_t j = 0; j < d; ++j) out[i][j] = c[j] + 0.05f * nd(mt);
  }
  return out;
}

// Consecutive ids let a test turn an id into a slot by subtraction: ids_from(10, 3) is 10, 11, 12,
// which land in slots 0, 1, 2 of an empty index.
std::vector<uint64_t> ids_from(uint64_t start, size_t n) {
  std::vector<uint64_t> ids(n);
  std::iota(ids.begin(), ids.end(), start);
  return ids;
}

// Stricter than ==, which takes 0.0 and -0.0 as equal, and it also accepts two NaNs with the same
// bits.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every candidate scored with the plain score function, then the k best by
// score with ties to the lower slot: what search must return.
SearchResult reference_search(const IdMapIndex& idx, const std::vector<float>& query, size_t k,
                              const std::vector<uint64_t>* allow) {
  const TurboQuantIndex& b = idx.base();
  EncodeScratch scratch;
  // The buffers must start at zero because the encoder ORs bits into them; the vector constructor
  // sees to that.
  std::vector<uint8_t> code(b.code_stride()), sketch(b.sketch_stride());
  float gamma = 0, norm = 0;
  // EXPECT is used here because ASSERT needs a function that returns void.
  EXPECT_TRUE(b.encode(query, scratch, code, sketch, gamma, norm).ok());
  struct E {
    float score;
    size_t slot;
  };
  std::vector<E> all;
  for (size_t s = 0; s < b.size(); ++s) {
    // A removed slot still has its code in the base index, so it has to be left out by hand.
    if (idx.is_tombstoned(s)) continue;
    // The filter works on external ids and not on slots. A null allow means no filter, while an
    // empty list lets nothing through.
    if (allow && std::find(allow->begin(), allow->end(), idx.slot_id(s)) == allow->end()) continue;
    auto est = score::estimate_inner_product(code, b.code_row(s), sketch, gamma, b.gammas()[s], b.sketch_row(s),
                                             b.config().dim, b.layout(), b.unit_codebook().centroids);
    EXPECT_TRUE(est.ok());
    float sc = *est;
    // The two norms are multiplied first. Another grouping could round differently, and
    // expect_same would then fail on the last bit.
    if (!b.config().unit_norm) sc = sc * (b.norms()[s] * norm);
    all.push_back({sc, s});
  }
  // The candidates were pushed with rising slots, and a stable sort keeps that order among equal
  // scores, which is what sends ties to the lower slot.
  std::stable_sort(all.begin(), all.end(), [](const E& x, const E& y) { return x.score > y.score; });
  SearchResult out;
  // A k above the number of candidates returns them all.
  for (size_t i = 0; i < std::min(k, all.size()); ++i) {
    out.scores.push_back(all[i].score);
    out.ids.push_back(idx.slot_id(all[i].slot));
  }
  return out;
}

// An ASSERT that fails here leaves this helper but not the test that called it, so the text in
// what has to say which case it was.
void expect_same(const SearchResult& got, const SearchResult& want, const std::string& what) {
  ASSERT_EQ(got.ids, want.ids) << what;
  ASSERT_EQ(got.scores.size(), want.scores.size()) << what;
  for (size_t i = 0; i < got.scores.size(); ++i)
    ASSERT_TRUE(same_bits(got.scores[i], want.scores[i])) << what << " " << i;
}

// Several batches carry two faults at once, and the expected message shows which check comes
// first. "counts first" has three vectors of the wrong length but two ids, and the count is
// reported. "id before length" has a short vector at index 1 and a repeated id at index 2, and the
// id is reported even though the short vector comes earlier.
TEST(AddWithIds, ErrorsInOrderAndNothingChanges) {
  struct Case {
    const char* name;
    Vecs vectors;
    std::vector<uint64_t> ids;
    std::string want;
    ErrorKind kind;
  };
  const uint64_t all_ones = ~uint64_t{0};
  const Case cases[] = {
      {"counts first",
       Vecs(3, std::vector<float>(3)),
       {1, 2},
       "sorqel: AddWithIDs: 3 vectors but 2 ids: sorqel: vectors and ids must have equal length",
       ErrorKind::IdsLength},
      {"repeat in batch",
       Vecs(2, std::vector<float>(4)),
       {5, 5},
       "sorqel: AddWithIDs: id 5 at index 1: sorqel: duplicate external id",
       ErrorKind::DuplicateId},
      {"reserved id",
       Vecs(2, std::vector<float>(4)),
       {all_ones, 9},
       "sorqel: AddWithIDs: id at index 0: sorqel: external id ^uint64(0) is reserved as a tombstone sentinel",
       ErrorKind::ReservedId},
      {"already live",
       Vecs(2, std::vector<float>(4)),
       {50, 100},
       "sorqel: AddWithIDs: id 100 already in index: sorqel: duplicate external id",
       ErrorKind::DuplicateId},
      {"id before length",
       {std::vector<float>(4), std::vector<float>(2), std::vector<float>(4)},
       {7, 8, 7},
       "sorqel: AddWithIDs: id 7 at index 2: sorqel: duplicate external id",
       ErrorKind::DuplicateId},
      {"length",
       {std::vector<float>(4), std::vector<float>(2)},
       {7, 8},
       "sorqel: AddWithIDs: vector 1 has length 2, want 4: sorqel: vector length does not match Config.Dim",
       ErrorKind::VectorLength},
  };
  // The Config values are, in order, the dimension, the bit width, the seed and whether vectors
  // are taken as unit length, so no norms are stored.
  auto idx = *make_id_map({4, 4, 1, true});
  ASSERT_TRUE(idx.add_with_ids(random_vectors(2, 4, 1), std::vector<uint64_t>{100, 101}).ok());
  for (const auto& c : cases) {
    auto st = idx.add_with_ids(c.vectors, c.ids);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    // Asks about the four kinds in turn, so an error that answers to a second kind fails as well
    // as one that misses its own.
    for (ErrorKind k : {ErrorKind::IdsLength, ErrorKind::DuplicateId, ErrorKind::ReservedId, ErrorKind::VectorLength}) {
      EXPECT_EQ(st.error().is(k), k == c.kind) << c.name << " kind " << static_cast<int>(k);
    }
    EXPECT_EQ(idx.len(), 2u) << c.name;
    EXPECT_EQ(idx.slot_count(), 2u) << c.name;
    // Id 7 stands first in two of the refused batches, so finding it here would mean ids were
    // registered before the checks had finished.
    EXPECT_FALSE(idx.contains(7)) << c.name;
  }
  // An empty batch is a success that adds no slot.
  ASSERT_TRUE(idx.add_with_ids({}, {}).ok());
  EXPECT_EQ(idx.slot_count(), 2u);
  // Removing an id the index never held is ignored and reports nothing.
  idx.remove(12345);
  EXPECT_EQ(idx.len(), 2u);
}

// NaN and infinite values, and lengths float32 cannot hold, are refused by
// every entry point, before anything changes.
TEST(NonFinite, RefusedByAddAddWithIdsAndSearch) {
  // The fourth case is made of finite values: 3e38 twice gives a length of about 4.24e38, above
  // the float32 maximum of about 3.40e38.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> bad;
    std::string what;
  };
  const Case cases[] = {
      {"NaN", {0.5f, nan, 1.0f, 2.0f}, "coordinate 1 is NaN"},
      {"+Inf", {0.5f, 1.0f, 2.0f, inf}, "coordinate 3 is +Inf"},
      {"-Inf", {-inf, 1.0f, 2.0f, 3.0f}, "coordinate 0 is -Inf"},
      {"length beyond float32", {3e38f, 3e38f, 1.0f, 0.0f}, "a length beyond float32"},
  };
  const std::string cause = std::string(kErrNonFinite);
  // Both settings are run because the check must not depend on whether the index keeps norms.
  for (bool unit : {true, false}) {
    auto idx = *make_id_map({4, 4, 1, unit});
    ASSERT_TRUE(idx.add_with_ids(random_vectors(3, 4, 1), ids_from(1, 3)).ok());
    auto plain = *make_index({4, 4, 1, unit});
    for (const auto& c : cases) {
      // The usable vector comes first on purpose: if the batch were added piece by piece, id 10
      // would be present after the failure.
      const Vecs batch = {random_vectors(1, 4, 2)[0], c.bad};
      auto st = idx.add_with_ids(batch, std::vector<uint64_t>{10, 11});
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), "sorqel: AddWithIDs: vector 1 has " + c.what + ": " + cause) << c.name;
      EXPECT_TRUE(st.error().is(ErrorKind::NonFinite)) << c.name;
      EXPECT_EQ(idx.slot_count(), 3u) << c.name;
      EXPECT_FALSE(idx.contains(10)) << c.name;

      st = plain.add(batch);
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), "sorqel: Add: vector 1 has " + c.what + ": " + cause) << c.name;
      // The vectors are checked before the arrays grow, so the plain index is still empty after
      // each refusal.
      EXPECT_EQ(plain.size(), 0u) << c.name;

      auto r = idx.search(c.bad, 2);
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), "sorqel: Search: query has " + c.what + ": " + cause) << c.name;
      EXPECT_TRUE(r.error().is(ErrorKind::NonFinite)) << c.name;
    }
    // The largest finite values whose length still fits are accepted.
    ASSERT_TRUE(idx.add_with_ids(Vecs{{1e38f, 1e38f, -1e38f, 0.0f}}, std::vector<uint64_t>{20}).ok());
    // Two coordinates of 1e38 make a length of about 1.41e38, which float32 can hold, although
    // each square is far beyond it. The sum therefore has to be kept in float64.
    ASSERT_TRUE(idx.search(std::vector<float>{1e38f, 0.0f, 0.0f, 1e38f}, 2).ok());
  }
}

// Ids 10, 11, 12 take slots 0, 1, 2. Removing 11 marks slot 1, and adding 11 again takes slot 3,
// so a slot is not reused and slot numbers stay stable.
TEST(AddWithIds, RemoveAndReAddUsesANewSlot) {
  auto idx = *make_id_map({8, 2, 3, true});
  ASSERT_TRUE(idx.add_with_ids(random_vectors(3, 8, 2), ids_from(10, 3)).ok());
  idx.remove(11);
  EXPECT_FALSE(idx.contains(11));
  EXPECT_EQ(idx.len(), 2u);
  EXPECT_TRUE(idx.is_tombstoned(1));
  EXPECT_EQ(idx.slot_id(1), kTombstoneId);
  idx.remove(11);  // not live any more: ignored
  EXPECT_EQ(idx.len(), 2u);
  ASSERT_TRUE(idx.add_with_ids(random_vectors(1, 8, 3), std::vector<uint64_t>{11}).ok());
  EXPECT_TRUE(idx.contains(11));
  EXPECT_EQ(idx.len(), 3u);
  // The slot count includes the removed slot, so it is 4 while len() is 3.
  EXPECT_EQ(idx.slot_count(), 4u);
  EXPECT_EQ(idx.slot_id(3), 11u);
  EXPECT_TRUE(idx.is_tombstoned(1));
  EXPECT_FALSE(idx.is_tombstoned(3));
  EXPECT_FALSE(idx.is_tombstoned(1000));  // beyond the bitmap counts as live
  // One byte covers the four slots, with slot 0 at the top bit: slot 0 would be 0x80, and slot 1
  // is 0x40.
  EXPECT_EQ(idx.tombstones(), std::vector<uint8_t>{0x40});
}

TEST(Search, ArgumentErrorsAndEmptyAnswers) {
  auto empty = *make_id_map({4, 4, 1, true});
  // A k of 0 is an error even on an empty index, so k is looked at before the empty answer is
  // given.
  auto r = empty.search(std::vector<float>(4, 1.0f), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sorqel: k must be positive");
  EXPECT_TRUE(r.error().is(ErrorKind::BadK));
  // With a valid k, an empty index answers with success and no results.
  r = empty.search(std::vector<float>(4, 1.0f), 3);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ids.empty());

  auto idx = *make_id_map({4, 4, 1, true});
  ASSERT_TRUE(idx.add_with_ids(random_vectors(5, 4, 1), ids_from(1, 5)).ok());
  r = idx.search(std::vector<float>(3, 1.0f), 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "sorqel: Search: query length 3, want 4: sorqel: vector length does not match Config.Dim");
  // The list of unknown ids and the empty list must behave alike: an empty allow list means that
  // nothing is allowed, not that there is no filter.
  const std::vector<uint64_t> unknown = {99, 100}, none;
  for (const auto* allow : {&unknown, &none}) {
    r = idx.search(std::vector<float>(4, 1.0f), 2, *allow);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->ids.empty());
    EXPECT_TRUE(r->scores.empty());
  }
  // Asking for 50 of 5 live ids gives the 5, with no error and no padding.
  r = idx.search(std::vector<float>(4, 1.0f), 50);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ids.size(), 5u);
  // Once every id is removed the slots are still there, but the answer must be as empty as that of
  // a fresh index.
  for (uint64_t id = 1; id <= 5; ++id) idx.remove(id);
  r = idx.search(std::vector<float>(4, 1.0f), 2);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ids.empty());
}

// The ids fall while the slots rise (70, 60, then 40 for the three equal vectors), so breaking
// ties by the smaller id would give a different order and fail.
TEST(Search, TiesGoToTheLowerSlot) {
  const size_t d = 16;
  auto v = random_vectors(3, d, 4);
  // The two widths use different code layouts, and the tie rule has to hold in both.
  for (int bw : {2, 4}) {
    auto idx = *make_id_map({static_cast<int64_t>(d), bw, 5, true});
    // Slots 0 and 1 hold the same vector, slot 2 the query itself.
    ASSERT_TRUE(idx.add_with_ids(Vecs{v[0], v[0], v[1], v[0]}, std::vector<uint64_t>{70, 60, 50, 40}).ok());
    auto r = idx.search(v[0], 1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->ids, std::vector<uint64_t>{70});
    r = idx.search(v[0], 3);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->ids, (std::vector<uint64_t>{70, 60, 40}));
    // Exact equality is right here, since equal vectors are coded to equal rows and so get equal
    // scores.
    EXPECT_EQ(r->scores[0], r->scores[1]);
    // A better slot evicts one of the tied ones: the higher slot goes.
    r = idx.search(v[1], 2, std::vector<uint64_t>{70, 60, 50});
    // With k = 2, slots 0 and 1 fill the answer first. Slot 2 then scores higher and must push out
    // slot 1 (id 60), leaving 50 and 70.
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->ids.size(), 2u);
    EXPECT_EQ(r->ids[0], 50u);
    EXPECT_EQ(r->ids[1], 70u);
  }
}

// Doubling a float only changes its exponent, so the norm doubles exactly and the unit vector
// keeps its bits. Both slots then have the same code, sketch and gamma, and the scores differ by a
// factor of exactly 2.
TEST(Search, NormsScaleScores) {
  const size_t d = 32;
  auto v = random_vectors(2, d, 6);
  std::vector<float> twice(v[0]);
  for (auto& x : twice) x *= 2;
  auto idx = *make_id_map({static_cast<int64_t>(d), 4, 9, false});
  ASSERT_TRUE(idx.add_with_ids(Vecs{v[0], twice}, std::vector<uint64_t>{1, 2}).ok());
  for (const auto& q : random_vectors(5, d, 7)) {
    auto r = idx.search(q, 2);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->ids.size(), 2u);
    // The results come in score order, so the scores are looked up by id: a negative score puts
    // the doubled vector second.
    float s1 = r->ids[0] == 1 ? r->scores[0] : r->scores[1];
    float s2 = r->ids[0] == 2 ? r->scores[0] : r->scores[1];
    EXPECT_EQ(s2, 2 * s1);
  }
  // A zero vector scores 0 against everything.
  ASSERT_TRUE(idx.add_with_ids(Vecs{std::vector<float>(d, 0.0f)}, std::vector<uint64_t>{3}).ok());
  // The allow list keeps ids 1 and 2 out, so one result comes back although k is 3. Its stored
  // norm is 0, and the score is multiplied by that norm.
  auto r = idx.search(v[1], 3, std::vector<uint64_t>{3});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->scores.size(), 1u);
  EXPECT_EQ(r->scores[0], 0.0f);
}

// The search (with its pre-filter, at every instruction-set level this
// processor has) against scoring every candidate exactly.
TEST(Search, EqualsExactScanOfEveryCandidate) {
  const int best = scan::best_level();
  struct Shape {
    size_t d;
    int bw;
    bool unit;
    size_t n;
  };
  // The shapes mix both bit widths, both norm settings, and dimensions on and off multiples of 8.
  // The first has 40 slots, so k = 64 already asks for more than it holds.
  const Shape shapes[] = {{1, 2, true, 40},    {3, 4, false, 300},   {8, 2, false, 700},  {33, 4, true, 900},
                          {64, 4, false, 600}, {130, 4, true, 1200}, {100, 2, true, 800}, {257, 4, true, 520}};
  for (const auto& sh : shapes) {
    auto idx = *make_id_map({static_cast<int64_t>(sh.d), sh.bw, 31, sh.unit});
    Vecs data = clustered(sh.n, sh.d, static_cast<uint32_t>(sh.d + sh.n));
    // Exact duplicates make ties.
    for (size_t i = 0; i < sh.n; i += 7) data[i] = data[i / 2];
    ASSERT_TRUE(idx.add_with_ids(data, ids_from(1000, sh.n)).ok());
    // Every fifth slot is removed after the add, so the scan has to step over holes spread through
    // the whole index.
    for (size_t i = 0; i < sh.n; i += 5) idx.remove(1000 + i);
    Vecs queries = clustered(6, sh.d, static_cast<uint32_t>(sh.d * 3));
    // data[3] also sits in later slots: the copy loop runs upward, so data[7] is taken from
    // data[3], data[14] from data[7] and data[28] from data[14]. None of these slots is removed,
    // so this query always has equal scores to put in order.
    queries.push_back(data[3]);
    std::vector<uint64_t> allow;
    // Each third id is allowed and each fifth was removed, so ids such as 1000, 1015 and 1030 are
    // both. Being on the list must not bring them back.
    for (size_t i = 0; i < sh.n; i += 3) allow.push_back(1000 + i);
    for (int level = 0; level <= best; ++level) {
      // The level is set outside the index and applies to the searches that follow, which is why
      // the best level is put back after each shape.
      scan::set_level(level);
      // The last value is larger than the number of slots, so every live slot has to be returned
      // and nothing can be ruled out.
      for (size_t k : {size_t{1}, size_t{3}, size_t{10}, size_t{64}, sh.n + 5}) {
        for (const auto& q : queries) {
          std::string what = "d=" + std::to_string(sh.d) + " bw=" + std::to_string(sh.bw) +
                             " level=" + std::to_string(level) + " k=" + std::to_string(k);
          auto got = idx.search(q, static_cast<int64_t>(k));
          ASSERT_TRUE(got.ok());
          expect_same(*got, reference_search(idx, q, k, nullptr), what);
          // The count is read before the next search takes place. It is checked for small k over
          // many slots, where a good cut-off is found early: with 700 slots, fewer than 350 may be
          // scored exactly.
          if (k <= 10 && sh.n >= 500) {
            // The pre-filter ruled most slots out.
            EXPECT_LT(scan::last_exact_scored(), sh.n / 2) << what;
          }
          got = idx.search(q, static_cast<int64_t>(k), allow);
          ASSERT_TRUE(got.ok());
          expect_same(*got, reference_search(idx, q, k, &allow), what + " allow");
        }
      }
    }
    scan::set_level(best);
  }
}

// Of the ids 0 to 399 the 134 multiples of 3 are removed, which leaves 266 live ones.
TEST(Search, RemovedIdsNeverComeBack) {
  const size_t d = 24;
  auto idx = *make_id_map({static_cast<int64_t>(d), 4, 8, true});
  Vecs data = clustered(400, d, 12);
  ASSERT_TRUE(idx.add_with_ids(data, ids_from(0, 400)).ok());
  std::vector<uint64_t> removed;
  for (uint64_t id = 0; id < 400; id += 3) {
    idx.remove(id);
    removed.push_back(id);
  }
  // A step of 9 lands on multiples of 3, so each query is a removed vector, the case where its own
  // slot would be the likeliest to come back.
  for (size_t qi = 0; qi < 400; qi += 9) {
    // Querying with a removed vector itself.
    auto r = idx.search(data[qi], 400);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->ids.size(), idx.len());
    for (uint64_t id : r->ids) EXPECT_NE(id % 3, 0u) << id;
    // With greater as the order, is_sorted accepts equal neighbours, so ties are allowed and a
    // rise is not.
    EXPECT_TRUE(std::is_sorted(r->scores.begin(), r->scores.end(), std::greater<float>()));
    // An allow list made up of removed ids must give an empty answer and not fall back to the live
    // ones.
    r = idx.search(data[qi], 5, removed);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->ids.empty());
  }
}

TEST(Search, ConcurrentSearchesAgree) {
  const size_t d = 40;
  auto idx = *make_id_map({static_cast<int64_t>(d), 4, 2, true});
  ASSERT_TRUE(idx.add_with_ids(clustered(2000, d, 3), ids_from(0, 2000)).ok());
  Vecs queries = clustered(16, d, 4);
  std::vector<SearchResult> want;
  // The expected answers are found on one thread before the others start, so they do not depend on
  // the thing being tested.
  for (const auto& q : queries) want.push_back(*idx.search(q, 10));
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes only its own
    // element of bad, so the counters need no lock, and nothing adds to or removes from the index
    // while the threads run.
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 5; ++rep)
        for (size_t i = 0; i < queries.size(); ++i) {
          auto r = idx.search(queries[i], 10);
          if (!r.ok() || r->ids != want[i].ids) bad[t]++;
        }
    });
  }
  // The counters may be read only after the join. Failures are counted in the threads and asserted
  // here, on the main thread.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// The stored form of every slot, for comparing two indexes bit for bit.
struct Slots {
  std::vector<uint64_t> ids;
  std::vector<uint8_t> codes, sketches;
  std::vector<float> gammas, norms;
  bool operator==(const Slots& o) const {
    // Floats are compared as integers, so 0.0 and -0.0 count as different and equal NaN bits as
    // the same.
    auto bits = [](const std::vector<float>& v) {
      std::vector<uint32_t> out(v.size());
      // An empty vector may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!v.empty()) std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
      return out;
    };
    return ids == o.ids && codes == o.codes && sketches == o.sketches && bits(gammas) == bits(o.gammas) &&
           bits(norms) == bits(o.norms);
  }
};

// Copies the arrays, so a snapshot taken before a call is not touched by what the call does. An
// index that takes vectors as unit length stores no norms, and that field is then empty on both
// sides.
Slots slots_of(const IdMapIndex& idx) {
  Slots s;
  for (size_t i = 0; i < idx.slot_count(); ++i) s.ids.push_back(idx.slot_id(i));
  s.codes.assign(idx.base().codes().begin(), idx.base().codes().end());
  s.sketches.assign(idx.base().sketches().begin(), idx.base().sketches().end());
  s.gammas = idx.base().gammas();
  s.norms = idx.base().norms();
  return s;
}

// Rows coded by a separate index of the same configuration (on other
// threads, in pieces of any size) make the slots add_with_ids makes.
TEST(AddRowsWithIds, SameSlotsAsAddWithIds) {
  struct Case {
    const char* name;
    Config cfg;
    size_t count;
  };
  // 131 is one full encoding batch of 128 and a rest of 3, so the last case crosses a batch
  // border.
  const Case cases[] = {
      {"2 bits, unit, one vector", {8, 2, 7, true}, 1},
      {"4 bits, with norms, a few", {64, 4, 11, false}, 5},
      {"4 bits, unit, beyond one batch", {300, 4, 3, true}, 131},
  };
  for (const auto& c : cases) {
    const Vecs vecs = random_vectors(c.count, static_cast<size_t>(c.cfg.dim), 40, 2.0f);
    const auto ids = ids_from(1000, c.count);
    auto want = *make_id_map(c.cfg);
    ASSERT_TRUE(want.add_with_ids(vecs, ids).ok()) << c.name;

    // Coded whole, on another thread, by an index that holds nothing.
    const auto coder = *make_index(c.cfg);
    // Starting from an error means the check below fails if the thread never stored a result.
    Result<EncodedRows> whole = Error("not run");
    std::thread([&] { whole = coder.encode_rows(vecs); }).join();
    ASSERT_TRUE(whole.ok()) << c.name << ": " << whole.error().message();
    auto got = *make_id_map(c.cfg);
    ASSERT_TRUE(got.add_rows_with_ids(*whole, ids).ok()) << c.name;
    EXPECT_TRUE(slots_of(got) == slots_of(want)) << c.name << ": coded whole";

    // Coded and added one vector at a time.
    auto single = *make_id_map(c.cfg);
    // A single vector goes through its own branch of the encoder, while the larger cases of want
    // were coded as batches. The two paths must agree to the last bit.
    for (size_t i = 0; i < c.count; ++i) {
      auto rows = single.base().encode_rows(std::span<const std::vector<float>>(&vecs[i], 1));
      ASSERT_TRUE(rows.ok()) << c.name;
      ASSERT_TRUE(single.add_rows_with_ids(*rows, std::span<const uint64_t>(&ids[i], 1)).ok()) << c.name;
    }
    EXPECT_TRUE(slots_of(single) == slots_of(want)) << c.name << ": one at a time";
    EXPECT_EQ(single.len(), c.count) << c.name;
    // Searches for the middle vector itself: with 131 vectors that is index 65, so id 1065 must
    // come first.
    auto hit = single.search(vecs[c.count / 2], 1);
    ASSERT_TRUE(hit.ok()) << c.name;
    EXPECT_EQ(hit->ids, std::vector<uint64_t>{ids[c.count / 2]}) << c.name;
  }
}

TEST(AddRowsWithIds, RefusedRowsAndIdsChangeNothing) {
  const Config cfg{8, 4, 5, true};
  const Vecs vecs = random_vectors(2, 8, 9);
  // Codes the same two vectors with a throwaway index, so that a refusal is due to the
  // configuration alone.
  auto coded_by = [&](Config other) { return *(*make_index(other)).encode_rows(vecs); };
  EncodedRows good = coded_by(cfg);
  // Each damaged copy differs from the good rows in one field, so one check is aimed at per case.
  EncodedRows short_codes = good;
  short_codes.codes.pop_back();
  EncodedRows long_gammas = good;
  long_gammas.gammas.push_back(1.0f);
  // This case is given three ids, which agree with the claimed count, so the mismatch left to find
  // is the one with the array sizes.
  EncodedRows wrong_count = good;
  wrong_count.count = 3;
  const uint64_t all_ones = ~uint64_t{0};
  struct Case {
    const char* name;
    EncodedRows rows;
    std::vector<uint64_t> ids;
    std::string want;
    ErrorKind kind;
  };
  // Messages that start with "AddRows:" use the wording of the base index, which judges the rows.
  // Those with "AddRowsWithIDs:" are about the ids.
  const std::string other = "sorqel: AddRows: the rows were encoded for another index";
  const Case cases[] = {
      {"another seed", coded_by({8, 4, 6, true}), {1, 2}, other, ErrorKind::Invalid},
      {"another bit width", coded_by({8, 2, 5, true}), {1, 2}, other, ErrorKind::Invalid},
      {"another dimension",
       *(*make_index({16, 4, 5, true})).encode_rows(random_vectors(2, 16, 9)),
       {1, 2},
       other,
       ErrorKind::Invalid},
      {"codes cut",
       short_codes,
       {1, 2},
       "sorqel: AddRows: the sizes of the rows do not match their count 2",
       ErrorKind::Invalid},
      {"gammas too many",
       long_gammas,
       {1, 2},
       "sorqel: AddRows: the sizes of the rows do not match their count 2",
       ErrorKind::Invalid},
      {"ids fewer than rows",
       good,
       {1},
       "sorqel: AddRowsWithIDs: 2 vectors but 1 ids: " + std::string(kErrIdsLength),
       ErrorKind::IdsLength},
      {"count beyond the rows",
       wrong_count,
       {1, 2, 3},
       "sorqel: AddRows: the sizes of the rows do not match their count 3",
       ErrorKind::Invalid},
      {"repeat",
       good,
       {4, 4},
       "sorqel: AddRowsWithIDs: id 4 at index 1: " + std::string(kErrDuplicateId),
       ErrorKind::DuplicateId},
      {"reserved",
       good,
       {all_ones, 4},
       "sorqel: AddRowsWithIDs: id at index 0: " + std::string(kErrReservedId),
       ErrorKind::ReservedId},
      {"already live",
       good,
       {100, 4},
       "sorqel: AddRowsWithIDs: id 100 already in index: " + std::string(kErrDuplicateId),
       ErrorKind::DuplicateId},
  };
  auto idx = *make_id_map(cfg);
  ASSERT_TRUE(idx.add_with_ids(random_vectors(1, 8, 3), std::vector<uint64_t>{100}).ok());
  // Id 100 is already stored, so an unwanted overwrite would show in the snapshot as well as an
  // unwanted append.
  const Slots before = slots_of(idx);
  for (const auto& c : cases) {
    auto st = idx.add_rows_with_ids(c.rows, c.ids);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_TRUE(st.error().is(c.kind)) << c.name;
    EXPECT_TRUE(slots_of(idx) == before) << c.name;
    EXPECT_EQ(idx.len(), 1u) << c.name;
  }
  // Ids 1 and 2 were part of several refused calls. That they can be added now shows that none of
  // those calls left them registered.
  ASSERT_TRUE(idx.add_rows_with_ids(good, std::vector<uint64_t>{1, 2}).ok());
  EXPECT_EQ(idx.len(), 3u);
}

// Coding without adding makes the same checks as an add, and the word "Encode" in the message
// tells which call refused.
TEST(EncodeRows, RefusesWhatAddRefuses) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    Vecs vectors;
    std::string want;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"length",
       {std::vector<float>(4, 1.0f), std::vector<float>(3, 1.0f)},
       "sorqel: Encode: vector 1 has length 3, want 4: " + std::string(kErrVectorLength),
       ErrorKind::VectorLength},
      {"NaN",
       {{1.0f, nan, 0.0f, 0.0f}},
       "sorqel: Encode: vector 0 has coordinate 1 is NaN: " + std::string(kErrNonFinite),
       ErrorKind::NonFinite},
  };
  const auto coder = *make_index({4, 4, 1, true});
  for (const auto& c : cases) {
    auto rows = coder.encode_rows(c.vectors);
    ASSERT_FALSE(rows.ok()) << c.name;
    EXPECT_EQ(rows.error().message(), c.want) << c.name;
    EXPECT_TRUE(rows.error().is(c.kind)) << c.name;
  }
  // Coding nothing is a success with a count of 0, not an error.
  auto none = coder.encode_rows({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->count, 0u);
  EXPECT_EQ(coder.size(), 0u) << "coding adds nothing";
}

}  // namespace
}  // namespace ruvak::sorqel
