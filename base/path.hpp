// Lexical path handling ("" cleans to ".", no trailing "/", ".." resolved
// lexically without touching the file system).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"

namespace ruvak::path {

std::string clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans; all empty gives "".
std::string join(std::initializer_list<std::string_view> parts);
std::string join(const std::vector<std::string>& parts);
// The last element ("." for "", "/" for "/"); trailing slashes ignored.
std::string base(std::string_view p);
// Everything but the last element, cleaned.
std::string dir(std::string_view p);
bool is_abs(std::string_view p);
// Absolute and cleaned, relative to the working directory.
Result<std::string> abs(std::string_view p);
// `target` relative to `base`, lexically; an error when one is absolute and
// the other is not, or the relation needs the unknown working directory.
Result<std::string> rel(std::string_view base, std::string_view target);
// True when `p` equals `root` or lies below it (both cleaned lexically).
bool within(std::string_view root, std::string_view p);
// The user's home directory (HOME when not empty, else the password database).
Result<std::string> home_dir(const env::Getenv& getenv = env::process());
// The working directory.
Result<std::string> getwd();

}  // namespace ruvak::path
