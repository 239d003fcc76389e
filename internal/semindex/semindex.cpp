#include "internal/semindex/semindex.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <future>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/timeutil.hpp"
#include "internal/paths/temp_files.hpp"
#include "sorqel/sorqel.hpp"

namespace ruvak::semindex {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::optional<uint64_t> parse_uint(const std::string& s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads a meta file's top-level "manifest" member (the exact name, else one
// that matches it in any case) and stops once the exactly named one is
// complete: the entries after it are left unread, so opening a store costs
// the same for any number of items.
class ManifestReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(number_integer_t v) { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(json(v)); }
  bool string(string_t& v) { return put(json(std::move(v))); }
  bool binary(binary_t&) { return put(json(nullptr)); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (!stack_.empty()) {
      key_ = std::move(k);
    } else if (depth_ == 1) {
      wanted_ = str::equal_fold(k, "manifest");
      exact_ = k == "manifest";
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  // True once the exactly named manifest was read (the parse stopped there).
  bool done() const { return done_; }
  bool not_object() const { return not_object_; }
  const std::string& error() const { return error_; }
  const std::optional<json>& manifest() const { return manifest_; }

 private:
  // A value at the level being looked at: a member of the manifest being
  // built, a whole manifest, or something passed over.
  bool put(json v) {
    if (depth_ == 0) return top_level_not_object();
    if (!stack_.empty()) {
      add(std::move(v));
      return true;
    }
    if (depth_ == 1 && wanted_) return found(std::move(v));
    return true;
  }
  bool open(json v) {
    if (depth_ == 0 && !v.is_object()) return top_level_not_object();
    ++depth_;
    if (!stack_.empty()) {
      stack_.push_back(add(std::move(v)));
    } else if (depth_ == 2 && wanted_) {
      building_ = std::move(v);
      stack_.push_back(&building_);
    }
    return true;
  }
  bool close() {
    --depth_;
    if (stack_.empty()) return true;
    stack_.pop_back();
    if (stack_.empty()) return found(std::move(building_));
    return true;
  }
  json* add(json v) {
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool found(json v) {
    wanted_ = false;
    if (exact_) {
      manifest_ = std::move(v);
      done_ = true;
      return false;
    }
    if (!manifest_) manifest_ = std::move(v);
    return true;
  }
  bool top_level_not_object() {
    not_object_ = true;
    return false;
  }

  int depth_ = 0;
  bool wanted_ = false, exact_ = false;
  std::string key_;
  json building_;
  std::vector<json*> stack_;
  std::optional<json> manifest_;
  bool done_ = false, not_object_ = false;
  std::string error_;
};

Status decode_manifest(const json& m, Manifest& out) {
  if (m.is_null()) return ok_status();
  if (!m.is_object()) return Error("its manifest is not an object");
  if (!ruvak::json::read_field(m, "model", out.model).ok() || !ruvak::json::read_field(m, "dim", out.dim).ok() ||
      !ruvak::json::read_field(m, "count", out.count).ok() ||
      !ruvak::json::read_field(m, "corpus_hash", out.corpus_hash).ok()) {
    return Error("its manifest does not decode");
  }
  return ok_status();
}

// The manifest of a meta file, read up to its end only: nothing when the file
// is missing or not of this form (`damaged` then says why, for a file that is
// there); an error when it exists but cannot be read. A file cut after its
// manifest reads here; its entries are checked when they are loaded.
Result<std::optional<Manifest>> read_manifest(const std::string& path, std::string& damaged) {
  // Written first, the manifest lies within the first bytes of the file.
  constexpr size_t kPrefix = 4096;
  bool truncated = false;
  auto text = fs::read_file_limited(path, kPrefix, &truncated);
  for (;;) {
    if (!text.ok()) {
      if (text.error().is(ErrorKind::NotFound)) return std::optional<Manifest>();
      return text.error();
    }
    ManifestReader r;
    (void)json::sax_parse(text->begin(), text->end(), &r);
    if (r.not_object()) {
      damaged = "not a JSON object";
      return std::optional<Manifest>();
    }
    if (r.done() || !truncated) {
      if (!r.done() && !r.error().empty()) {
        damaged = r.error();
        return std::optional<Manifest>();
      }
      Manifest m;
      if (r.manifest()) {
        if (auto st = decode_manifest(*r.manifest(), m); !st.ok()) {
          damaged = st.error().message();
          return std::optional<Manifest>();
        }
      }
      return std::optional<Manifest>(std::move(m));
    }
    // The prefix ended before the manifest did: the whole file.
    truncated = false;
    text = fs::read_config_file(path, fs::kMaxStateBytes);
  }
}

struct MetaFile {
  Manifest manifest;
  std::map<uint64_t, std::string> meta;
};

// The meta file: nothing when missing or not of this form (`damaged` then
// says why, for a file that is there); an error when it exists but cannot be
// read.
Result<std::optional<MetaFile>> load_meta_file(const std::string& path, std::string* damaged = nullptr) {
  auto text = fs::read_config_file(path, fs::kMaxStateBytes);
  if (!text.ok()) {
    if (text.error().is(ErrorKind::NotFound)) return std::optional<MetaFile>();
    return text.error();
  }
  // One ordered read: each item's metadata keeps the key order it was
  // written with.
  auto doc = ruvak::json::parse_ordered(*text);
  if (!doc.ok() || !doc->is_object()) {
    if (damaged) *damaged = doc.ok() ? "not a JSON object" : doc.error().message();
    return std::optional<MetaFile>();
  }
  // A field by its name, any case when the exact name is not there.
  auto field = [&](std::string_view name) -> const ordered_json* {
    if (auto it = doc->find(std::string(name)); it != doc->end()) return &*it;
    for (auto i = doc->begin(); i != doc->end(); ++i)
      if (str::equal_fold(i.key(), name)) return &*i;
    return nullptr;
  };
  MetaFile f;
  if (const ordered_json* m = field("manifest")) {
    if (auto st = decode_manifest(json(*m), f.manifest); !st.ok()) {
      if (damaged) *damaged = st.error().message();
      return std::optional<MetaFile>();
    }
  }
  const ordered_json* meta = field("meta");
  if (meta && meta->is_object()) {
    for (auto it = meta->begin(); it != meta->end(); ++it) {
      if (auto id = parse_uint(it.key())) f.meta[*id] = it->is_null() ? std::string() : ruvak::json::dump(*it);
    }
  }
  return std::optional<MetaFile>(std::move(f));
}

// Every store's index: 4 bits, the fixed seed, cosine scores.
sorqel::Config index_config(int64_t dim) {
  return sorqel::Config{.dim = dim, .bit_width = 4, .seed = kSeed, .unit_norm = true};
}

}  // namespace

struct Store::Coder {
  std::shared_future<std::shared_ptr<const sorqel::TurboQuantIndex>> made;
};

Store::Store(std::string base, embed::EmbedderPtr emb) : base_(std::move(base)), emb_(std::move(emb)) {}
Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::open(std::string base, embed::EmbedderPtr emb) {
  std::unique_ptr<Store> s(new Store(std::move(base), std::move(emb)));
  if (!s->emb_) return s;
  if (auto st = fs::mkdir_all(path::dir(s->base_), 0755); !st.ok()) return Error::wrap("semindex: mkdir", st.error());
  s->clear_leftovers();
  // Only the manifest is read here; the entries wait for the first
  // operation that needs them.
  std::string damaged;
  auto mf = read_manifest(s->meta_path(), damaged);
  if (!mf.ok()) return Error::wrap("semindex: read meta", mf.error());
  if (!damaged.empty()) s->meta_damaged_locked(damaged);
  if (*mf && (*mf)->model == s->emb_->model() && (s->emb_->dim() <= 0 || s->emb_->dim() == (*mf)->dim) &&
      fs::exists(s->vec_path())) {
    s->manifest_ = **mf;
    s->pending_meta_ = true;
    s->pending_load_ = true;
  }
  return s;
}

// A meta file that does not decode: the store counts as empty (what the
// vector file holds cannot be told apart without it), says so, and both
// files are moved aside before the next save.
void Store::meta_damaged_locked(const std::string& why) {
  set_aside_.push_back(meta_path());
  if (fs::exists(vec_path())) set_aside_.push_back(vec_path());
  report_locked(fmt::format("the index file {} could not be read ({}); the index counts as empty until it is rebuilt",
                            meta_path(), why));
}

void Store::ensure_loaded_locked() {
  if (pending_meta_) {
    pending_meta_ = false;
    std::string damaged;
    auto mf = load_meta_file(meta_path(), &damaged);
    if (mf.ok() && *mf) {
      for (auto& [id, m] : (*mf)->meta) meta_.emplace(id, std::move(m));
    } else if (!mf.ok() || !damaged.empty()) {
      // The entries of the vectors about to be loaded are lost: nothing of
      // the files is taken, and the owner rebuilds what they held.
      const std::string why = mf.ok() ? damaged : mf.error().message();
      if (pending_load_) {
        pending_load_ = false;
        load_error_ = Error("semindex: load " + meta_path() + ": " + why);
        manifest_.count = 0;
      }
      if (mf.ok()) {
        meta_damaged_locked(why);
      } else {
        report_locked(
            fmt::format("the index file {} could not be read ({}); the index counts as empty until it is rebuilt",
                        meta_path(), why));
      }
    }
  }
  if (pending_load_) {
    pending_load_ = false;
    auto idx = sorqel::load_id_map_file(vec_path());
    if (idx.ok()) {
      idx_ = std::make_unique<sorqel::IdMapIndex>(std::move(*idx));
      return;
    }
    // What the file held is gone from this store: it counts as empty, says
    // so, and keeps the damaged file until it has been moved aside.
    load_error_ = Error::wrap("semindex: load " + vec_path(), idx.error());
    if (!idx.error().is(ErrorKind::NotFound)) set_aside_.push_back(vec_path());
    manifest_.count = 0;
    report_locked(fmt::format("the index file {} could not be read ({}); the index counts as empty until it is rebuilt",
                              vec_path(), idx.error().message()));
  }
}

void Store::report_locked(std::string text) {
  log::printf("semindex: {}", text);
  reports_.push_back(std::move(text));
}

// What writers of this store's files killed before their rename left, and
// set-aside copies past the newest few. Temporary files of a live writer
// (another process saving the same index) stay.
void Store::clear_leftovers() {
  constexpr int kOldTempSeconds = 10 * 60;
  const std::string dir = path::dir(base_);
  // The vector file's own writer's names and the atomic writer's, of both
  // files: the directory is listed once for all of them.
  std::vector<std::string> prefixes;
  for (const std::string& f : {vec_path(), meta_path()}) {
    const std::string name = path::base(f);
    prefixes.push_back(name + ".tmp-");
    prefixes.push_back("." + name + ".tmp-");
  }
  std::vector<fs::TempNames> kinds;
  for (const auto& p : prefixes) kinds.push_back({p, ""});
  fs::remove_leftover_temps(dir, kinds, kOldTempSeconds);
  for (const std::string& f : {vec_path(), meta_path()})
    fs::keep_newest(dir, path::base(f) + ".damaged-", paths::kDamagedCopiesKept);
}

// A damaged file moves to a name of its own before anything is written over
// it: <file>.damaged-<UTC time>[-n]; the newest kDamagedCopiesKept of them
// are kept.
Status Store::set_aside_locked() {
  std::string stamp = format_rfc3339(now(), false, true);
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  while (!set_aside_.empty()) {
    const std::string p = set_aside_.back();
    if (fs::exists(p)) {
      std::string aside = p + ".damaged-" + stamp;
      for (int n = 1; fs::exists(aside); ++n) aside = p + ".damaged-" + stamp + "-" + std::to_string(n);
      if (::rename(p.c_str(), aside.c_str()) != 0) {
        return Error::from_errno(fmt::format("semindex: keep the damaged {} as {}", p, aside), errno);
      }
      report_locked(fmt::format("the damaged index file {} was kept as {}", p, aside));
      fs::keep_newest(path::dir(p), path::base(p) + ".damaged-", paths::kDamagedCopiesKept);
    }
    set_aside_.pop_back();
  }
  return ok_status();
}

Status Store::ensure_index_locked(int64_t dim) {
  if (idx_) return ok_status();
  {
    // A coder being made is making the rotation this index takes too: it is
    // made once.
    if (auto coder = current_coder()) coder->made.wait();
  }
  auto idx = sorqel::make_id_map(index_config(dim));
  if (!idx.ok()) return Error::wrap("semindex: new index", idx.error());
  idx_ = std::make_unique<sorqel::IdMapIndex>(std::move(*idx));
  manifest_.model = emb_->model();
  manifest_.dim = dim;
  return ok_status();
}

Status Store::upsert(const Context& ctx, const std::vector<Item>& in) {
  if (!emb_) return embed::no_embedder();
  if (in.empty()) return ok_status();
  RUVAK_ASSIGN(Embedded batch, embed_items(ctx, in));
  return put(batch);
}

Result<Embedded> Store::embed_items(const Context& ctx, const std::vector<Item>& in) {
  if (!emb_) return embed::no_embedder();
  Embedded out;
  if (in.empty()) return out;
  // A repeated id keeps its later item; the batch keeps first-seen order.
  std::vector<Item>& items = out.items;
  std::map<uint64_t, size_t> at;
  for (const auto& it : in) {
    if (auto f = at.find(it.id); f != at.end()) {
      items[f->second] = it;
    } else {
      at[it.id] = items.size();
      items.push_back(it);
    }
  }
  for (const auto& it : items) {
    if (it.id == sorqel::kTombstoneId) return Error(std::string(sorqel::kErrReservedId), ErrorKind::ReservedId);
    if (!it.meta.empty() && !ruvak::json::parse(it.meta).ok()) {
      return Error(fmt::format("semindex: metadata of id {} is not valid JSON", it.id), ErrorKind::Invalid);
    }
  }
  std::vector<std::string> texts;
  for (const auto& it : items) texts.push_back(it.text);
  RUVAK_ASSIGN(out.vectors, emb_->embed(ctx, texts));
  if (out.vectors.size() != items.size() || out.vectors.empty() || out.vectors[0].empty()) {
    return Error(fmt::format("semindex: embedder returned {} vectors of unexpected shape", out.vectors.size()));
  }
  return out;
}

void Store::prepare_coder() {
  if (!emb_) return;
  int64_t dim = emb_->dim();
  {
    std::lock_guard<std::mutex> g(mu_);
    if (idx_) dim = idx_->base().config().dim;
  }
  if (dim <= 0 || dim > sorqel::kMaxDim) return;
  std::lock_guard<std::mutex> g(coder_mu_);
  if (coder_) return;
  try {
    auto coder = std::make_shared<Coder>();
    coder->made =
        std::async(std::launch::async, [cfg = index_config(dim)]() -> std::shared_ptr<const sorqel::TurboQuantIndex> {
          auto made = sorqel::make_index(cfg);
          if (!made.ok()) return nullptr;
          return std::make_shared<const sorqel::TurboQuantIndex>(std::move(*made));
        }).share();
    coder_ = std::move(coder);
  } catch (const std::system_error&) {
    // No thread to be had: put codes every batch itself.
  }
}

std::shared_ptr<Store::Coder> Store::current_coder() const {
  std::lock_guard<std::mutex> g(coder_mu_);
  return coder_;
}

void Store::encode(Embedded& batch) const {
  auto coder = current_coder();
  if (!coder || batch.vectors.empty()) return;
  const auto& c = coder->made.get();
  if (!c) return;
  auto rows = c->encode_rows(batch.vectors);
  if (rows.ok()) batch.rows = std::make_shared<const sorqel::EncodedRows>(std::move(*rows));
}

Status Store::put(const Embedded& batch) {
  if (!emb_) return embed::no_embedder();
  if (batch.items.empty()) return ok_status();
  const auto& items = batch.items;
  const auto& vecs = batch.vectors;
  if (vecs.size() != items.size() || vecs[0].empty()) {
    return Error(fmt::format("semindex: embedder returned {} vectors of unexpected shape", vecs.size()));
  }
  std::lock_guard<std::mutex> g(mu_);
  ensure_loaded_locked();
  RUVAK_TRY(ensure_index_locked(static_cast<int64_t>(vecs[0].size())));
  for (const auto& v : vecs) {
    if (static_cast<int64_t>(v.size()) != idx_->base().config().dim) {
      return Error::wrap("semindex: add", Error(std::string(sorqel::kErrVectorLength), ErrorKind::VectorLength));
    }
  }
  // Everything the add checks is checked; only now are live ids replaced.
  std::vector<uint64_t> ids;
  for (const auto& it : items) {
    if (idx_->contains(it.id)) idx_->remove(it.id);
    ids.push_back(it.id);
  }
  RUVAK_TRY([&]() -> Status {
    // Rows coded beforehand are appended as they are; rows of another coding
    // (an index loaded from a file of other seeds) are coded here again.
    Status st = ok_status();
    bool placed = false;
    if (batch.rows) {
      st = idx_->add_rows_with_ids(*batch.rows, ids);
      placed = st.ok() || !st.error().is(ErrorKind::Invalid);
    }
    if (!placed) st = idx_->add_with_ids(vecs, ids);
    if (!st.ok()) return Error::wrap("semindex: add", st.error());
    return ok_status();
  }());
  for (const auto& it : items) meta_[it.id] = it.meta;
  dirty_ = true;
  return ok_status();
}

Result<std::vector<Hit>> Store::query(const Context& ctx, const std::string& text, int k) {
  if (!emb_) return embed::no_embedder();
  RUVAK_ASSIGN(embed::Vectors vecs, emb_->embed(ctx, {text}));
  if (vecs.empty() || vecs[0].empty()) return Error("semindex: empty query embedding");
  std::lock_guard<std::mutex> g(mu_);
  ensure_loaded_locked();
  std::vector<Hit> out;
  if (!idx_ || idx_->len() == 0) return out;
  auto res = idx_->search(vecs[0], k <= 0 ? 10 : k);
  if (!res.ok()) return Error::wrap("semindex: search", res.error());
  for (size_t i = 0; i < res->ids.size(); ++i) {
    auto m = meta_.find(res->ids[i]);
    out.push_back(Hit{res->ids[i], res->scores[i], m == meta_.end() ? std::string() : m->second});
  }
  return out;
}

void Store::remove(const std::vector<uint64_t>& ids) {
  std::lock_guard<std::mutex> g(mu_);
  ensure_loaded_locked();
  if (!idx_) return;
  for (uint64_t id : ids) {
    if (idx_->contains(id)) idx_->remove(id);
    meta_.erase(id);
  }
  dirty_ = true;
}

void Store::reset() {
  std::lock_guard<std::mutex> g(mu_);
  idx_.reset();
  meta_.clear();
  manifest_.count = 0;
  manifest_.corpus_hash.clear();
  pending_load_ = pending_meta_ = false;
  dirty_ = true;
}

void Store::set_corpus_hash(std::string h) {
  std::lock_guard<std::mutex> g(mu_);
  manifest_.corpus_hash = std::move(h);
}

int64_t Store::len() {
  std::lock_guard<std::mutex> g(mu_);
  if (pending_load_) {
    if (sorqel::check_id_map_file_frame(vec_path()).ok()) return manifest_.count;
    ensure_loaded_locked();
  }
  return idx_ ? static_cast<int64_t>(idx_->len()) : 0;
}

Manifest Store::manifest() {
  std::lock_guard<std::mutex> g(mu_);
  Manifest m = manifest_;
  if (!pending_load_) m.count = idx_ ? static_cast<int64_t>(idx_->len()) : 0;
  return m;
}

bool Store::contains(uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  ensure_loaded_locked();
  return idx_ && idx_->contains(id);
}

bool Store::loaded() {
  std::lock_guard<std::mutex> g(mu_);
  return idx_ != nullptr;
}

Status Store::save() {
  std::lock_guard<std::mutex> g(mu_);
  ensure_loaded_locked();
  return save_locked();
}

Status Store::save_locked() {
  if (!idx_) return ok_status();
  if (auto st = fs::mkdir_all(path::dir(base_), 0755); !st.ok()) return Error::wrap("semindex: mkdir", st.error());
  RUVAK_TRY(set_aside_locked());
  if (auto st = idx_->write_file(vec_path()); !st.ok()) return Error::wrap("semindex: write index", st.error());
  const int64_t count = static_cast<int64_t>(idx_->len());
  ordered_json doc;
  doc["manifest"] = ordered_json{
      {"model", manifest_.model}, {"dim", manifest_.dim}, {"count", count}, {"corpus_hash", manifest_.corpus_hash}};
  // Keys ordered by their text, as the stored format has them.
  std::map<std::string, const std::string*> by_key;
  for (const auto& [id, m] : meta_) by_key[std::to_string(id)] = &m;
  // The keys come sorted and unique, so each is appended: assigning through
  // the key would search every key before it.
  ordered_json meta = ordered_json::object();
  auto& entries = meta.get_ref<ordered_json::object_t&>();
  entries.reserve(by_key.size());
  for (const auto& [k, m] : by_key) {
    if (m->empty()) {
      entries.emplace_back(k, nullptr);
      continue;
    }
    // The item's own key order is kept.
    auto parsed = ruvak::json::parse_ordered(*m);
    if (!parsed.ok()) return parsed.error();
    entries.emplace_back(k, std::move(*parsed));
  }
  doc["meta"] = std::move(meta);
  RUVAK_TRY(fs::write_file_atomic(meta_path(), ruvak::json::dump(doc, 2), fs::WriteOptions{.mode = 0644}));
  manifest_.count = count;
  dirty_ = false;
  load_error_.reset();
  return ok_status();
}

Status Store::unload() {
  std::lock_guard<std::mutex> g(mu_);
  if (idx_ || pending_load_) {
    if (dirty_) {
      ensure_loaded_locked();
      RUVAK_TRY(save_locked());
    }
    if (fs::exists(vec_path())) {
      idx_.reset();
      meta_.clear();
      pending_load_ = pending_meta_ = true;
    }
    return ok_status();
  }
  if (!meta_.empty()) {
    meta_.clear();
    pending_meta_ = true;
  }
  return ok_status();
}

Status Store::load() {
  std::lock_guard<std::mutex> g(mu_);
  ensure_loaded_locked();
  if (load_error_) return *load_error_;
  return ok_status();
}

std::vector<std::string> Store::take_reports() {
  std::lock_guard<std::mutex> g(mu_);
  return std::exchange(reports_, {});
}

}  // namespace ruvak::semindex
