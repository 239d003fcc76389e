#include "cmd/frontend/frontend.hpp"

#include <functional>

#include "agent/infrastructure.hpp"
#include "agent/instance.hpp"
#include "agent/manager.hpp"
#include "base/strings.hpp"
#include "internal/events/bus.hpp"
#include "internal/events/vocabulary.hpp"
#include "cmd/cli/cli.hpp"

namespace ruvak::frontend {

namespace {
// Runs registered closes last-first when it goes out of scope.
class Closers {
 public:
  ~Closers() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};
}  // namespace

Status run_cli(const Context& ctx, const std::vector<std::string>& words, const entry::Options& flags) {
  auto curator = entry::parse_optional_bool(flags.curator_raw);
  if (!curator.ok()) return curator.error();

  agent::Options opts;
  opts.SoftSkillsDir = flags.soft_skills_dir;
  opts.AppName = flags.app_name;
  opts.ConfigPath = flags.config_path;
  opts.ConfigPathStrict = !flags.config_path.empty();
  opts.CuratorEnabled = *curator;
  opts.DebugLogging = flags.debug;

  auto infra_r = agent::BuildInfrastructure(opts);
  if (!infra_r.ok()) return infra_r.error();
  std::shared_ptr<agent::Infrastructure> infra = *infra_r;
  Closers closers;
  closers.add([infra] { (void)infra->Close(); });
  if (opts.Repo.empty()) opts.Repo = infra->Repo;
  if (opts.AppName.empty()) opts.AppName = infra->AppName;

  auto inst = agent::BuildInstance(ctx, infra, 1, opts);
  if (!inst.ok()) return inst.error();
  auto manager = agent::NewManager(infra, *inst);
  closers.add([manager] { (void)manager->Close(); });

  auto gen = manager->Current();
  if (!gen || !gen->Runner) return Error::wrap("cli runner", Error("generation 1 has no runner"));

  std::vector<std::string> trimmed_words = words;
  std::string prompt(str::trim_space(str::join(trimmed_words, " ")));

  if (infra->Bus) {
    infra->Bus->emit(events::kSessionStart);
    auto bus = infra->Bus;
    closers.add([bus] { bus->emit(events::kSessionEnd); });
  }

  cli::Config cfg;
  cfg.runner = gen->Runner;
  cfg.manager = manager;
  cfg.squad = manager->RouterSquad();
  if (cfg.squad.empty()) cfg.squad = agent::kDefaultSquadName;
  cfg.bus = infra->Bus;
  cfg.ask_user_registry = infra->AskUserRegistry;
  cfg.steer_store = infra->SteerStore;
  cfg.app_name = gen->RunnerConfig.app_name;
  cfg.prompt = prompt;
  return cli::run(ctx, cfg);
}

}  // namespace ruvak::frontend
