// The lazily built services that are not the embedder: the event log and the
// semantic indexes.
#include "agent/eventlog/event_log.hpp"
#include "agent/infrastructure.hpp"
#include "agent/runtime_settings.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "internal/events/bus.hpp"

namespace ruvak::agent {

Status Infrastructure::EventLog(bool full_payload) {
  const auto& opened = eventLog_.get([&]() -> Result<OpenedEventLog> {
    const std::string dir = paths::logs_dir(env_);
    RUVAK_TRY(fs::mkdir_all(dir, 0755));
    const std::string file = path::join({dir, std::string(kEventLogPrefix) + BuildTimestamp + ".log"});
    RUVAK_ASSIGN(FileLogger logger, FileLoggerWithOptions(file, FileLoggerOptions{.FullPayload = full_payload}));
    if (Bus) SubscribeLoggedEvents(*Bus, logger.handler);
    return OpenedEventLog{.path = file, .close = std::move(logger.close)};
  });
  if (!opened.ok()) return opened.error();
  return ok_status();
}

std::string Infrastructure::EventLogPath() const {
  const auto* opened = eventLog_.peek();
  return opened && opened->ok() ? opened->value().path : std::string();
}

// An index opens only once an embedder exists; opening it is the index
// package's work, and an index whose package is not part of the program is
// reported like one that cannot be opened.
template <typename T>
std::shared_ptr<T> Infrastructure::openIndex(OnceResult<std::shared_ptr<T>>& cache, const char* prefix,
                                             const Context& ctx, const RuntimeSettings& settings) {
  if (!Embedder(ctx, settings)) return nullptr;
  const auto& kept = cache.get([&]() -> Result<std::shared_ptr<T>> {
    Error err("this index is not part of the program");
    log::printf("{}: index unavailable: {}", prefix, err.message());
    return err;
  });
  return kept.ok() ? kept.value() : nullptr;
}

std::shared_ptr<precedents::Store> Infrastructure::Precedents(const Context& ctx, const RuntimeSettings& settings) {
  return openIndex(precedents_, "precedents", ctx, settings);
}

std::shared_ptr<codeindex::Index> Infrastructure::CodeIndex(const Context& ctx, const RuntimeSettings& settings) {
  return openIndex(codeIndex_, "codeindex", ctx, settings);
}

std::shared_ptr<regindex::Index> Infrastructure::RegistryIndex(const Context& ctx, const RuntimeSettings& settings) {
  return openIndex(regIndex_, "regindex", ctx, settings);
}

std::shared_ptr<sessindex::Index> Infrastructure::SessionIndex(const Context& ctx, const RuntimeSettings& settings) {
  return openIndex(sessIndex_, "sessindex", ctx, settings);
}

std::shared_ptr<docindex::Index> Infrastructure::DocIndex(const Context& ctx, const RuntimeSettings& settings) {
  return openIndex(docIndex_, "docindex", ctx, settings);
}

}  // namespace ruvak::agent
