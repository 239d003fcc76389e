// JSON in the stored format. Values are nlohmann::json (objects keep keys
// sorted bytewise) or nlohmann::ordered_json (records: fields in declared order).
//
// The writer escapes <, > and & as \u003c \u003e \u0026, U+2028 and U+2029,
// replaces invalid UTF-8 with U+FFFD, writes integral floats without ".0" and
// uses exponent form only below 1e-6 or from 1e21. It never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace ruvak::json {

// indent < 0: compact; otherwise that many spaces per level. No trailing newline.
std::string dump(const nlohmann::json& v, int indent = -1);
std::string dump(const nlohmann::ordered_json& v, int indent = -1);
// Same as dump but without the HTML escapes of <, > and &.
std::string dump_plain(const nlohmann::json& v, int indent = -1);
std::string dump_plain(const nlohmann::ordered_json& v, int indent = -1);

// A number as the stored format writes it ("1", "0.5", "1e+21", "1e-7", "-0").
std::string format_number(double d);
// A string as a JSON string literal with the escapes above.
std::string quote_string(std::string_view s, bool escape_html = true);

// How deeply arrays and objects may nest in a parsed text. Every document the
// program reads is far shallower; the bound keeps a hostile file from
// exhausting the stack or the memory of the code that walks the value.
inline constexpr int kMaxDepth = 512;

// The first byte at which arrays and objects open deeper than `max_depth`,
// counted outside strings (a cheap look before parsing); nothing when the
// text stays within the bound.
std::optional<size_t> too_deep_at(std::string_view text, int max_depth = kMaxDepth);

// Parsing never throws; the error says where the text went wrong. A text
// nesting deeper than kMaxDepth is refused before any value is built
// ("invalid JSON: nesting deeper than 512 levels at byte N").
Result<nlohmann::json> parse(std::string_view text);
// The same keeping each object's keys in the order of the text, for records
// that are written back as they were read.
Result<nlohmann::ordered_json> parse_ordered(std::string_view text);

// The name of a value's kind as error texts use it: "object", "array",
// "string", "number", "bool", "null".
const char* kind_name(const nlohmann::json& v);

// The decode error of a value of the wrong kind, kind Invalid:
// "json: cannot unmarshal <what> into <target>". <what> is the value's
// kind_name, or for the second form the description given ("number -1").
Error unmarshal_error(const nlohmann::json& v, std::string_view target);
Error unmarshal_error_described(std::string_view what, std::string_view target);
// The same for a record field: "... into field "<key>" of type <want>".
Error field_type_error(std::string_view key, const nlohmann::json& v, std::string_view want);

// Record field lookup: the exact key first, then a case-insensitive match.
// Returns nullptr when absent or when `obj` is not an object.
const nlohmann::json* find_field(const nlohmann::json& obj, std::string_view key);

// Typed field readers for records. A missing field or a null leaves `out`
// untouched and succeeds; a value of the wrong kind is an error naming the
// field. Integers accept integral numbers only.
Status read_field(const nlohmann::json& obj, std::string_view key, std::string& out);
Status read_field(const nlohmann::json& obj, std::string_view key, bool& out);
Status read_field(const nlohmann::json& obj, std::string_view key, int64_t& out);
Status read_field(const nlohmann::json& obj, std::string_view key, int& out);
Status read_field(const nlohmann::json& obj, std::string_view key, double& out);
Status read_field(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out);
Status read_field(const nlohmann::json& obj, std::string_view key, std::optional<std::string>& out);
Status read_field(const nlohmann::json& obj, std::string_view key, std::optional<bool>& out);
Status read_field(const nlohmann::json& obj, std::string_view key, std::optional<int64_t>& out);
Status read_field(const nlohmann::json& obj, std::string_view key, std::optional<double>& out);
// Any JSON value, copied as is.
Status read_field(const nlohmann::json& obj, std::string_view key, nlohmann::json& out);

}  // namespace ruvak::json

namespace ruvak::json {
// A value in its default printed form ("%v"): strings as they are, numbers in
// shortest form ("1e+06" from a million up), maps as "map[k:v k2:v2]" with
// sorted keys, lists as "[a b]", null as "<nil>".
std::string format_value(const nlohmann::json& v);
}  // namespace ruvak::json
