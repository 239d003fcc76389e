// Replacing a file whose new content is written a piece at a time (see
// fs.hpp for the rest of the file helpers): a writer that copies a large
// file with a change need not hold the whole new content in memory.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace ruvak::fs {

// write_file_atomic with the content written by `fill`, given the
// temporary file's descriptor (open for reading and writing, at offset 0)
// and its path for error texts. A failure of `fill` removes the temporary
// file and leaves `path` as it was; everything else (mode, owner, flush,
// rename) is as write_file_atomic does it.
Status write_file_atomic_from(const std::string& path, const std::function<Status(int, const std::string&)>& fill,
                              const WriteOptions& opts = {});

}  // namespace ruvak::fs
