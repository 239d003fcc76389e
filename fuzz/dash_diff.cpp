// The shell parser against the shells /bin/sh may be: the input's bytes
// choose a command line from the grammar of quoting and expansion forms,
// with characters inserted where its constructs meet (or a here-document
// with a delimiter of any character class); dash and bash as sh run it
// with stub programs that record their argument vectors. Where the parser
// reads the line as certain, every command a shell runs is one the parser
// reports, and where the parser is certain of its words they are the words
// the shell ran.
#include "fuzz/dash_lines.hpp"
#include "fuzz/fuzz.hpp"

namespace {

ruvak::dashlines::Sandbox* box_ = nullptr;

void remove_box() {
  if (box_) box_->remove();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ruvak;
  static dashlines::Sandbox* box = [] {
    auto* b = new dashlines::Sandbox;
    if (!b->make()) {
      b->remove();
      delete b;
      return static_cast<dashlines::Sandbox*>(nullptr);
    }
    box_ = b;
    std::atexit(remove_box);
    return b;
  }();
  if (!box) return 0;  // no dash here
  dashlines::Choices choices(fuzz::as_text(data, size));
  std::string line = dashlines::fuzz_line(choices);
  auto findings = dashlines::compare(*box, line);
  fuzz::require(findings.empty(), findings.empty() ? "" : findings.front().c_str(), line);
  return 0;
}
