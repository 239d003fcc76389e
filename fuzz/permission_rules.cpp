// Permission files: any bytes are read, compiled and written back, and the
// written file reads again with the same rules; the configuration then
// decides a few calls.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz.hpp"
#include "internal/permissions/permissions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvak;
  fuzz::quiet_log();
  std::string_view bytes = fuzz::as_text(data, size);
  (void)permissions::parse_for_conversion(bytes, "fuzz");
  (void)permissions::import_claude_settings(bytes, "fuzz");
  permissions::Spec spec = permissions::parse_spec(bytes);
  (void)permissions::compile_spec(spec);
  auto cfg = permissions::parse_bytes(bytes, "fuzz");
  if (!cfg.ok()) return 0;
  std::string written = permissions::marshal_config(*cfg, true);
  auto again = permissions::parse_bytes(written, "fuzz");
  fuzz::require(again.ok(), "a written permission file reads", bytes);
  const auto& a = cfg->permissions;
  const auto& b = again->permissions;
  fuzz::require(a.allow.size() == b.allow.size() && a.ask.size() == b.ask.size() && a.deny.size() == b.deny.size(),
                "a written permission file keeps its rules", bytes);
  for (size_t i = 0; i < a.allow.size(); ++i)
    fuzz::require(permissions::rule_key(a.allow[i]) == permissions::rule_key(b.allow[i]),
                  "a written allow rule reads back the same", bytes);
  for (size_t i = 0; i < a.deny.size(); ++i)
    fuzz::require(permissions::rule_key(a.deny[i]) == permissions::rule_key(b.deny[i]),
                  "a written deny rule reads back the same", bytes);
  static const std::pair<const char*, const char*> kCalls[] = {
      {"Bash", R"({"command":"git status && rm -rf build"})"},
      {"Read", R"({"file_path":"/tmp/project/a.txt"})"},
      {"Edit", R"({"file_path":"../outside.txt"})"},
      {"WebFetch", R"({"url":"https://example.com/x"})"},
      {"mcp__srv__tool", R"({})"},
      {"Agent", R"({"prompt":"x"})"},
  };
  for (const auto& [tool, args] : kCalls) (void)permissions::check(*cfg, tool, args, "/tmp/project");
  return 0;
}
