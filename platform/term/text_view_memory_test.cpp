// The memory a text view holds for a long text: the text once, and a layout
// of a few bytes per 64 rows. Every allocation of this test program goes
// through the counting operator new below; only blocks taken while counting
// is on are counted, and they are counted off when freed.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/term/widgets.hpp"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long long> g_live{0}, g_peak{0};

// Each block has a header of 16 bytes: its size, and whether it was counted.
struct Header {
  size_t size;
  size_t counted;
};
static_assert(sizeof(Header) == 16);

void* counted_new(size_t n) {
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + (n ? n : 1)));
  if (!h) throw std::bad_alloc();
  h->size = n;
  h->counted = g_counting.load(std::memory_order_relaxed) ? 1 : 0;
  if (h->counted) {
    long long live = g_live.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n);
    long long peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {}
  }
  return h + 1;
}

void counted_delete(void* p) noexcept {
  if (!p) return;
  auto* h = static_cast<Header*>(p) - 1;
  if (h->counted) g_live.fetch_sub(static_cast<long long>(h->size));
  std::free(h);
}

}  // namespace

void* operator new(size_t n) { return counted_new(n); }
void* operator new[](size_t n) { return counted_new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_new(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

namespace ruvak::term {
namespace {

// Prose in lines of 40 to 160 characters with a tag now and then, as the
// chat shows an answer.
std::string prose(size_t bytes) {
  std::string out;
  out.reserve(bytes + 256);
  for (size_t line = 0; out.size() < bytes; line++) {
    out += line % 5 == 0 ? "[::b]" : "";
    for (size_t w = 0; w < 6 + line % 20; w++) out += "word" + std::to_string(line % 97) + " ";
    out += line % 5 == 0 ? "[::-]\n" : "\n";
  }
  return out;
}

TEST(TextViewMemory, ALongTextIsHeldOnceWithASmallLayout) {
  const std::string text = prose(size_t(3) << 20);
  TextView tv;
  MemoryScreen screen(80, 24);
  Canvas c(screen);
  tv.set_rect(Rect{0, 0, 80, 24});
  g_peak = g_live = 0;
  g_counting = true;
  // Written as a long answer reaches the chat, a piece at a time with a
  // draw after each; then scrolled to the top and drawn at another width.
  constexpr size_t kPiece = 64 << 10;
  for (size_t at = 0; at < text.size(); at += kPiece) {
    tv.write(std::string_view(text).substr(at, kPiece));
    tv.draw(c);
  }
  tv.scroll_to_beginning();
  tv.draw(c);
  tv.set_rect(Rect{0, 0, 50, 24});
  tv.draw(c);
  g_counting = false;
  const long long heap_peak = g_peak.load(), heap_left = g_live.load();
  // The text is not copied onto the heap, nor is a record kept per row:
  // what the view takes from the heap is a small fraction of the text.
  EXPECT_LT(heap_peak, static_cast<long long>(text.size() / 16)) << "heap bytes at the peak";
  EXPECT_LT(heap_left, static_cast<long long>(text.size() / 32)) << "heap bytes kept";
  // What it holds in all: the text once (whole pages) and the marks.
  EXPECT_GE(tv.held_bytes(), text.size());
  EXPECT_LT(tv.held_bytes(), text.size() + text.size() / 32 + 8192);
  EXPECT_EQ(tv.text(), text);
  tv.clear();
  EXPECT_LT(tv.held_bytes(), size_t(4096));
}

}  // namespace
}  // namespace ruvak::term
