/*
 * Builds a directory tree under a fresh temporary root, hands out paths and an environment that
 * point into it, and removes it when the object dies. The constructor derives the layer paths from
 * the root once, and the other methods only read them. Failures while building or writing abort
 * the program, whereas a failed read yields a marker string that a test can compare.
 */
#include "tests/support/home/home.hpp"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>

#include "base/fs.hpp"
#include "base/path.hpp"

namespace ruvak::testsupport {

namespace {
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "temp home: %s\n", what.c_str());
  std::abort();
}
}  // namespace

TempHome::TempHome() {
  auto d = fs::make_temp_dir("ruvak-home-");
  if (!d.ok()) die(d.error().message());
  char real[4096];
  // Symlinks are resolved before any path is derived, so the paths match what a program reports
  // after resolving them itself.
  if (!::realpath(d->c_str(), real)) die("realpath " + *d);
  root_ = real;
  work_ = root_ + "/work";
  user_home_ = root_ + "/home";
  home_ = user_home_ + "/.ruvak";
  system_ = root_ + "/sys";
  shared_ = root_ + "/shared";
  // user_home_ needs no entry of its own, since making home_ below it creates it too.
  for (const auto& p : {work_, home_, system_, shared_}) {
    if (auto s = fs::mkdir_all(p); !s.ok()) die(s.error().message());
  }
}

TempHome::~TempHome() { (void)fs::remove_all(root_); }

std::string TempHome::dir(Layer layer) const {
  switch (layer) {
    case Layer::System: return system_;
    case Layer::User: return home_;
    // The constructor does not make the two local directories; the first write into one creates
    // it.
    case Layer::Local: return work_ + "/.agents";
    case Layer::LocalPlain: return work_ + "/agents";
  }
  return root_;
}

paths::Env TempHome::env(std::map<std::string, std::string> extra) const {
  std::map<std::string, std::string> vars{{"RUVAK_SYSTEM_CONFIG_DIR", system_}, {"RUVAK_AGENTSKILLS_DIR", shared_}};
  // Runs after the defaults are in place, so an extra entry with the same name wins.
  for (auto& [k, v] : extra) vars[k] = v;
  return paths::Env::fixed(std::move(vars), work_, user_home_);
}

std::string TempHome::write(const std::string& p, std::string_view content) const {
  if (auto s = fs::mkdir_all(path::dir(p)); !s.ok()) die(s.error().message());
  if (auto s = fs::write_file(p, content); !s.ok()) die(s.error().message());
  return p;
}

std::string TempHome::write(Layer layer, const std::string& rel, std::string_view content) const {
  return write(path::join({dir(layer), rel}), content);
}

std::string TempHome::read(const std::string& p) const {
  auto r = fs::read_file(p);
  return r.ok() ? *r : "<missing>";
}

bool TempHome::exists(const std::string& p) const { return fs::exists(p); }

}  // namespace ruvak::testsupport
