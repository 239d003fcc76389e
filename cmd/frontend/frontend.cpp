#include "cmd/frontend/frontend.hpp"

#include <unistd.h>

#include <functional>

#include "agent/infrastructure.hpp"
#include "agent/instance.hpp"
#include "agent/manager.hpp"
#include "base/fs.hpp"
#include "base/strings.hpp"
#include "cmd/cli/cli.hpp"
#include "cmd/cli/terminal_input.hpp"
#include "internal/events/bus.hpp"
#include "internal/events/vocabulary.hpp"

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
  opts.soft_skills_dir = flags.soft_skills_dir;
  opts.app_name = flags.app_name;
  opts.config_path = flags.config_path;
  opts.config_path_strict = !flags.config_path.empty();
  opts.curator_enabled = *curator;
  opts.debug_logging = flags.debug;

  std::vector<std::string> trimmed_words = words;
  std::string prompt(str::trim_space(str::join(trimmed_words, " ")));
  // The interactive loop owns standard input from the start, so that a
  // question asked while the first generation is built is answered from it.
  std::shared_ptr<cli::TerminalInput> input;
  if (prompt.empty() && ::isatty(STDIN_FILENO)) {
    input = std::make_shared<cli::TerminalInput>(STDIN_FILENO);
    opts.trust_ask = cli::TerminalInput::trust_asker(
        input, [](std::string_view s) { (void)fs::write_all(STDERR_FILENO, s, "stderr"); });
  }

  auto infra_r = agent::build_infrastructure(opts);
  if (!infra_r.ok()) return infra_r.error();
  std::shared_ptr<agent::Infrastructure> infra = *infra_r;
  Closers closers;
  closers.add([infra] { (void)infra->close(); });
  if (opts.repo.empty()) opts.repo = infra->repo;
  if (opts.app_name.empty()) opts.app_name = infra->app_name;

  auto inst = agent::build_instance(ctx, infra, 1, opts);
  if (!inst.ok()) return inst.error();
  auto manager = agent::make_manager(infra, *inst);
  closers.add([manager] { (void)manager->close(); });

  auto gen = manager->current();
  if (!gen || !gen->runner) return Error::wrap("cli runner", Error("generation 1 has no runner"));

  if (infra->bus) {
    infra->bus->emit(events::kSessionStart);
    auto bus = infra->bus;
    closers.add([bus] { bus->emit(events::kSessionEnd); });
  }

  cli::Config cfg;
  cfg.runner = gen->runner;
  cfg.manager = manager;
  cfg.squad = manager->router_squad();
  if (cfg.squad.empty()) cfg.squad = agent::kDefaultSquadName;
  cfg.bus = infra->bus;
  cfg.ask_user_registry = infra->ask_user_registry;
  cfg.steer_store = infra->steer_store;
  cfg.bg_queues = infra->bg_queues;
  cfg.goal_store = infra->goal_store;
  cfg.scheduler = infra->scheduler;
  cfg.input = input;
  cfg.app_name = gen->runner_config.app_name;
  cfg.prompt = prompt;
  return cli::run(ctx, cfg);
}

}  // namespace ruvak::frontend
