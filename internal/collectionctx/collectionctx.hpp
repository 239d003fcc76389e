// Collection context: the persistent guidance of a collection (a named,
// thematic group of chats), kept in <home>/collections/<name>/instructions.md
// and memory.md, rendered as one tagged block for the model's instructions.
// Renderings are cached per collection and redone only when a file's size or
// modification time changes.
#pragma once

#include <string>
#include <string_view>

#include "internal/paths/paths.hpp"

namespace ruvak::collectionctx {

// The collection's directory and files; "" for an unsafe name (empty after
// trimming, "." or "..", holding "/" or "\"). Names are used trimmed.
std::string dir(std::string_view name, const paths::Env& env = {});
std::string instructions_path(std::string_view name, const paths::Env& env = {});
std::string memory_path(std::string_view name, const paths::Env& env = {});

// The block for the collection; "" for an unsafe name or when both files are
// missing, unreadable or blank.
std::string resolve(std::string_view name, const paths::Env& env = {});

}  // namespace ruvak::collectionctx
