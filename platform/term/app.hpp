// The application: one UI thread that owns the backend, the widget tree and
// the focus; an application key capture that sees every key first; a hook
// run before each draw; and a queue through which other threads run a
// function on the UI thread and wait until the screen shows its effect.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.hpp"
#include "platform/term/screen.hpp"
#include "platform/term/widgets.hpp"

namespace ruvak::term {

class App {
 public:
  explicit App(std::unique_ptr<Backend> backend);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The widget drawn over the whole screen.
  void set_root(WidgetPtr root);
  // Focuses the widget's focus target (UI thread, or before run).
  void set_focus(Widget* w);
  Widget* focus() const { return focus_; }
  // Sees every key before any widget; returns the key to pass on or none.
  void set_input_capture(KeyCapture fn) { capture_ = std::move(fn); }
  // Runs before each draw; returning true skips that draw.
  void set_before_draw(std::function<bool(int width, int height)> fn) { before_draw_ = std::move(fn); }

  // Runs the loop on the calling thread (the UI thread) until stop().
  Status run();
  // Ends the loop and releases every waiter; later updates are dropped.
  // Any thread.
  void stop();
  bool stopped() const { return stopped_.load(); }
  bool running() const { return running_.load(); }

  // Runs `fn` on the UI thread, draws, and returns once the drawn screen
  // shows it: true. Returns false without running `fn` when the loop has
  // stopped (also when it stops while the update waits). Called on the UI
  // thread it runs `fn` at once and draws after the current event.
  bool update_draw(std::function<void()> fn);
  // Queues `fn` for the UI thread without waiting.
  void post(std::function<void()> fn);
  // Asks for a redraw (any thread).
  void request_draw();
  // Hands the terminal to `fn` (an external editor) and takes it back;
  // UI thread only.
  void suspend(const std::function<void()>& fn);

  bool on_ui_thread() const;
  int width() const { return backend_->width(); }
  int height() const { return backend_->height(); }

 private:
  struct Pending {
    std::function<void()> fn;
    bool wait = false;
    bool ran = false;
    bool done = false;
  };

  void dispatch(const KeyEvent& k);
  void draw_now();

  std::unique_ptr<Backend> backend_;
  WidgetPtr root_;
  Widget* focus_ = nullptr;
  KeyCapture capture_;
  std::function<bool(int, int)> before_draw_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Pending>> queue_;
  std::atomic<bool> stopped_{false}, running_{false}, draw_wanted_{false};
  std::atomic<std::thread::id> ui_thread_{};
};

}  // namespace ruvak::term
