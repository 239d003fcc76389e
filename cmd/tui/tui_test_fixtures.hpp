// Fixtures shared by this package's tests (not part of the library).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/infrastructure.hpp"
#include "agent/instance.hpp"
#include "agent/manager.hpp"
#include "cmd/tui/frame.hpp"
#include "internal/compress/statelog.hpp"
#include "internal/paths/paths.hpp"
#include "internal/sessions/sessions.hpp"
#include "platform/term/screen.hpp"
#include "tests/support/home/home.hpp"
#include "tests/support/model/scripted_model.hpp"

namespace ruvak::tui::testing {

// A frame on a memory screen over a temporary home: the services,
// generation 1 and its manager, the Config the frame is made from, and the
// thread that runs the frame's loop.
class FrameFixture : public ::testing::Test {
 protected:
  // Builds the services, generation 1 (every agent's model from
  // `model_for_agent`) and the manager, and gives the Config the manager
  // and the agent options. Run under ASSERT_NO_FATAL_FAILURE.
  void build_agents(const std::function<genai::ModelPtr()>& model_for_agent) {
    env_ = home_.env({{"RUVAK_HOME", home_.home()}});
    opts_.repo = home_.work();
    auto i = agent::build_infrastructure(opts_, env_);
    ASSERT_TRUE(i.ok()) << i.error().message();
    infra_ = *i;
    agent::SquadBuildEnv benv(env_);
    benv.model_for_agent = [model_for_agent](const Context&,
                                             const agent::RuntimeAgentConfig&) -> Result<genai::ModelPtr> {
      return model_for_agent();
    };
    auto inst = agent::build_instance(Context(), infra_, 1, opts_, benv);
    ASSERT_TRUE(inst.ok()) << inst.error().message();
    manager_ = agent::make_manager(infra_, *inst, benv);
    cfg_.manager = manager_;
    cfg_.agent_options = opts_;
  }
  void TearDown() override {
    stop();
    frame_.reset();
    if (manager_) (void)manager_->close();
    if (infra_) (void)infra_->close();
  }

  // A conversation file with one turn at `at`.
  void conversation(const std::string& id, const std::string& at, const std::string& extra = "") {
    home_.write(paths::logs_dir(env_) + "/conversation_" + id + ".json",
                "{" + extra + R"("turns":[{"user_text":"q-)" + id + R"(","assistant_text":"a","at":")" + at + "\"}]}");
  }

  // Makes the frame (120 columns by `rows`), with a session registry of
  // the home unless the Config has one. Run under ASSERT_NO_FATAL_FAILURE.
  void make_frame(int rows = 30) {
    if (!cfg_.sessions) cfg_.sessions = sessions::new_registry(env_);
    auto s = std::make_unique<term::MemoryScreen>(120, rows);
    screen_ = s.get();
    auto f = Frame::make(Context(), cfg_, std::move(s));
    ASSERT_TRUE(f.ok()) << f.error().message();
    frame_ = std::move(*f);
  }
  // Runs the frame's loop on its own thread, its result in `result_`, and
  // waits for the first draw.
  void run_loop() {
    loop_ = std::thread([this] { result_ = frame_->run(); });
    sync();
  }
  void stop() {
    if (frame_) frame_->stop();
    if (loop_.joinable()) loop_.join();
  }

  void on_ui(std::function<void()> fn) { ASSERT_TRUE(frame_->app().update_draw(std::move(fn))); }
  void sync() {
    on_ui([] {});
  }
  std::string chat() { return frame_->chat_view().plain_text(); }
  // Waits until the chat shows `text` at least `times` times; false after
  // 30 seconds (or once the loop has ended) without it.
  bool chat_shows(const std::string& text, int times = 1) {
    for (int i = 0; i < 3000; i++) {
      int n = 0;
      std::string c = chat();
      for (size_t at = c.find(text); at != std::string::npos; at = c.find(text, at + 1)) n++;
      if (n >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits until no turn is running; false after 30 seconds.
  bool idle() {
    for (int i = 0; i < 3000; i++) {
      if (!frame_->busy().load()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  testsupport::TempHome home_;
  paths::Env env_;
  agent::Options opts_;
  std::shared_ptr<agent::Infrastructure> infra_;
  agent::ManagerPtr manager_;
  Config cfg_;
  term::MemoryScreen* screen_ = nullptr;
  std::unique_ptr<Frame> frame_;
  std::thread loop_;
  Status result_;
};

// A frame whose agents share one scripted model: requests for the state
// log are answered aside with "{}", every other request goes to respond().
// The goal judge's answers come from `judge_answers_`; the squad's calls
// record the user's text and wait while hold() is in force.
class ScriptedFrameFixture : public FrameFixture {
 protected:
  // build_agents with the shared model. Run under ASSERT_NO_FATAL_FAILURE.
  void build_scripted_agents() {
    model_ = testmodel::ScriptedModel::make({}, "shared");
    // Recorded requests would hold the squads' tools, and with them the model.
    model_->set_recording(false);
    model_->answer_aside(
        [](const genai::LLMRequest& req) {
          return testmodel::last_user_text(req).rfind(compress::kStateLogRequestLead, 0) == 0;
        },
        testmodel::Reply::text("{}"));
    model_->set_responder([this](const genai::LLMRequest& req, size_t) { return respond(req); });
    build_agents([this] { return genai::ModelPtr(model_); });
  }
  void TearDown() override {
    release();
    FrameFixture::TearDown();
  }

  virtual testmodel::Reply respond(const genai::LLMRequest& req) = 0;

  // True for a request of the goal judge.
  static bool judging(const genai::LLMRequest& req) {
    return testmodel::system_text(req).find("strict evaluator") != std::string::npos;
  }
  // The judge's next answer.
  testmodel::Reply judge_answer() {
    std::lock_guard lk(mu_);
    return testmodel::Reply::text(judge_answers_.at(judged_++)).with_usage(kJudgeInput, kJudgeOutput);
  }
  // Records a squad call's user text, then waits while held.
  void squad_call(const std::string& user) {
    std::unique_lock lk(mu_);
    squad_users_.push_back(user);
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold_; });
  }
  void hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  bool wait_squad_calls(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return squad_users_.size() >= n; });
  }

  std::shared_ptr<testmodel::ScriptedModel> model_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<std::string> judge_answers_;
  size_t judged_ = 0;
  // What each judge call reports it used.
  static constexpr int kJudgeInput = 7000, kJudgeOutput = 700;
  std::vector<std::string> squad_users_;
};

}  // namespace ruvak::tui::testing
