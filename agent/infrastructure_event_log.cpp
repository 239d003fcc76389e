// The event log of the infrastructure, opened on first use.
#include "agent/eventlog/event_log.hpp"
#include "agent/infrastructure.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/private_dir.hpp"
#include "internal/events/bus.hpp"

namespace ruvak::agent {

Status Infrastructure::event_log(bool full_payload) {
  const auto& opened = event_log_.get([&]() -> Result<OpenedEventLog> {
    auto open = [&]() -> Result<OpenedEventLog> {
      const std::string dir = paths::logs_dir(env_);
      RUVAK_TRY(fs::make_private_dir(dir));
      const std::string file = path::join({dir, std::string(kEventLogPrefix) + build_timestamp + ".log"});
      RUVAK_ASSIGN(FileLogger logger, open_file_logger(file, FileLoggerOptions{.full_payload = full_payload}));
      if (bus) subscribe_logged_events(*bus, logger.handler);
      return OpenedEventLog{.path = file, .close = std::move(logger.close)};
    };
    auto r = open();
    // The log is an aid: its failure is told once and the program goes on.
    if (!r.ok()) log::printf("event log: {} (going on without it)", r.error().message());
    return r;
  });
  if (!opened.ok()) return opened.error();
  return ok_status();
}

std::string Infrastructure::event_log_path() const {
  const auto* opened = event_log_.peek();
  return opened && opened->ok() ? opened->value().path : std::string();
}

}  // namespace ruvak::agent
