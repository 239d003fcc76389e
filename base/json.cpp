/*
 * Reads, writes and queries JSON on top of nlohmann's value types, with output rules of its own in
 * place of the library's serializer. Text comes in through parse or parse_ordered, which check
 * nesting, build the value, then reject a NUL left after it, and return failures as Error values.
 * Decoders pull typed fields out through read_field, which relies on find_field to match the key.
 * Values go out through one recursive writer behind the dump functions, or through format_value
 * for plain display. The mutable state kept between calls is a thread-local pointer to the current
 * FieldProbe.
 */
#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "base/json_probe.hpp"
#include "base/json_sax.hpp"
#include "base/strings.hpp"

namespace ruvak::json {

// Writes the shortest digits that read back as the same double: fixed form for magnitudes from
// 1e-6 up to but not including 1e21, exponent form outside that. Zero is tested apart, since it
// lies below 1e-6 and would otherwise get an exponent. Fixed form has no point for whole values,
// so 3.0 becomes "3", and negative zero keeps its sign.
std::string format_number(double d) {
  // JSON has no spelling for NaN or infinity, so both become null.
  if (std::isnan(d) || std::isinf(d)) return "null";
  char buf[64];
  double a = std::fabs(d);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Choosing the form by magnitude also keeps the result within 64 bytes; a value near 1e300 in
  // fixed form would need about 300 digits.
  auto res = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // "e-07" -> "e-7", keeping at least one digit.
    size_t n = s.size();
    // to_chars writes at least two exponent digits. For "1e-07" n is 5, so s[1] is 'e', s[2] is
    // '-' and s[3] is the '0' to drop. "1e-10" has a 1 in that place and stays. A positive
    // exponent is at least 21 here and has no leading zero.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

namespace {

// Where the run of bytes from `i` that stand for themselves in a JSON string
// ends: the first control byte, byte of 0x80 or above, quote or backslash
// (and, for `html`, angle bracket or ampersand), or the end. Sixteen bytes at
// a time where the processor allows; requests carry long instructions.
size_t plain_run_end(std::string_view s, size_t i, bool html) {
#ifdef __SSE2__
  const __m128i below_space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  // The subtraction cannot wrap, as i never passes s.size(). The load needs no alignment, so a
  // scan can resume right after an escaped character.
  while (s.size() - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // A signed comparison: bytes of 0x80 and above are negative, so one
    // test finds them and the control bytes.
    __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, below_space),
                                _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (html)
      stop = _mm_or_si128(
          stop, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    // Bit k of the mask belongs to byte k of the block, so the lowest set bit marks the first
    // stopping byte. Quotes at offsets 5 and 9 give the mask 0x220, and ctz returns 5.
    if (const int bits = _mm_movemask_epi8(stop)) return i + static_cast<size_t>(__builtin_ctz(bits));
    i += 16;
  }
#endif
  // Finishes the last bytes, fewer than sixteen, or scans the whole string without SSE2. This test
  // must stop at the same bytes as the block test, or the output would depend on where in the
  // string a byte falls.
  for (; i < s.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || (html && (b == '<' || b == '>' || b == '&'))) break;
  }
  return i;
}

// Appends s as a quoted literal, alternating between runs copied whole and single characters that
// need a decision. After the run step, i stands on a byte that plain_run_end refused: an ASCII
// byte to escape, or a byte of 0x80 or above that has to be decoded.
void write_string(std::string& out, std::string_view s, bool html) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Bytes that stand for themselves are copied a run at a time.
    const size_t plain = plain_run_end(s, i, html);
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t w;
    char32_t r = str::decode_rune(s, i, w);
    if (r == 0xFFFD && w == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Both are legal unescaped in JSON, but older JavaScript takes them for line ends inside a
      // string literal. They are escaped whether or not html is set.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  out.push_back('"');
}

// Appends v and, recursively, what it holds; depth is the level of v itself and sets the
// indentation. Members come out in J's iteration order: sorted for json, insertion order for
// ordered_json. Binary and discarded values, which JSON cannot express, are written as null
// instead of failing.
template <typename J>
void write_value(std::string& out, const J& v, int indent, int depth, bool html) {
  auto newline = [&](int d) {
    // A negative indent adds nothing. An indent of zero still breaks lines, with no spaces after
    // the break.
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; return;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); return;
    case nlohmann::json::value_t::number_float: out += format_number(v.template get<double>()); return;
    case nlohmann::json::value_t::string: write_string(out, v.template get_ref<const std::string&>(), html); return;
    case nlohmann::json::value_t::binary: out += "null"; return;
    case nlohmann::json::value_t::array: {
      // Handled apart so that an empty array stays [] with no line break inside when indenting;
      // empty objects are treated the same way below.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write_value(out, e, indent, depth + 1, html);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        // Members sit one level deeper than their braces: with indent 2, those of the top-level
        // object follow two spaces and its closing brace follows none.
        newline(depth + 1);
        write_string(out, it.key(), html);
        out += indent < 0 ? ":" : ": ";
        write_value(out, it.value(), indent, depth + 1, html);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
  }
}

// Control bytes and bytes that are not UTF-8 as \xNN, so that an error text
// never carries them raw (the parser quotes what it last read).
std::string escape_bytes(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = str::decode_rune(s, i, w);
    // The escaped cases are one byte wide, so the byte at i is all there is to print: 0xff becomes
    // the four characters \xff. A real U+FFFD is three bytes wide and is kept.
    if (r < 0x20 || r == 0x7F || (r == 0xFFFD && w == 1)) {
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

}  // namespace

// One pass with a counter and two flags, needing no stack. Brackets are counted without matching {
// to }, and a stray closing one can take depth below zero; the parser refuses such texts itself.
// The index returned counts from zero.
std::optional<size_t> too_deep_at(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // A backslash hides just the next byte. In \" the quote is hidden and the string goes on; in
      // \\" the second backslash is the hidden one and the quote ends the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth) return i;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return std::nullopt;
}

namespace {

// Builds an ordered value from the parser's events. The library's own
// builder inserts each key of an ordered object with a search of the keys
// before it, which makes an object of many keys quadratic to read (an index's
// metadata holds tens of thousands); this one appends, and finds a repeated
// key through a hash index once an object has more than a few keys. A
// repeated key keeps its first place and takes the last value, as the
// library's builder does.
class OrderedBuilder : public SaxValues<OrderedBuilder, nlohmann::ordered_json> {
 public:
  using J = nlohmann::ordered_json;

  // Moves the finished document out, so call it once, after a parse that succeeded.
  J take() { return std::move(root_); }

  // Finds or creates the member that the next value will fill and leaves its address in slot_. The
  // top of open_ is an object here, since the parser reports keys nowhere else.
  bool key(J::string_t& k) {
    auto& obj = open_.back().value->get_ref<J::object_t&>();
    auto& index = open_.back().index;
    constexpr size_t kIndexFrom = 16;
    // With 16 members present, the next key builds the index from them. Later new keys are entered
    // as they are appended, so index entries and positions in obj stay in step.
    if (!index && obj.size() >= kIndexFrom) {
      index = std::make_unique<std::unordered_map<std::string, size_t>>();
      for (size_t i = 0; i < obj.size(); ++i) index->emplace((obj.begin() + i)->first, i);
    }
    if (index) {
      // try_emplace copies k, which leaves it intact for the move into obj below. The position
      // stored is obj.size(), the place the new member is about to take.
      auto [at, fresh] = index->try_emplace(k, obj.size());
      if (!fresh) {
        slot_ = &(obj.begin() + static_cast<std::ptrdiff_t>(at->second))->second;
        return true;
      }
    } else {
      for (auto& kv : obj) {
        if (kv.first == k) {
          slot_ = &kv.second;
          return true;
        }
      }
    }
    obj.emplace_back(std::move(k), J());
    slot_ = &obj.back().second;
    return true;
  }

 private:
  // The base class calls put, open and close, which are private here.
  friend class SaxValues<OrderedBuilder, J>;
  // A container still being read: its address in the tree under root_, and its key index, which
  // stays null for arrays and small objects.
  struct Open {
    J* value;
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };
  // Where the next value goes: the root, the end of the innermost array, or
  // the slot its key made in the innermost object. A container's place stays
  // put while it is open: only the innermost open container grows.
  J* place(J&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& top = *open_.back().value;
    if (top.is_array()) {
      auto& arr = top.get_ref<J::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(J&& v) {
    place(std::move(v));
    return true;
  }
  // The container is placed empty and then filled through its address, so closing it has nothing
  // to move or copy.
  bool open(J&& v, bool) {
    open_.push_back(Open{place(std::move(v)), nullptr});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  J root_;
  std::vector<Open> open_;
  // Set by key and used by the value that follows. A nested object overwrites it, which does no
  // harm: once that object closes, the next value of the outer object is preceded by a key that
  // sets it again.
  J* slot_ = nullptr;
};

// The message of a parse error without the library's "[json.exception.…] " tag.
Error parse_failure(std::string msg) {
  auto p = msg.find("] ");
  if (p != std::string::npos) msg = msg.substr(p + 2);
  return Error("invalid JSON: " + escape_bytes(msg), ErrorKind::Invalid);
}

// Shared body of parse and parse_ordered. A syntax error shows up as a false return from sax_parse
// on the ordered path and as an exception on the other; both end as an Error of kind Invalid.
template <typename J>
Result<J> parse_impl(std::string_view text) {
  if (auto at = too_deep_at(text)) {
    // The index counts from zero while messages count bytes from 1, hence the + 1.
    return Error(fmt::format("invalid JSON: nesting deeper than {} levels at byte {}", kMaxDepth, *at + 1),
                 ErrorKind::Invalid);
  }
  try {
    J v;
    if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
      OrderedBuilder b;
      if (!J::sax_parse(text.begin(), text.end(), &b)) return parse_failure(b.failure().value_or("syntax error"));
      v = b.take();
    } else {
      v = J::parse(text.begin(), text.end());
    }
    // The parser takes a NUL byte for the end of the input, so a value
    // followed by a NUL and anything at all would pass. A NUL anywhere else
    // fails the parse, so one here lies after the value.
    if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
      return Error("invalid JSON: syntax error at byte " + std::to_string(nul + 1) + ": text after the top-level value",
                   ErrorKind::Invalid);
    }
    return v;
  } catch (const nlohmann::json::parse_error& e) {
    return parse_failure(e.what());
  } catch (const std::exception& e) {
    // Takes library exceptions other than parse_error, such as out_of_range for a number too large
    // for a double.
    return Error("invalid JSON: " + escape_bytes(e.what()), ErrorKind::Invalid);
  }
}

}  // namespace

std::string quote_string(std::string_view s, bool escape_html) {
  std::string out;
  write_string(out, s, escape_html);
  return out;
}

std::string dump(const nlohmann::json& v, int indent) {
  std::string out;
  write_value(out, v, indent, 0, true);
  return out;
}
std::string dump(const nlohmann::ordered_json& v, int indent) {
  std::string out;
  write_value(out, v, indent, 0, true);
  return out;
}
std::string dump_plain(const nlohmann::json& v, int indent) {
  std::string out;
  write_value(out, v, indent, 0, false);
  return out;
}
std::string dump_plain(const nlohmann::ordered_json& v, int indent) {
  std::string out;
  write_value(out, v, indent, 0, false);
  return out;
}

Result<nlohmann::json> parse(std::string_view text) { return parse_impl<nlohmann::json>(text); }
Result<nlohmann::ordered_json> parse_ordered(std::string_view text) { return parse_impl<nlohmann::ordered_json>(text); }
const char* kind_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    // Binary and discarded values end up here along with null.
    default: return "null";
  }
}

namespace {
// The probe that find_field reports to on this thread, or null when there is none. Look-ups on
// other threads are not recorded, and no lock is needed.
thread_local FieldProbe* t_field_probe = nullptr;
}  // namespace

FieldProbe::FieldProbe() { t_field_probe = this; }
// Clears the pointer instead of restoring an earlier one, which is why probes must not nest. A
// probe has to be destroyed on the thread that built it, or that thread is left pointing at a dead
// object.
FieldProbe::~FieldProbe() { t_field_probe = nullptr; }

// Tries the map's own search, then a linear scan that ignores case. Among keys differing in case
// alone, the scan returns the first in sorted order: for "name", "NAME" wins over "Name". The
// result points into obj and lasts no longer than that member.
const nlohmann::json* find_field(const nlohmann::json& obj, std::string_view key) {
  // Noted before the checks, so a key asked of a value that is not an object is recorded too.
  if (t_field_probe) t_field_probe->note(key);
  if (!obj.is_object()) return nullptr;
  const auto& fields = obj.get_ref<const nlohmann::json::object_t&>();
  if (auto it = fields.find(key); it != fields.end()) return &it->second;
  for (const auto& [k, v] : fields) {
    if (str::equal_fold(k, key)) return &v;
  }
  return nullptr;
}

Error unmarshal_error_described(std::string_view what, std::string_view target) {
  return Error(fmt::format("json: cannot unmarshal {} into {}", what, target), ErrorKind::Invalid);
}

Error unmarshal_error(const nlohmann::json& v, std::string_view target) {
  return unmarshal_error_described(kind_name(v), target);
}

Error field_type_error(std::string_view key, const nlohmann::json& v, std::string_view want) {
  return unmarshal_error(v, fmt::format("field {} of type {}", str::quote(key), want));
}

namespace {

// Looks the field up; returns nullptr for absent or null.
const nlohmann::json* lookup(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = find_field(obj, key);
  if (!v || v->is_null()) return nullptr;
  return v;
}

bool integral(const nlohmann::json& v, int64_t& out) {
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Whole floats such as 3.0 are accepted and 1.5 is refused, as is NaN, which never equals
    // itself. The limit of 9.2e18 lies just below 2^63, about 9.223e18, so the cast stays in
    // range; infinities fail it.
    if (std::trunc(d) != d || std::fabs(d) > 9.2e18) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}
}  // namespace

// Sets the pattern for the scalar readers: look up, succeed if nothing is there, check the kind,
// then assign. out is written last, so an error leaves it as it was.
Status read_field(const nlohmann::json& obj, std::string_view key, std::string& out) {
  auto* v = lookup(obj, key);
  if (!v) return {};
  if (!v->is_string()) return field_type_error(key, *v, "string");
  out = v->get<std::string>();
  return {};
}

Status read_field(const nlohmann::json& obj, std::string_view key, bool& out) {
  auto* v = lookup(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return field_type_error(key, *v, "bool");
  out = v->get<bool>();
  return {};
}

Status read_field(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  auto* v = lookup(obj, key);
  if (!v) return {};
  int64_t n;
  if (!integral(*v, n)) return field_type_error(key, *v, "int");
  out = n;
  return {};
}

Status read_field(const nlohmann::json& obj, std::string_view key, int& out) {
  // Starting from out lets an absent or null field pass the range check and write the same value
  // back.
  int64_t n = out;
  RUVAK_TRY(read_field(obj, key, n));
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
    // The second look-up cannot give null: n started as an int, so a value outside int's range
    // came from a field that exists. An example is 3000000000, which fits int64_t but not int.
    return field_type_error(key, *find_field(obj, key), "int");
  }
  out = static_cast<int>(n);
  return {};
}

Status read_field(const nlohmann::json& obj, std::string_view key, double& out) {
  auto* v = lookup(obj, key);
  if (!v) return {};
  // Integers count as numbers too, so 3 is read as 3.0.
  if (!v->is_number()) return field_type_error(key, *v, "number");
  out = v->get<double>();
  return {};
}

Status read_field(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out) {
  auto* v = lookup(obj, key);
  if (!v) return {};
  if (!v->is_array()) return field_type_error(key, *v, "[]string");
  // Collected aside so that a bad element halfway through leaves out unchanged. An empty array
  // does replace out, with an empty list.
  std::vector<std::string> items;
  for (const auto& e : *v) {
    // A null element is an error, unlike a null field. The message gives the element's kind, not
    // "array".
    if (!e.is_string()) return field_type_error(key, e, "string");
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return {};
}

Status read_field(const nlohmann::json& obj, std::string_view key, std::optional<std::string>& out) {
  auto* v = lookup(obj, key);
  // Without this return the inner read would succeed on an absent or null field with s still
  // empty, and out would wrongly hold a value. The other optional readers do the same. A field
  // that is present is looked up twice, so a FieldProbe records its key twice.
  if (!v) return {};
  std::string s;
  RUVAK_TRY(read_field(obj, key, s));
  out = std::move(s);
  return {};
}

Status read_field(const nlohmann::json& obj, std::string_view key, std::optional<bool>& out) {
  auto* v = lookup(obj, key);
  if (!v) return {};
  bool b = false;
  RUVAK_TRY(read_field(obj, key, b));
  out = b;
  return {};
}

Status read_field(const nlohmann::json& obj, std::string_view key, std::optional<int64_t>& out) {
  auto* v = lookup(obj, key);
  if (!v) return {};
  int64_t n = 0;
  RUVAK_TRY(read_field(obj, key, n));
  out = n;
  return {};
}

Status read_field(const nlohmann::json& obj, std::string_view key, std::optional<double>& out) {
  auto* v = lookup(obj, key);
  if (!v) return {};
  double d = 0;
  RUVAK_TRY(read_field(obj, key, d));
  out = d;
  return {};
}

Status read_field(const nlohmann::json& obj, std::string_view key, nlohmann::json& out) {
  // find_field rather than lookup, so a null in the record is copied as null; an absent field is
  // what leaves out unchanged.
  auto* v = find_field(obj, key);
  if (!v) return {};
  out = *v;
  return {};
}

}  // namespace ruvak::json

namespace ruvak::json {

namespace {
// Shortest %g form: exponent when exp < -4 or exp >= max(precision 21 rule off)
std::string format_g(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : "+Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci = "d.ddde±XX"
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  // stoi accepts the leading plus and reads base 10, so "+06" gives 6 and "-07" gives -7.
  int exp = std::stoi(sci.substr(epos + 1));
  size_t nd = 0;
  for (char c : mant) nd += (c >= '0' && c <= '9');
  int eprec = 6;
  int dp = exp + 1;
  if (static_cast<size_t>(eprec) > nd && static_cast<int>(nd) >= dp) eprec = static_cast<int>(nd);
  // Exponent form begins at 1e6 and below 1e-4. 1000000.0 has exp 6 and prints as 1e+06, 100000.0
  // has exp 5 and prints as 100000; 0.0001 has exp -4 and stays fixed, while 0.00001 prints as
  // 1e-05.
  if (exp < -4 || exp >= eprec) {
    std::string e = sci.substr(epos + 1);  // "+06" / "-07"
    char sign = e[0];
    std::string digits = e.substr(1);
    while (digits.size() > 2 && digits[0] == '0') digits.erase(0, 1);
    if (digits.size() < 2) digits.insert(digits.begin(), '0');
    return mant + "e" + sign + digits;
  }
  auto f = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, f.ptr);
}
}  // namespace

// Recursive, and for display, not for reading back: strings are bare at every level, so the string
// "1" and the number 1 look alike. Integers are printed in full while floats go through format_g,
// so 1000000 stays as it is and 1000000.0 becomes 1e+06.
std::string format_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return "<nil>";
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return format_g(v.get<double>());
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += " ";
        first = false;
        out += format_value(e);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += " ";
        first = false;
        out += it.key() + ":" + format_value(it.value());
      }
      return out + "]";
    }
    default: return "";
  }
}

}  // namespace ruvak::json
