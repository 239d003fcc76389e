#include "cmd/frontend/frontend.hpp"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/curator_hook.hpp"
#include "agent/infrastructure.hpp"
#include "agent/instance.hpp"
#include "agent/manager.hpp"
#include "base/fs.hpp"
#include "base/heap.hpp"
#include "base/secrets.hpp"
#include "base/strings.hpp"
#include "cmd/cli/cli.hpp"
#include "cmd/cli/terminal_input.hpp"
#include "cmd/tui/tui.hpp"
#include "internal/events/bus.hpp"
#include "internal/events/vocabulary.hpp"
#include "internal/paths/paths.hpp"
#include "internal/sessions/sessions.hpp"
#include "internal/teammates/mailbox.hpp"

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

constexpr Duration kWatchRetryFirst = std::chrono::seconds(1);
constexpr Duration kWatchRetryMax = std::chrono::seconds(30);

// The mailbox watchers of the terminal interface: one thread per watched
// session, each ending with its context; all joined at shutdown.
class MailboxWatchers {
 public:
  explicit MailboxWatchers(std::shared_ptr<agent::Infrastructure> infra) : infra_(std::move(infra)) {}
  ~MailboxWatchers() { stop(); }

  void watch(const Context& ctx, const std::string& user, const std::string& session, tui::MailboxDeliver deliver) {
    std::lock_guard lk(mu_);
    if (stopped_ || !infra_->mailbox) return;
    auto [c, cancel] = with_cancel(ctx);
    cancels_.push_back(cancel);
    threads_.emplace_back([infra = infra_, c = c, address = infra_->mailbox_address(user, session, "leader"),
                           deliver = std::move(deliver)] {
      // A failing mailbox (its server gone) is looked at again after a
      // pause that grows to half a minute, not at once.
      Duration pause = kWatchRetryFirst;
      while (!c.done()) {
        auto got = infra->mailbox->receive(c, address, std::chrono::seconds(2));
        if (!got.ok()) {
          if (!c.sleep_for(pause)) break;
          pause = std::min<Duration>(pause * 2, kWatchRetryMax);
          continue;
        }
        pause = kWatchRetryFirst;
        if (!got->has_value()) continue;
        const auto& m = **got;
        std::string from = m.from;
        if (infra->sessions) {
          for (const auto& [name, addr] : infra->sessions->list()) {
            if (addr == m.from) {
              from = name;
              break;
            }
          }
        }
        deliver(from, m.body);
      }
    });
  }

  void stop() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      for (auto& c : cancels_) c();
      threads.swap(threads_);
    }
  }

 private:
  std::shared_ptr<agent::Infrastructure> infra_;
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::function<void()>> cancels_;
  std::vector<std::jthread> threads_;
};

// The agent options of the command-line flags.
Result<agent::Options> options_from_flags(const entry::Options& flags) {
  auto curator = entry::parse_optional_bool(flags.curator_raw);
  if (!curator.ok()) return curator.error();

  agent::Options opts;
  opts.soft_skills_dir = flags.soft_skills_dir;
  opts.app_name = flags.app_name;
  opts.config_path = flags.config_path;
  opts.config_path_strict = !flags.config_path.empty();
  opts.curator_enabled = *curator;
  opts.debug_logging = flags.debug;
  return opts;
}

// What both front ends run on: the process-wide services, generation 1 and
// the generation manager.
struct Started {
  std::shared_ptr<agent::Infrastructure> infra;
  agent::ManagerPtr manager;
};

// Builds the services (filling the repository and application name of
// `opts` from them when unset), generation 1 and its manager; `closers`
// closes the manager, then the services.
Result<Started> start(const Context& ctx, agent::Options& opts, Closers& closers) {
  // The services and generation 1 look up the same configuration files:
  // once each for both.
  paths::LookupScope lookups;
  auto infra_r = agent::build_infrastructure(opts);
  if (!infra_r.ok()) return infra_r.error();
  std::shared_ptr<agent::Infrastructure> infra = *infra_r;
  closers.add([infra] { (void)infra->close(); });
  if (opts.repo.empty()) opts.repo = infra->repo;
  if (opts.app_name.empty()) opts.app_name = infra->app_name;

  auto inst = agent::build_instance(ctx, infra, 1, opts);
  if (!inst.ok()) return inst.error();
  auto manager = agent::make_manager(infra, *inst);
  closers.add([manager] { (void)manager->close(); });
  // After the session's end is published: curation runs still in flight
  // (each bounded by its own limits) finish before the process goes on.
  closers.add([] { agent::wait_for_curation_runs(); });
  return Started{std::move(infra), std::move(manager)};
}

// Publishes the session's start now and its end when `closers` run.
void publish_session(const agent::Infrastructure& infra, Closers& closers) {
  if (!infra.bus) return;
  infra.bus->emit(events::kSessionStart);
  auto bus = infra.bus;
  closers.add([bus] { bus->emit(events::kSessionEnd); });
}

}  // namespace

