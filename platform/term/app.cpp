/*
 * Runs a terminal interface on one thread and lets other threads hand work to it. They put
 * functions on a queue under a mutex and interrupt the backend, which wakes the loop from its
 * poll. Each turn of the loop runs the queued functions, draws if a draw is wanted, releases the
 * threads waiting on those functions, and polls for an event when nothing else is left. Stopping
 * empties the queue and releases its waiters.
 */
#include "platform/term/app.hpp"

#include <chrono>

namespace ruvak::term {

App::App(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}

App::~App() { stop(); }

void App::set_root(WidgetPtr root) {
  root_ = std::move(root);
  request_draw();
}

void App::set_focus(Widget* w) {
  Widget* target = w ? w->focus_target() : nullptr;
  // The old widget loses focus before the new one gains it, so focusing the same widget again
  // leaves it focused.
  if (focus_) focus_->set_focused(false);
  focus_ = target;
  if (focus_) focus_->set_focused(true);
  request_draw();
}

bool App::on_ui_thread() const { return running_.load() && ui_thread_.load() == std::this_thread::get_id(); }

void App::request_draw() {
  // Set before the interrupt, so the woken loop finds the request.
  draw_wanted_ = true;
  if (running_.load() && !on_ui_thread()) backend_->interrupt();
}

void App::post(std::function<void()> fn) {
  if (stopped_.load()) return;
  {
    std::lock_guard lk(mu_);
    auto p = std::make_shared<Pending>();
    p->fn = std::move(fn);
    queue_.push_back(std::move(p));
  }
  backend_->interrupt();
}

bool App::update_draw(std::function<void()> fn) {
  if (stopped_.load()) return false;
  if (on_ui_thread()) {
    fn();
    draw_wanted_ = true;
    return true;
  }
  auto p = std::make_shared<Pending>();
  p->fn = std::move(fn);
  p->wait = true;
  std::unique_lock lk(mu_);
  // Checked again under the lock: stop() sets the flag and empties the queue while holding it, so
  // an update added afterwards would wait forever.
  if (stopped_.load()) return false;
  queue_.push_back(p);
  lk.unlock();
  backend_->interrupt();
  lk.lock();
  cv_.wait(lk, [&] { return p->done; });
  return p->ran;
}

void App::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    // Waiters whose update has not run are released without it.
    for (auto& p : queue_) p->done = true;
    queue_.clear();
  }
  cv_.notify_all();
  backend_->interrupt();
}

void App::suspend(const std::function<void()>& fn) {
  backend_->suspend();
  fn();
  backend_->resume();
  draw_wanted_ = true;
}

void App::draw_now() {
  // Cleared before drawing, so that a request made during the draw survives and causes another.
  draw_wanted_ = false;
  int w = backend_->width(), h = backend_->height();
  if (before_draw_ && before_draw_(w, h)) return;
  backend_->clear();
  Canvas c(*backend_);
  if (root_) {
    root_->set_rect(Rect{0, 0, w, h});
    root_->draw(c);
  }
  c.run_overlays();
  if (c.cursor())
    backend_->show_cursor(c.cursor()->first, c.cursor()->second);
  else
    backend_->hide_cursor();
  backend_->show();
}

void App::dispatch(const KeyEvent& key) {
  KeyEvent k = key;
  if (capture_) {
    auto passed = capture_(k);
    if (!passed) return;
    k = *passed;
  }
  // An unhandled key climbs from the focused widget through its parents, and each capture on the
  // way may replace or swallow it.
  for (Widget* w = focus_; w; w = w->parent()) {
    if (w->input_capture()) {
      auto passed = w->input_capture()(k);
      if (!passed) return;
      k = *passed;
    }
    if (w->on_key(k, *this)) return;
  }
}

Status App::run() {
  if (stopped_.load()) return ok_status();
  if (auto s = backend_->init(); !s.ok()) {
    stop();  // nobody may wait for a loop that never ran
    return s;
  }
  // Stored before running_ is set, because on_ui_thread trusts the id once running_ is true.
  ui_thread_ = std::this_thread::get_id();
  running_ = true;
  draw_now();
  std::vector<std::shared_ptr<Pending>> ran;
  while (!stopped_.load()) {
    // Queued updates first, each in the order it was queued.
    for (;;) {
      std::shared_ptr<Pending> p;
      {
        std::lock_guard lk(mu_);
        if (queue_.empty() || stopped_.load()) break;
        p = queue_.front();
        queue_.pop_front();
      }
      // Called without the lock, so the function may itself post more work.
      p->fn();
      p->ran = true;
      draw_wanted_ = true;
      if (p->wait) ran.push_back(std::move(p));
    }
    if (stopped_.load()) break;
    if (draw_wanted_.load()) draw_now();
    if (!ran.empty()) {
      {
        std::lock_guard lk(mu_);
        for (auto& p : ran) p->done = true;
      }
      cv_.notify_all();
      ran.clear();
    }
    {
      // Work that arrived during the draw is taken before polling, which could otherwise delay it.
      std::lock_guard lk(mu_);
      if (!queue_.empty() || stopped_.load()) continue;
    }
    if (draw_wanted_.load()) continue;
    auto ev = backend_->poll(std::chrono::milliseconds(250));
    if (!ev) continue;
    if (ev->kind == Event::Kind::Hangup) {
      stop();
      break;
    }
    if (ev->kind == Event::Kind::Resize) {
      draw_wanted_ = true;
      continue;
    }
    dispatch(ev->key);
    draw_wanted_ = true;
  }
  {
    // Updates already run have left the queue, where stop() cannot reach them, so their waiters
    // are released here.
    std::lock_guard lk(mu_);
    for (auto& p : ran) p->done = true;
  }
  cv_.notify_all();
  running_ = false;
  backend_->fini();
  return ok_status();
}

}  // namespace ruvak::term
