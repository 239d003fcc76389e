// The loop of a mailbox watcher: one per watched session, on a thread of its
// own, until its context ends.
#include <algorithm>

#include "agent/infrastructure.hpp"

namespace ruvak::agent {

Duration mailboxRetryPause(int failures) {
  constexpr Duration first = std::chrono::milliseconds(100);
  constexpr Duration most = std::chrono::seconds(2);
  Duration d = first;
  for (int i = 1; i < failures && d < most; ++i) d *= 2;
  return std::min(d, most);
}

void watchMailboxLoop(const Context& ctx, const std::string& address, const MailboxReceive& receive,
                      const MailboxNames& names, const MailboxDeliver& deliver) {
  int failures = 0;
  while (!ctx.done()) {
    auto got = receive(ctx, address, kMailboxReceiveWait);
    if (!got.ok()) {
      if (ctx.done()) return;
      // A failing back-end is asked again after a pause that grows with
      // every failure in a row.
      ++failures;
      if (!ctx.sleep_for(mailboxRetryPause(failures))) return;
      continue;
    }
    failures = 0;
    if (!got->has_value()) continue;
    const MailboxMessage& msg = **got;
    std::string from = msg.From;
    if (names) {
      for (const auto& [name, addr] : names()) {
        if (addr == msg.From) {
          from = name;
          break;
        }
      }
    }
    if (deliver) deliver(from, msg.Body);
  }
}

}  // namespace ruvak::agent