namespace {

Status run_cli_session(const Context& ctx, const std::vector<std::string>& words, const entry::Options& flags) {
  // The shared background thread (file reloaders, the signal watch) makes
  // a few small allocations: from the main arena, not from an arena of its
  // own, which costs its first allocation a reservation of 64 MiB, two
  // unmappings and fresh pages, all before the turn's first request.
  (void)heap::share_main_arena();
  RUVAK_ASSIGN(agent::Options opts, options_from_flags(flags));

  std::vector<std::string> trimmed_words = words;
  std::string prompt(str::trim_space(str::join(trimmed_words, " ")));
  // The interactive loop owns standard input from the start, so that a
  // question asked while the first generation is built is answered from it.
  std::shared_ptr<cli::TerminalInput> input;
  if (prompt.empty() && ::isatty(STDIN_FILENO)) {
    input = std::make_shared<cli::TerminalInput>(STDIN_FILENO);
    opts.trust_ask = cli::TerminalInput::trust_asker(input, [](std::string_view s) { secrets::write_stderr(s); });
  }

  Closers closers;
  RUVAK_ASSIGN(Started started, start(ctx, opts, closers));
  const auto& infra = started.infra;
  const auto& manager = started.manager;
  auto gen = manager->current();
  if (!gen || !gen->runner) return Error::wrap("cli runner", Error("generation 1 has no runner"));
  // What the curator does (a run asked for, or one at the session's end)
  // is told on standard error, as the terminal interface tells it in its
  // trace.
  if (infra->bus) {
    for (const char* ev : {events::kCuratorStart, events::kCuratorEnd}) {
      infra->bus->on(ev, [](std::string_view event, const events::Payload& payload) {
        std::string line = agent::curator_event_line(event, payload);
        if (!line.empty()) secrets::write_stderr(str::visible(line) + "\n");
      });
    }
  }
  publish_session(*infra, closers);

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

}  // namespace

Status run_cli(const Context& ctx, const std::vector<std::string>& words, const entry::Options& flags) {
  Status st = run_cli_session(ctx, words, flags);
  // The interactive loop ended for a terminate or hang-up signal: with the
  // shutdown done, the process ends by that signal.
  if (int sig = cli::ending_signal()) cli::end_by_signal(sig);
  return st;
}

Status run_tui(const Context& ctx, const entry::Options& flags) {
  // The interface's turns run on threads of their own: they allocate from
  // the main arena, as the one-shot front end's turn does, instead of
  // keeping an arena's free top of their own beside it.
  (void)heap::share_main_arena();
  RUVAK_ASSIGN(agent::Options opts, options_from_flags(flags));
  Closers closers;
  RUVAK_ASSIGN(Started started, start(ctx, opts, closers));
  const auto& infra = started.infra;
  const auto& manager = started.manager;
  auto gen = manager->current();

  auto registry = sessions::new_registry();
  std::vector<std::string> sub_agents;
  for (const auto& [name, _] : gen->sub_agents) sub_agents.push_back(name);
  std::sort(sub_agents.begin(), sub_agents.end());

  publish_session(*infra, closers);
  auto watchers = std::make_shared<MailboxWatchers>(infra);
  closers.add([watchers] { watchers->stop(); });

  tui::Config cfg;
  cfg.manager = manager;
  cfg.sessions = registry;
  cfg.bus = infra->bus;
  cfg.ask_user_registry = infra->ask_user_registry;
  cfg.app_name = gen->runner_config.app_name;
  cfg.sub_agent_names = sub_agents;
  cfg.register_session = [infra](const std::string& user, const std::string& session, const std::string& name) {
    if (!infra->sessions) return Status(Error("no session registry"));
    return infra->sessions->register_name(name, infra->mailbox_address(user, session, "leader"));
  };
  cfg.unregister_session = [infra](const std::string& name) {
    if (!infra->sessions) return Status(Error("no session registry"));
    return infra->sessions->unregister(name);
  };
  cfg.watch_mailbox = [watchers](const Context& c, const std::string& user, const std::string& session,
                                 tui::MailboxDeliver deliver) {
    watchers->watch(c, user, session, std::move(deliver));
  };
  cfg.bg_queues = infra->bg_queues;
  cfg.steer_store = infra->steer_store;
  cfg.goal_store = infra->goal_store;
  cfg.scheduler = infra->scheduler;
  cfg.agent_options = opts;
  cfg.input_token_price_per_million = gen->leader_cfg.params.input_token_price_per_million;
  cfg.output_token_price_per_million = gen->leader_cfg.params.output_token_price_per_million;
  cfg.cached_input_token_price_per_million = gen->leader_cfg.params.cached_input_token_price_per_million;
  cfg.cache_creation_token_price_per_million = gen->leader_cfg.params.cache_creation_token_price_per_million;
  Status s = tui::run(ctx, cfg);
  registry->wait_persisted();
  return s;
}

}  // namespace ruvak::frontend
