// The frame of the terminal interface: the application and its page stack,
// the panes and their layout, the two printers, pane focus and visibility,
// the global keys, hot reload, the cached Markdown renderer, the per-session
// token counters and working directories, and the session events.
//
// The other pieces of the interface (the submit dispatcher and turns, the
// trace handlers and status line, the session-pane keys and history replay,
// the ask-user dialogs, the input completion and the settings screen) are
// plugged into the frame's hooks before run().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cmd/tui/tui.hpp"
#include "platform/term/app.hpp"

namespace ruvak::markdown {
class Renderer;
}
namespace ruvak::askuser {
struct Question;
}
namespace ruvak::sessions {
struct ConversationTurn;
}
namespace ruvak::scheduler {
struct Job;
}

namespace ruvak::tui {

// The focusable panes, in focus order.
constexpr int kPaneInput = 0, kPaneChat = 1, kPaneSessions = 2, kPaneTrace = 3, kPaneArchived = 4;

// The squad a session names, or the default squad's name.
std::string squad_or_default(const std::string& squad);

inline constexpr char kDefaultUserId[] = "web-user";
inline constexpr char kDefaultAppName[] = "ruvak";

// The session shown; replaced as a whole, never changed in place.
struct SessionState {
  std::string id;
  std::string squad;
};

struct SessionTokens {
  int64_t input = 0;
  int64_t cached = 0;
  int64_t cache_create = 0;
  int64_t output = 0;
};

// One renderer for the last width asked, rebuilt when the width changes.
class MarkdownRenderer {
 public:
  // Markdown for the terminal; the trimmed plain text and a line feed when no
  // renderer can be built or rendering fails; "" for blank text.
  std::string render(std::string_view text, int width);
  // The same text as render gives, handed to `out` in pieces: a long text is
  // rendered a block run of about `piece` bytes at a time (cut only before a
  // line that starts a paragraph or a heading after a blank line, outside
  // fenced code, where rendering the parts alone gives what the whole
  // gives), so that neither the text nor its rendering is copied whole.
  // Stops when `out` returns false.
  void render_pieces(std::string_view text, int width, size_t piece, const std::function<bool(std::string_view)>& out);
  // Builds (or reuses) the renderer for the width and renders a word.
  void warm(int width);
  int builds() const;

 private:
  std::shared_ptr<const markdown::Renderer> renderer_for(int width);

  mutable std::mutex mu_;
  int width_ = 0;
  std::shared_ptr<const markdown::Renderer> renderer_;
  int builds_ = 0;
};

// The status-bar text of a session.
std::string build_status_text(const SessionState* session, const SessionTokens& t, const Config& cfg);

// The item at a fixed size in the middle of the screen.
term::WidgetPtr centered(term::WidgetPtr item, int width, int height);

// A bordered list with its title on the left, secondary lines shown and the
// selected row highlighted across the width: the interface's one list style.
std::shared_ptr<term::List> make_titled_list(const std::string& title);

class Frame {
 public:
  // Pieces of other parts of the interface; each is optional.
  struct Hooks {
    // Enter in the input hands the field's whole text to the submit
    // dispatcher; `pasted`: the text begins with pasted text.
    std::function<void(const std::string& text, bool pasted)> submit;
    // The trace and status handlers of the subscribed bus events.
    std::function<void(std::string_view event, const nlohmann::json& payload)> bus_event;
    // Replaces the ask-user registry's notify hook.
    std::function<void(const askuser::Question&)> on_ask_user;
    // Writes one stored turn into the chat (history replay).
    std::function<void(const sessions::ConversationTurn&)> replay_turn;
    // Installs the key and selection handlers of the two session lists.
    std::function<void()> session_list_keys;
    // The squad picker, then a new session with the chosen squad (any
    // thread; the picker is shown on the UI thread).
    std::function<void()> new_session;
    // A session became the one shown (UI thread): at start and on every
    // switch.
    std::function<void(const std::string& id)> session_shown;
    // The settings screen: opens the "settings" page; handles a key on it
    // (returns the key to pass on to the focused widget, or none).
    std::function<void()> open_settings;
    std::function<std::optional<term::KeyEvent>(const term::KeyEvent&)> settings_key;
    // Completion of the input field.
    std::function<std::vector<std::string>(const std::string&)> autocomplete;
    std::function<bool(const std::string&, int, term::Completion)> autocompleted;
    // Delivers a due job of the configured scheduler (on the job's own task).
    std::function<void(const Context&, const scheduler::Job&)> deliver_job;
  };

  // Checks the configuration (Manager, then Sessions) and fills defaults.
  // Without a backend the interface runs on the real terminal.
  static Result<std::unique_ptr<Frame>> make(const Context& ctx, const Config& cfg,
                                             std::unique_ptr<term::Backend> backend);
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  Hooks& hooks() { return hooks_; }
  const Config& config() const { return cfg_; }

  // Start-up, the UI loop, and the stop; returns the loop's result.
  Status run();
  // Stops the UI loop (any thread).
  void stop();

