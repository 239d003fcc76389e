/*
 * Checks the two line formats of the event log and the logger that appends them to a file. The
 * format tests build lines for one fixed time and compare the text, leaving the local time zone
 * open. The file tests share a fixture with a temporary directory, write through the logger's
 * handler, directly or behind an event bus, and read the file back once the logger is closed.
 */
#include "agent/eventlog/event_log.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/events/vocabulary.hpp"

namespace ruvak::agent {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// 2026-12-14 at some hour, with 123 milliseconds and some microseconds.
const TimePoint kAt = TimePoint(std::chrono::seconds(1797240605)) + 123456789ns;

TEST(EventLogSummary, LineShapes) {
  // The rows pin the field order tool, dur, err, the dropping of other payload keys such as input
  // and agent, and the escaping of control characters, which keeps one event on one line.
  struct Case {
    const char* event;
    json payload;
    const char* tail;  // what follows "[HH:MM:SS.123] "
  } cases[] = {
      {"after_tool",
       {{"tool", "Read"}, {"duration", events::duration_value(1500us)}, {"input", {{"path", "a"}}}},
       "after_tool tool=Read dur=1.5ms\n"},
      {"session_start", json::object(), "session_start\n"},
      {"session_end", nullptr, "session_end\n"},
      {"tool_error", {{"tool", "Bash"}, {"error", "exit status 1"}}, "tool_error tool=Bash err=exit status 1\n"},
      {"after_model", {{"duration", events::duration_value(62500ms)}, {"agent", "lead"}}, "after_model dur=1m2.5s\n"},
      {"x", {{"error", "e"}, {"duration", 0}, {"tool", "T"}}, "x tool=T dur=0s err=e\n"},
      {"tool_error",
       {{"tool", "Bash\n"}, {"error", "exit status 1\nstderr: boom\r\n\x1b[2K"}},
       "tool_error tool=Bash\\n err=exit status 1\\nstderr: boom\\r\\n\\x1b[2K\n"},
  };
  for (const auto& c : cases) {
    std::string line = summary_line(kAt, c.event, c.payload);
    std::string head, tail;
    // (?s) lets the dot match line breaks, so the tail keeps its final newline and a raw one
    // inside it would show up.
    ASSERT_TRUE(RE2::FullMatch(line, R"(\[(\d\d:\d\d:\d\d\.123)\] ((?s).*))", &head, &tail)) << line;
    EXPECT_EQ(tail, c.tail);
  }
}

TEST(EventLogJson, LineShapes) {
  std::string empty = json_line(kAt, "session_start", json::object());
  std::string stamp;
  // The stamp is captured so that the later comparison can expect a whole line for the same time
  // without knowing the zone.
  ASSERT_TRUE(RE2::FullMatch(
      empty,
      R"re(\{"event":"session_start","payload":\{\},"timestamp":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123456789(?:Z|[+-]\d\d:\d\d))"\}\n)re",
      &stamp))
      << empty;
  EXPECT_EQ(json_line(kAt, "session_start", nullptr), empty);

  std::string line = json_line(kAt, "after_tool",
                               {{"tool", "Read"}, {"duration", events::duration_value(1500us)}, {"output", "<a&b>"}});
  EXPECT_EQ(
      line,
      R"re({"event":"after_tool","payload":{"duration":1500000,"output":"\u003ca\u0026b\u003e","tool":"Read"},"timestamp":")re" +
          stamp + "\"}\n");
}

TEST(EventLogJson, UnencodablePayloadBecomesTextWithTheReason) {
  // JSON has no NaN, and nlohmann's dump would quietly write null for it. The payload must become
  // text instead, with the reason beside it.
  json payload = {{"tool", "calc"}, {"output", {{"value", std::nan("")}}}};
  std::string line = json_line(kAt, "after_tool", payload);
  ASSERT_EQ(line.back(), '\n');
  auto j = json::parse(line);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "payload", "payload_error", "timestamp"}));
  ASSERT_TRUE(j["payload"].is_string());
  EXPECT_NE(j["payload"].get<std::string>().find("calc"), std::string::npos);
  EXPECT_EQ(j["payload_error"], "unsupported value: NaN");
}

class EventLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::make_temp_dir("eventlog");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    file_ = path::join({dir_, "agent_events_20261214_093005.log"});
  }
  void TearDown() override { (void)fs::remove_all(dir_); }
  // An unreadable file gives empty text, which then fails the callers' line counts.
  std::string read() {
    auto r = fs::read_file(file_);
    return r.ok() ? *r : std::string();
  }
  std::string dir_, file_;
};

TEST_F(EventLogFile, AppendsAcrossOpensAndClosesOnce) {
  // Both rounds open the same path, so the second must append. One session_start per round
  // remains, and the session_end sent after close leaves no trace.
  for (int round = 0; round < 2; ++round) {
    auto lg = open_file_logger(file_, {});
    ASSERT_TRUE(lg.ok()) << lg.error().message();
    lg->handler("session_start", json::object());
    ASSERT_TRUE(lg->close().ok());
    auto again = lg->close();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "close " + file_ + ": file already closed");
    lg->handler("session_end", json::object());  // after close: nothing written
  }
  auto lines = str::split(read(), "\n");
  ASSERT_EQ(lines.size(), 3u);  // two lines and the empty rest
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(RE2::FullMatch(lines[i], R"(\[\d\d:\d\d:\d\d\.\d{3}\] session_start)"));
  auto mode = fs::file_mode(file_);
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode & 0777, 0600u) << "the log may hold prompts and answers";
}

TEST_F(EventLogFile, MissingDirectoryFailsWithTheSystemError) {
  auto lg = open_file_logger(path::join({dir_, "no/such/dir/x.log"}), {});
  ASSERT_FALSE(lg.ok());
  EXPECT_TRUE(lg.error().is(ErrorKind::NotFound)) << lg.error().message();
}

TEST_F(EventLogFile, ConcurrentPublishersWriteWholeLines) {
  // full_payload selects the JSON form, so the lines can be parsed below.
  auto lg = open_file_logger(file_, {.full_payload = true});
  ASSERT_TRUE(lg.ok());
  auto bus = std::make_shared<events::Bus>();
  subscribe_logged_events(*bus, lg->handler);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // A long name in one letter per thread makes a line broken up by another thread likely to
        // fail the parse or the length check.
        bus->emit("after_tool", {{"tool", std::string(200, 'a' + t)}, {"n", i}});
        bus->emit("compression_end", {{"n", i}});  // not a logged event
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(lg->close().ok());
  auto lines = str::split(read(), "\n");
  // 8 threads times 100 events give 800 lines, plus the empty piece after the last newline. A
  // logged compression_end would raise the count.
  ASSERT_EQ(lines.size(), 801u);
  for (size_t i = 0; i < 800; ++i) {
    auto j = json::parse(lines[i], nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << lines[i];
    EXPECT_EQ(j["event"], "after_tool");
    EXPECT_EQ(j["payload"]["tool"].get<std::string>().size(), 200u);
  }
}

}  // namespace
}  // namespace ruvak::agent
