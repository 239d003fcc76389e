// A recorder of the record keys that base/json's find_field looks up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ruvak::json {

// While alive, records every key that find_field looks up on this thread,
// found or not: how the configuration inventory's test learns which keys the
// decoders read. Probes do not nest.
class FieldProbe {
 public:
  FieldProbe();
  ~FieldProbe();
  FieldProbe(const FieldProbe&) = delete;
  FieldProbe& operator=(const FieldProbe&) = delete;

  const std::vector<std::string>& keys() const { return keys_; }
  void note(std::string_view key) { keys_.emplace_back(key); }

 private:
  std::vector<std::string> keys_;
};

}  // namespace ruvak::json
