// What a project's own configuration directory (".agents" or "agents" in the
// working directory) may set before the user trusts the project.
//
// A cloned repository brings that directory along, so every key of every file
// there is classified in one table: harmless (it only shapes the project's own
// work: names, instructions, squads, limits, choosing among the user's models)
// or held back until trust, because it could start a program, choose a network
// destination or a credential, change a command, its output or a guard, or
// write outside the project. A held-back key that the project sets to another
// value than the user's layers keeps the user's value until the project is
// trusted; the trust question lists each one with its file.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "internal/mcp/config.hpp"
#include "internal/permissions/trust.hpp"

namespace ruvak::paths {
struct Env;
}

namespace ruvak::agent {

struct ConfigurationFiles;
struct SkillOverlays;

enum class KeyClass { Harmless, HeldBack };

// One key of one configuration file. `path` is dotted from the top of the
// file; "*" stands for any entry name of a map or any element of a list.
// `why` says what the key could do (held back) or why it cannot (harmless);
// `held_by` names where the holding back happens.
struct ConfigKey {
  std::string_view file;
  std::string_view path;
  KeyClass cls;
  std::string_view why;
  std::string_view held_by;
};

// The table: every key of every file the configuration directory can hold.
std::span<const ConfigKey> project_config_keys();

// The class of `path` (dotted, entry names as "*") in `file`; nothing when
// the table does not know the key. Letter case is ignored, as the decoders
// ignore it.
std::optional<KeyClass> classify_key(std::string_view file, std::string_view path);

// The project layer `local` of `file` without what it holds back: every key
// the table holds back for the layer merge ("layer merge") that the project
// sets to another value than `below` (the merge of the other layers) is
// removed, so that below's value stays in force; each is described in `held`
// as "<path>: <value>". Letter case of keys is ignored.
nlohmann::json strip_held_keys(std::string_view file, const nlohmann::json& local, const nlohmann::json& below,
                               std::vector<std::string>* held);

// The merge of every layer of `file` where the project's layer keeps what it
// holds back (strip_held_keys) only when `gate` admits it. `layer_paths` and
// `layer_docs` (optional) receive the layers as merged. Errors as
// configedit::load_merged_section.
Result<nlohmann::json> load_limited_section(std::string_view file, const paths::Env& env, const mcp::ProjectGate& gate,
                                            std::vector<std::string>* layer_paths = nullptr,
                                            std::vector<nlohmann::json>* layer_docs = nullptr);

// Every item the project's configuration holds back, from every file, each
// with its file, described as the loaders describe them to the gate: what
// permissions::LayerTrust::gather puts to the user in one question.
// `files`, when given, receives the configuration files the survey read
// when reading them held nothing back (else null); `overlays`, under the same
// condition, the skill permission files it loaded for them (else null).
std::vector<permissions::LayerTrust::Item> survey_project(const paths::Env& env, permissions::LayerTrust& trust,
                                                          std::shared_ptr<const ConfigurationFiles>* files = nullptr,
                                                          std::shared_ptr<const SkillOverlays>* overlays = nullptr);

// The remote_registries.json in effect: the project's own only when the
// project is trusted (or its registries were admitted), else the next
// layer's file, else the one in the program home. The project's file is told
// as held back once.
std::string registries_config_path(const paths::Env& env, const std::shared_ptr<permissions::LayerTrust>& trust);

// The hook items of the project's hooks.json at `path`: each command it adds
// and each event it removes; empty for a file outside the project.
std::vector<std::string> project_hook_items(const std::string& path, const paths::Env& env);

// The requirements file of a skill the project's own directory serves (its
// requires.json beside the SKILL.md that wins by name), with its one item:
// the skill and the file's whole text. Nothing when the skill is not the
// project's or has no such file. Until the item is admitted the skill asks
// to install nothing.
struct ProjectSkillRequirements {
  std::string file;
  std::vector<std::string> items;
};
std::optional<ProjectSkillRequirements> project_skill_requirements(const std::string& skill, const paths::Env& env);

}  // namespace ruvak::agent
