// The "collection_ctx" plugin: puts the context of the collection a chat is
// filed under in front of the lead's system instruction.
//
// A chat's collection comes from a process-wide resolver (session id to
// collection name) that starts empty; the collection's context text comes
// from the source handed to the plugin. Without a resolver, or without a
// source, the plugin leaves every request unchanged.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/runtime/callbacks.hpp"

namespace ruvak::agent {

// Session id to collection name ("" for none).
using CollectionResolver = std::function<std::string(const std::string& session_id)>;
// Collection name to its context block ("" for none).
using CollectionContextSource = std::function<std::string(const std::string& collection)>;

// Installs the resolver (an empty function removes it).
void set_collection_resolver(CollectionResolver resolver);
// The installed resolver's answer, or "" when none is installed.
std::string resolve_collection(const std::string& session_id);

// Put before the collection context on the router squad only: the router may
// use the context to understand the request, never to act on it.
extern const std::string_view kCollectionRoutingPreface;

// The text for a session: "" without a collection or context; on the router
// squad the routing preface followed by the context; else the context.
std::string collection_ctx_block(const std::string& session_id, bool router_squad,
                                 const CollectionContextSource& source);

// A plugin named `name` with one before-model callback that puts the block
// first in the system instruction (followed by "\n\n").
runtime::PluginPtr collection_ctx_plugin(std::string name, bool router_squad, CollectionContextSource source);

}  // namespace ruvak::agent
