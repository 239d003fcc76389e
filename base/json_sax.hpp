// The JSON parser's events as whole values, for readers that build their own
// document from them (an ordered one without quadratic key look-ups, or one
// that hands the elements of a long list over one at a time).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ruvak::json {

// The library's SAX handler for `Derived`, whose values are of type J: each
// scalar goes to Derived::put(J&&), each container's opening to
// Derived::open(J&&, bool array) with an empty object or array, each closing
// to Derived::close(), each key to Derived::key(J::string_t&). Any of them
// returning false stops the parse. The parser's message when it stopped on an
// error is kept in failure().
template <typename Derived, typename J>
class SaxValues {
 public:
  const std::optional<std::string>& failure() const { return failure_; }

  bool null() { return self().put(J(nullptr)); }
  bool boolean(bool v) { return self().put(J(v)); }
  bool number_integer(typename J::number_integer_t v) { return self().put(J(v)); }
  bool number_unsigned(typename J::number_unsigned_t v) { return self().put(J(v)); }
  bool number_float(typename J::number_float_t v, const typename J::string_t&) { return self().put(J(v)); }
  bool string(typename J::string_t& v) { return self().put(J(std::move(v))); }
  bool binary(typename J::binary_t& v) { return self().put(J::binary(std::move(v))); }
  bool start_object(std::size_t) { return self().open(J::object(), false); }
  bool start_array(std::size_t) { return self().open(J::array(), true); }
  bool end_object() { return self().close(); }
  bool end_array() { return self().close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    failure_.emplace(e.what());
    return false;
  }

 protected:
  std::optional<std::string> failure_;

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace ruvak::json
