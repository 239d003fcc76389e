#include "cmd/tui/ask_dialogs.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "cmd/tui/frame.hpp"
#include "internal/askuser/askuser.hpp"
#include "platform/term/markup.hpp"

namespace ruvak::tui {

namespace {

constexpr int kDialogWidth = 60;
// The text width of a question: inside the borders and the "Question" label
// of a form, inside the borders and margins of a button dialog.
constexpr int kFormTextWidth = kDialogWidth - 2 - 9;
constexpr int kModalTextWidth = kDialogWidth - 4;

constexpr std::string_view kPagePrefix = "ask_user:";

std::string page_name(const askuser::Question& q) { return std::string(kPagePrefix) + q.id; }

// A choice as its button or box shows it: what it holds on one line, control
// characters included (the widgets escape the markup of labels).
std::vector<std::string> visible_labels(const std::vector<std::string>& choices) {
  std::vector<std::string> out;
  out.reserve(choices.size());
  for (const auto& c : choices) out.push_back(str::one_line(c, {.max = std::string::npos}));
  return out;
}

// A question's prompt as the markup of a dialog: control characters made
// visible, the Markdown rendered as in the chat, every text of the prompt
// shown literally.
std::string dialog_prompt_markup(MarkdownRenderer& md, std::string_view prompt, int width) {
  // The renderer drops control characters and the markup would read tags in
  // the text: made visible first, then every plain run escaped by the
  // translation of the rendered colours.
  std::string rendered = term::translate_ansi(md.render(str::visible(prompt), width));
  while (!rendered.empty() && rendered.back() == '\n') rendered.pop_back();
  return rendered;
}

}  // namespace

AskDialogs::AskDialogs(Frame& frame) : frame_(frame), markdown_(std::make_unique<MarkdownRenderer>()) {}
AskDialogs::~AskDialogs() = default;

std::shared_ptr<AskDialogs> AskDialogs::install(Frame& frame) {
  auto d = std::make_shared<AskDialogs>(frame);
  frame.hooks().on_ask_user = [d](const askuser::Question& q) { d->on_ask_user(q); };
  frame.hooks().session_shown = [d](const std::string& id) { d->show_pending(id); };
  return d;
}

void AskDialogs::on_ask_user(const askuser::Question& q) {
  if (!frame_.ui_running()) return;
  if (!q.session_id.empty()) {
    auto cur = frame_.current_session();
    if (!cur || cur->id != q.session_id) return;  // shown when its session is
  }
  askuser::Question copy = q;
  frame_.app().update_draw([this, copy] { show(copy); });
}

void AskDialogs::show_pending(const std::string& session) {
  const auto& reg = frame_.config().ask_user_registry;
  if (!reg || session.empty()) return;
  for (const auto& q : reg->pending(session)) show(q);
}

void AskDialogs::finish(const askuser::Question& q, std::vector<std::string> selected, std::string text,
                        bool cancelled) {
  shown_.erase(q.id);
  frame_.close_page(page_name(q));
  // Another question still shown (parallel tool calls ask at once) takes the
  // focus: left with the input, its keys could never reach it.
  std::string front = frame_.pages().front_page();
  if (front.starts_with(kPagePrefix)) {
    frame_.app().set_focus(frame_.pages().page(front).get());
  } else {
    frame_.focus_pane(kPaneInput);
  }
  if (const auto& reg = frame_.config().ask_user_registry) {
    // An error means the question was resolved already (its time limit).
    (void)reg->resolve(
        q.session_id, q.id,
        askuser::Answer{.selected = std::move(selected), .text = std::move(text), .cancelled = cancelled});
  }
}

void AskDialogs::show(const askuser::Question& q) {
  // The same question can reach here twice: asked while its session came
  // into view, it is both notified and pending.
  if (!shown_.insert(q.id).second) return;
  auto cancel = [this, q] { finish(q, {}, "", true); };

  if (q.kind == askuser::kKindSingle || q.kind == askuser::kKindConfirm) {
    auto modal = std::make_shared<term::Modal>();
    modal->set_text(dialog_prompt_markup(*markdown_, q.prompt, kModalTextWidth));
    auto labels = visible_labels(q.choices);
    labels.push_back("Cancel");
    modal->add_buttons(labels);
    modal->set_done([this, q, cancel](int index, const std::string&) {
      // "Cancel", Esc, or an index past the choices.
      if (index < 0 || index >= static_cast<int>(q.choices.size())) {
        cancel();
        return;
      }
      finish(q, {q.choices[static_cast<size_t>(index)]}, "", false);
    });
    frame_.pages().add_page(page_name(q), modal, false, true);
    frame_.app().set_focus(modal.get());
    return;
  }

  auto form = std::make_shared<term::Form>();
  form->set_border(true);
  form->set_title(" Question ");
  form->set_cancel(cancel);
  int height = 10;
  if (q.kind == askuser::kKindMulti) {
    form->add_text("Question", dialog_prompt_markup(*markdown_, q.prompt, kFormTextWidth), 2)->set_markup(true);
    std::vector<std::shared_ptr<term::Checkbox>> boxes;
    for (const auto& c : visible_labels(q.choices)) boxes.push_back(form->add_checkbox(c, false));
    std::shared_ptr<term::InputField> custom;
    if (q.allow_text) {
      custom = form->add_input("Custom answer", q.default_value);
      if (q.password) custom->set_mask(kSecretMask);
    }
    form->add_button("Submit", [this, q, boxes, custom, cancel] {
      if (custom) {
        std::string typed(str::trim_space(custom->text()));
        if (!typed.empty()) {
          finish(q, {}, typed, false);
          return;
        }
      }
      std::vector<std::string> picked;
      for (size_t i = 0; i < boxes.size(); i++) {
        if (boxes[i]->checked()) picked.push_back(q.choices[i]);
      }
      if (picked.empty()) {
        cancel();
        return;
      }
      finish(q, std::move(picked), "", false);
    });
    // The form puts a blank row under every field: a box of choices + 7
    // rows would leave the buttons of three or more choices outside it.
    int n = static_cast<int>(q.choices.size());
    height = std::max(n + 7, 2 + 3 + 2 * n + (q.allow_text ? 2 : 0) + 1);
  } else {
    form->add_text("Question", dialog_prompt_markup(*markdown_, q.prompt, kFormTextWidth), 3)->set_markup(true);
    auto answer = form->add_input("Answer", q.default_value);
    if (q.password) answer->set_mask(kSecretMask);
    form->add_button("Submit", [this, q, answer, cancel] {
      std::string typed(str::trim_space(answer->text()));
      if (typed.empty()) {
        cancel();
        return;
      }
      finish(q, {}, typed, false);
    });
  }
  form->add_button("Cancel", cancel);
  frame_.pages().add_page(page_name(q), centered(form, kDialogWidth, height), true, true);
  // The first field after the question's text.
  form->set_focus_index(1, frame_.app());
}

}  // namespace ruvak::tui
