#include "platform/term/text_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace ruvak::term {

namespace {

size_t page_size() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

size_t whole_pages(size_t bytes) {
  const size_t page = page_size();
  return (bytes + page - 1) / page * page;
}

}  // namespace

TextBuffer::~TextBuffer() { clear(); }

void TextBuffer::reserve(size_t size) {
  if (size <= capacity_) return;
  // Address space is reserved in doubling steps (pages not written are not
  // resident); the kernel moves the pages when the block cannot grow where
  // it lies.
  size_t want = whole_pages(capacity_ * 2 > size ? capacity_ * 2 : size);
  void* p = data_ ? ::mremap(data_, capacity_, want, MREMAP_MAYMOVE)
                  : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = want;
}

void TextBuffer::append(std::string_view text) {
  if (text.empty()) return;
  reserve(size_ + text.size());
  std::memcpy(data_ + size_, text.data(), text.size());
  size_ += text.size();
}

void TextBuffer::assign(std::string_view text) {
  // A small block is written over (a status line is replaced often); a
  // large one is given back first.
  if (text.size() > capacity_ || capacity_ > (size_t(64) << 10)) clear();
  size_ = 0;
  append(text);
}

void TextBuffer::clear() {
  if (data_) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

size_t TextBuffer::resident_bytes() const { return whole_pages(size_); }

}  // namespace ruvak::term