  // Printers: append to the chat or the trace on the UI thread and wait until
  // drawn; nothing while the UI loop does not run.
  void chat_print(std::string_view text);
  void trace_print(std::string_view text);
  template <typename... Args>
  void chat_printf(fmt::format_string<Args...> f, Args&&... args) {
    chat_print(fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void trace_printf(fmt::format_string<Args...> f, Args&&... args) {
    trace_print(fmt::format(f, std::forward<Args>(args)...));
  }

  // UI thread only.
  void focus_pane(int i);
  void cycle_focus(int step);
  void set_trace_shown(bool shown);
  void set_archived_shown(bool shown);
  void refresh_status();
  void refresh_session_lists();
  void replay_history(const std::string& id);
  void restart_mailbox_watcher(const std::string& id);
  // Removes a page; the page's widget lives on until the UI loop's next
  // turn, so a dialog's handler may close its own page.
  void close_page(const std::string& name);
  int focused_pane() const { return focused_pane_; }
  bool trace_shown() const { return trace_shown_; }
  bool archived_shown() const { return archived_shown_; }

  // Token counters of the run.
  SessionTokens tokens_for(const std::string& id);
  SessionTokens current_tokens();
  void add_tokens(int64_t prompt, int64_t cached, int64_t cache_create, int64_t output);

  std::string session_work_dir(const std::string& id);
  void set_session_work_dir(const std::string& id, const std::string& dir);

  int chat_width() const;
  MarkdownRenderer& markdown() { return markdown_; }

  std::shared_ptr<const SessionState> current_session() const { return current_.load(); }
  void set_current_session(std::shared_ptr<const SessionState> s) { current_.store(std::move(s)); }
  std::shared_ptr<const std::string> in_flight_session() const { return in_flight_.load(); }
  void set_in_flight_session(std::shared_ptr<const std::string> id) { in_flight_.store(std::move(id)); }
  std::atomic<bool>& busy() { return busy_; }
  bool ui_running() const { return ui_running_.load(); }
  const std::set<std::string>& sub_agent_set() const { return sub_agent_set_; }
  const std::vector<std::string>& session_ids() const { return session_ids_; }
  const std::vector<std::string>& archived_ids() const { return archived_ids_; }

  // The widgets, for the pieces plugged into the hooks.
  term::App& app() { return *app_; }
  term::Pages& pages() { return *pages_; }
  term::TextView& chat_view() { return *chat_view_; }
  term::TextView& trace_view() { return *trace_view_; }
  term::TextView& status_bar() { return *status_bar_; }
  term::InputField& input() { return *input_; }
  term::List& sessions_list() { return *sessions_list_; }
  term::List& archived_list() { return *archived_list_; }
  // Writes terminal-styled text (rendered Markdown) into the chat as tags.
  void chat_ansi(std::string_view text);
  // Runs fn on a thread of its own, joined when the frame goes.
  void spawn(std::function<void()> fn);
  // The run context (ends when the frame stops or a signal arrives).
  const Context& context() const { return ctx_; }

 private:
  Frame(const Context& ctx, Config cfg, std::unique_ptr<term::Backend> backend);

  void build_widgets();
  void pick_initial_session();
  std::optional<term::KeyEvent> handle_global_key(const term::KeyEvent& k);
  void hot_reload();
  void request_redraw();
  bool warm_on_width_change();
  void print_to(term::TextView& view, int pane, std::string_view text);

  Config cfg_;
  Context ctx_;
  std::function<void()> cancel_;
  Hooks hooks_;
  std::set<std::string> sub_agent_set_;

  std::unique_ptr<term::App> app_;
  std::shared_ptr<term::Pages> pages_;
  std::shared_ptr<term::Flex> main_, body_, sidebar_, chat_column_;
  std::shared_ptr<term::TextView> status_bar_, chat_view_, trace_view_;
  std::shared_ptr<term::InputField> input_;
  std::shared_ptr<term::List> sessions_list_, archived_list_;
  std::unique_ptr<term::AnsiWriter> chat_ansi_;
  std::vector<term::Widget*> focus_order_;

  std::atomic<bool> ui_running_{false};
  std::atomic<std::shared_ptr<const SessionState>> current_;
  std::atomic<std::shared_ptr<const std::string>> in_flight_;
  std::atomic<bool> busy_{false};
  int focused_pane_ = 0;
  bool trace_shown_ = false, archived_shown_ = false;
  std::vector<std::string> session_ids_, archived_ids_;
  std::string initial_id_;

  std::mutex token_mu_;
  std::map<std::string, SessionTokens> tokens_;
  std::mutex workdir_mu_;
  std::map<std::string, std::string> workdirs_;
  MarkdownRenderer markdown_;
  int first_width_ = 0;
  bool width_warmed_ = false;

  std::function<void()> mailbox_cancel_;
  std::vector<term::WidgetPtr> closed_pages_;  // UI thread

  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;
};

}  // namespace ruvak::tui
