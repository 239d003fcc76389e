// A throw-away program home with a configuration tree, for tests.
//
//   <root>/work            the working directory (local layer: .agents, agents)
//   <root>/home/.ruvak     the program home (user layer)
//   <root>/sys             the system layer
//   <root>/shared          the shared agent-skills root
//
// env() gives a paths::Env that points at exactly this tree, so tests never
// touch the real home, /etc or the process environment.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/paths/paths.hpp"

namespace ruvak::testsupport {

enum class Layer { System, User, Local, LocalPlain };

class TempHome {
 public:
  TempHome();  // aborts the test program when the tree cannot be made
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& root() const { return root_; }
  const std::string& work() const { return work_; }
  const std::string& user_home() const { return user_home_; }
  const std::string& home() const { return home_; }  // the program home
  const std::string& system() const { return system_; }
  const std::string& shared() const { return shared_; }
  // The directory of a layer: sys, the program home, work/.agents, work/agents.
  std::string dir(Layer layer) const;

  // RUVAK_SYSTEM_CONFIG_DIR and RUVAK_AGENTSKILLS_DIR set to this tree, plus
  // `extra` (which may override them).
  paths::Env env(std::map<std::string, std::string> extra = {}) const;

  // Writes a file, creating its directories; returns the path.
  std::string write(const std::string& path, std::string_view content) const;
  // Writes <layer dir>/<rel>.
  std::string write(Layer layer, const std::string& rel, std::string_view content) const;
  // The file's content, or "<missing>" when it cannot be read.
  std::string read(const std::string& path) const;
  bool exists(const std::string& path) const;

 private:
  std::string root_, work_, user_home_, home_, system_, shared_;
};

}  // namespace ruvak::testsupport
