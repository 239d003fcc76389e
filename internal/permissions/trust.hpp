// Trust in a project's own configuration.
//
// A repository's own ".agents" (or "agents") directory comes with the
// repository, not from the user, so a permission file there may only narrow
// what the agents do until the user trusts the project: its ask and deny
// rules always apply, while its mode, its additional directories and its
// allow rules wait for the user's yes (asked on the terminal once, remembered
// in the program home). Allow rules that the user's own approvals wrote into
// the file apply without that yes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/paths/paths.hpp"
#include "internal/permissions/permissions.hpp"

namespace ruvak::permissions {

class LayerTrust {
 public:
  // Puts the question for `project` (whose file `file` grants `grants`) to
  // the user: yes or no, or nothing when there is nobody to ask.
  using Ask = std::function<std::optional<bool>(const std::string& project, const std::string& file,
                                                const std::string& grants)>;

  // `project_local` tells the files of the project-local layer; `project` is
  // the project they belong to; `store_path` the file in the program home that
  // remembers trusted projects and approved rules ("" remembers nothing).
  LayerTrust(std::function<bool(const std::string&)> project_local, std::string project, std::string store_path,
             Ask ask);

  bool project_local(const std::string& path) const;
  // The project (its directory as the store names it) and the store's path.
  const std::string& project() const { return project_; }
  const std::string& store_path() const { return store_path_; }

  // Whether the project is trusted now (remembered in the store, or said
  // yes to in this process), without asking.
  bool trusted();

  // Limits the configuration loaded from `path` in place: for a file of the
  // project-local layer whose project is not trusted (and is not trusted on
  // asking), the mode, the additional directories and the allow rules not
  // written by the user's approvals are removed, with a warning naming the
  // file. The project is asked about at most once per process.
  void limit(Config& cfg, const std::string& path);

  // Whether what the project-local file `file` adds or changes (`held`, one
  // description each) may start or be connected to: yes when the project is
  // trusted, or when the user trusts it on asking (the project is asked
  // about at most once per process, whichever file asks first). Otherwise
  // the user is told once per item, on standard error and in the log, what
  // is held back and how to trust the project. An empty `held` is admitted.
  bool admit(const std::string& file, const std::vector<std::string>& held);

  // One thing a project file holds back until trust: the file and what it
  // would do.
  struct Item {
    std::string file;
    std::string what;
  };
  // Puts the one trust question of this process, listing every item (each
  // with its file) that no earlier yes admitted, unless the project is
  // trusted as a whole (the store's "trusted" list) or nothing new is held
  // back. A yes admits exactly the listed items, now and in later runs (the
  // store's "admitted" items of the project): an admit() of an item never
  // listed is refused and told. A no (or no terminal) tells the items once.
  // Nothing is asked after it. Items told here are not told again by
  // admit() or limit().
  void gather(const std::vector<Item>& items);

  // Whether `held` of `file` is admitted now, without asking and without
  // telling: trusted in the store, or every item listed in a question the
  // user said yes to (for watchers that look again every few seconds).
  bool admitted_quietly(const std::string& file, const std::vector<std::string>& held);

  // What the permission file at `path` grants beyond its ask and deny rules
  // and the rules the user's approvals wrote ("" when nothing): the item
  // limit() holds back.
  std::string pending_grants(const Config& cfg, const std::string& path);

  // Remembers that the user's approval wrote `rule` into the file at `path`
  // (only files of the project-local layer are remembered).
  Status record_approval(const std::string& path, const Rule& rule);

 private:
  struct Store {
    std::set<std::string> trusted;                          // project directories
    std::map<std::string, std::set<std::string>> approved;  // file -> rule keys
    std::map<std::string, std::set<std::string>> admitted;  // project -> items a yes admitted
  };
  Result<Store> read_store() const;
  Status write_store(const Store& s) const;
  std::optional<bool> ask_once_locked(Store& store, const std::string& file, const std::vector<std::string>& held);
  // The answer to this process's question when it was yes and limited to the
  // listed items: whether every one of `held` was listed.
  std::optional<bool> listed_locked(const std::string& file, const std::vector<std::string>& held) const;
  void tell_locked(const std::string& file, const std::vector<std::string>& held, bool asked);

  std::function<bool(const std::string&)> project_local_;
  std::string project_;
  std::string store_path_;
  Ask ask_;

  std::mutex mu_;                         // the store file and the maps below
  std::map<std::string, bool> answered_;  // this process's answers, by project
  std::set<std::string> warned_;          // files warned about
  std::set<std::string> held_told_;       // items told to be held back
  // Set once gather() put its question and was answered yes: the items it
  // listed (file key and description).
  std::optional<std::set<std::string>> listed_;
  bool gathered_ = false;   // gather() put its question (or had nothing new to ask)
  bool yes_given_ = false;  // and the answer was yes
};

// The trust of the working directory's project: project-local files are those
// of paths::layer "local", the store is "trusted_projects.json" in the program
// home, and `ask` puts the question (terminal_trust_asker when absent).
std::shared_ptr<LayerTrust> layer_trust(const paths::Env& env = {}, LayerTrust::Ask ask = {});

// The trust question as the terminal shows it, ending in "[y/N]: ". A
// permission file is asked about with what it grants; any other file with
// what it would start or connect to; an empty `file` with every file's
// items. `listing` is trust_listing() of the items asked about.
std::string trust_question(const std::string& project, const std::string& file, const std::string& listing);

// The longest item (in bytes as trust_item_line() escapes it) a trust
// question shows, whole, on its line. A longer one cannot be read there: it
// is listed by what it is and its length, and no answer admits it (only the
// "trusted" list of the store, which trusts the whole project).
inline constexpr size_t kTrustItemShownMax = 4096;
bool trust_item_shown_whole(const std::string& what);
// One item of the trust question's list: its file and what it would do,
// on one line of its own whatever either holds.
std::string trust_item_line(const std::string& file, const std::string& what);
// The line after the list: how many items in how many files it holds.
std::string trust_items_count(size_t items, size_t files);
// The list a trust question shows for (file, item) pairs: the items shown
// whole, one line each, then those too long to show, then the count of the
// items a yes admits ("" when it admits none: nothing to ask).
std::string trust_listing(const std::vector<std::pair<std::string, std::string>>& items);
// Whether an answer line says yes ("y" or "yes", any case).
bool trust_answer_is_yes(std::string_view line);
// How the user trusts the project: the question on a terminal, or the store.
std::string how_to_trust(const std::string& project, const std::string& store_path);

// Asks on standard error and reads one line of standard input when both are
// terminals; nothing otherwise.
LayerTrust::Ask terminal_trust_asker();

}  // namespace ruvak::permissions
