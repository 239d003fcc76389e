// The bytes of a long text kept once, in memory of their own: growing never
// copies them nor holds a second block while it moves them (the pages are
// moved, not copied), and only the pages the text fills are resident.
#pragma once

#include <cstddef>
#include <string_view>

namespace ruvak::term {

class TextBuffer {
 public:
  TextBuffer() = default;
  ~TextBuffer();
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  void append(std::string_view text);
  void assign(std::string_view text);
  // Empties the buffer and gives its memory back.
  void clear();
  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char back() const { return data_[size_ - 1]; }
  // Bytes of memory the text occupies (whole pages).
  size_t resident_bytes() const;

 private:
  // Makes room for `size` bytes; throws std::bad_alloc when the memory is
  // not there.
  void reserve(size_t size);

  char* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

}  // namespace ruvak::term
