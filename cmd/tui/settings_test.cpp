/*
 * Drives the settings screen with key presses on an in-memory terminal and checks what it shows
 * and what it leaves on disk. A fixture sets up a temporary home, runs the application loop on a
 * thread of its own and waits for each key to be handled before the next one is sent. Tests write
 * their files and variables first, call start(), open the screen with Ctrl-S, and then compare the
 * front page, the focus, the footer and the files. Work that the screen hands to a background task
 * is awaited by polling. A second fixture adds a local code host for installs from a registry.
 */
#include "cmd/tui/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "cmd/tui/frame.hpp"
#include "platform/term/screen.hpp"
#include "tests/support/codehost/codehost.hpp"
#include "tests/support/home/home.hpp"

namespace ruvak::tui {
namespace {

using term::Key;
using term::KeyEvent;
using testsupport::Layer;

const KeyEvent kTab{Key::Tab}, kBacktab{Key::Backtab}, kEsc{Key::Esc}, kEnter{Key::Enter}, kLeft{Key::Left},
    kRight{Key::Right}, kDown{Key::Down};
KeyEvent rune(char32_t r) { return KeyEvent{Key::Rune, r}; }
// The letter is passed in lower case, the form in which the screen's key handlers compare it.
KeyEvent ctrl(char c) { return KeyEvent{Key::Ctrl, static_cast<char32_t>(c)}; }

// The settings screen over a page stack of its own on an in-memory screen;
// the key capture routes keys as the frame does.
class SettingsTest : public ::testing::Test {
 protected:
  // The order matters. The loop is stopped and joined first, so no more keys are handled; clearing
  // the tasks then joins their threads; only after that may the view go, since a task may still
  // call into it.
  void TearDown() override {
    if (app_) app_->stop();
    if (loop_.joinable()) loop_.join();
    tasks_.clear();
    view_.reset();
  }

  // Builds everything before the loop thread exists, so none of it needs a lock. Files the screen
  // should find on opening and entries of vars_ such as EDITOR have to be in place before this
  // call.
  void start() {
    auto s = std::make_unique<term::MemoryScreen>(140, 40);
    // The application takes ownership of the screen; this plain pointer stays good only while app_
    // lives.
    screen_ = s.get();
    app_ = std::make_unique<term::App>(std::move(s));
    pages_ = std::make_shared<term::Pages>();
    input_ = std::make_shared<term::InputField>();
    pages_->add_page("main", input_, true, true);
    app_->set_root(pages_);
    app_->set_focus(input_.get());
    SettingsView::Deps d;
    d.app = app_.get();
    d.pages = pages_.get();
    d.return_focus = input_.get();
    d.markdown = &markdown_;
    d.env = home_.env(vars_);
    d.ctx = Context::background();
    // Tasks run on real threads, so the interface goes on handling keys while an install is under
    // way. The threads are kept for TearDown to join.
    d.spawn = [this](std::function<void()> fn) { tasks_.emplace_back(std::move(fn)); };
    view_ = std::make_shared<SettingsView>(std::move(d));
    // Ctrl-S opens the screen only while no settings page exists. With a dialog above the
    // settings, neither branch takes the key and it reaches the focused widget, which is how
    // Ctrl-S can save in the inline editor.
    app_->set_input_capture([this](const KeyEvent& k) -> std::optional<KeyEvent> {
      if (k.is_ctrl('s') && !pages_->has_page("settings")) {
        view_->open();
        return std::nullopt;
      }
      if (pages_->front_page() == "settings") return view_->handle_key(k);
      return k;
    });
    loop_ = std::thread([this] { (void)app_->run(); });
    // Returns only once the loop has run a callback, so a test can send keys right after start().
    sync();
  }
  // Runs fn on the loop's thread and returns when it is done, which is why callers may capture
  // locals by reference and read them on the next line. A failed ASSERT in here leaves only this
  // helper, not the test.
  void on_ui(std::function<void()> fn) { ASSERT_TRUE(app_->update_draw(std::move(fn))); }
  void sync() {
    on_ui([] {});
  }
  // An empty queue means only that the loop has taken the key, not that it has finished with it.
  // The sync() behind it waits for the handling, so checks that follow see the key's full effect.
  void keys(std::initializer_list<KeyEvent> ks) {
    for (const auto& k : ks) {
      screen_->push_key(k);
      while (screen_->pending_events() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      sync();
    }
  }
  // Sends one key per byte, so it suits ASCII text only; a character of two bytes would arrive as
  // two keys.
  void type(const std::string& text) {
    for (char c : text) keys({rune(static_cast<unsigned char>(c))});
  }
  std::string front() {
    std::string f;
    on_ui([&] { f = pages_->front_page(); });
    return f;
  }
  // The pointer is meant for comparing identity, as in focus() == &view_->skills_list(); reading
  // through it would touch a widget outside the loop's thread.
  term::Widget* focus() {
    term::Widget* w = nullptr;
    on_ui([&] { w = app_->focus(); });
    return w;
  }
  std::string footer() {
    std::string t;
    on_ui([&] { t = view_->footer().text(); });
    return t;
  }
  // Polls up to 3000 times with 10 ms between tries, so at least 30 seconds pass before it gives
  // up. It is for pages that a background task opens, where sync() after the key is not enough.
  bool wait_front(const std::string& page) {
    for (int i = 0; i < 3000; i++) {
      if (front() == page) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Looks for the text anywhere in the footer. A message that is replaced between two polls is
  // missed, so a test that waits for a passing one has to make it last.
  bool wait_footer(const std::string& text) {
    for (int i = 0; i < 3000; i++) {
      if (footer().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string agent_json(Layer l, const std::string& name) {
    return home_.read(home_.dir(l) + "/registry/agents/" + name + "/agent.json");
  }
  // An editor script: a shell script run with the file as its argument.
  std::string editor(const std::string& body) {
    // The counter gives each script a file of its own, so one test can make several. The body
    // finds the path of the edited file in "$1".
    std::string p = home_.write(home_.root() + "/editor-" + std::to_string(editors_++) + ".sh", "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }

  // Declared first and so destroyed last: the directories outlive everything below that may still
  // use them.
  testsupport::TempHome home_;
  std::map<std::string, std::string> vars_;
  MarkdownRenderer markdown_;
  term::MemoryScreen* screen_ = nullptr;
  std::unique_ptr<term::App> app_;
  std::shared_ptr<term::Pages> pages_;
  std::shared_ptr<term::InputField> input_;
  std::shared_ptr<SettingsView> view_;
  // A jthread joins when it is destroyed, so clearing this vector waits for all running tasks.
  std::vector<std::jthread> tasks_;
  std::thread loop_;
  int editors_ = 0;
};

TEST(SettingsText, TruncateLineAndParseCsv) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  // Line breaks become blanks, and text exactly at the limit stays whole. When text is cut, the
  // ellipsis counts as one although it takes three bytes: limit 80 keeps 79 bytes and adds it. At
  // limit 3 the text is cut with no ellipsis. For limit 4, three bytes are kept: one whole "é" and
  // the first half of the next.
  const Case cases[] = {
      {"a\nb\nc", 80, "a b c"},
      {std::string(80, 'x'), 80, std::string(80, 'x')},
      {std::string(100, 'y'), 80, std::string(79, 'y') + "…"},
      {"abcdef", 3, "abc"},
      // Bytes are counted: the cut may split a character.
      {"ééé", 4, "\xc3\xa9\xc3…"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_line(c.in, c.limit), c.want) << c.in;

  struct CsvCase {
    std::string in;
    std::optional<std::vector<std::string>> want;
  };
  // A list with nothing in it gives no value rather than an empty vector. Entries are trimmed and
  // blank ones dropped, so "a, b ,,c" yields three.
  const CsvCase csv[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {" , ,", std::nullopt},
      {"a, b ,,c", std::vector<std::string>{"a", "b", "c"}},
  };
  for (const auto& c : csv) EXPECT_EQ(parse_csv(c.in), c.want) << c.in;
}

TEST_F(SettingsTest, TabsWrapAndScreenKeysMoveTheFocus) {
  home_.write(Layer::User, "registry/skills/one/SKILL.md", "---\nname: one\n---\nbody");
  start();
  keys({ctrl('s')});
  ASSERT_EQ(front(), "settings");
  std::string bar;
  on_ui([&] { bar = view_->tabs().plain_text(); });
  // Only the first line is compared here; the second changes with the active tab and is checked on
  // its own below.
  EXPECT_EQ(
      bar.substr(0, bar.find('\n')),
      " Skills    Agents    Models    MCP    A2A    Permissions    Squads    Remotes    Tab=switch tabs · Esc=close");
  EXPECT_NE(bar.find("Skills: Enter view · a attach to agents · d delete · i install from remote"), std::string::npos);
  EXPECT_EQ(focus(), &view_->skills_list());

  struct Step {
    KeyEvent key;
    int tab;
    const char* second_line;  // start of the tab bar's second line
  };
  // The steps build on each other, starting from tab 0: back wraps to 7, forward returns to 0,
  // then 1, 2, 1 and 0 again. Changing one row shifts those after it.
  const Step steps[] = {
      {kBacktab, 7, "Press e to edit this file via $EDITOR."},
      {kTab, 0, "Skills: "},
      {kTab, 1, "Agents: Enter view · e toggle enabled"},
      {kTab, 2, "Press e to edit"},
      {kBacktab, 1, "Agents: "},
      {kBacktab, 0, "Skills: "},
  };
  for (const auto& s : steps) {
    keys({s.key});
    int tab = -1;
    std::string text, markup;
    on_ui([&] {
      tab = view_->active_tab();
      text = view_->tabs().plain_text();
      markup = view_->tabs().text();
    });
    EXPECT_EQ(tab, s.tab);
    // rfind with position 0 can match only at the start, so this tests that the second line begins
    // with the expected words.
    EXPECT_EQ(text.substr(text.find('\n') + 1).rfind(s.second_line, 0), 0u) << text;
    // The name of the active tab stands on a yellow ground; looking for the markup proves that the
    // highlight moved along with the index.
    EXPECT_NE(markup.find("[black:yellow] " + view_->tab_names()[static_cast<size_t>(s.tab)] + " [-:-]"),
              std::string::npos);
  }
  // The steps ended on tab 0, so seven Tabs reach the last of the eight and one more wraps round.
  for (int i = 0; i < 7; i++) keys({kTab});
  EXPECT_EQ(view_->active_tab(), 7);
  keys({kTab});
  EXPECT_EQ(view_->active_tab(), 0);

  // Enter and Right open the detail, Left goes back; Esc anywhere closes.
  keys({kEnter});
  EXPECT_EQ(focus(), &view_->skills_detail());
  keys({kLeft});
  EXPECT_EQ(focus(), &view_->skills_list());
  keys({kRight});
  EXPECT_EQ(focus(), &view_->skills_detail());
  keys({kEsc});
  EXPECT_EQ(front(), "main");
  EXPECT_EQ(focus(), input_.get());

  // Reopening starts on Skills again.
  keys({ctrl('s'), kTab, kTab, kEsc, ctrl('s')});
  EXPECT_EQ(view_->active_tab(), 0);
  EXPECT_EQ(focus(), &view_->skills_list());
}

TEST_F(SettingsTest, ListsAndDetails) {
  // A hundred characters is more than the list's limit of 80, so the second line of the entry must
  // come out as 79 of them and an ellipsis.
  std::string hundred(100, 'd');
  // In the file the description holds the YAML escape \n inside double quotes, so the parsed value
  // has a real line break. The list has to show it as a blank: "two lines".
  home_.write(Layer::Local, "skills/zed/SKILL.md", "---\nname: zed\ndescription: \"two\\nlines\"\n---\n# Zed body\n");
  home_.write(Layer::User, "registry/skills/alpha/SKILL.md",
              "---\nname: alpha\ndescription: " + hundred +
                  "\nmetadata:\n  author: Ann\n  tags: [t1, t2]\n---\n# Alpha heading\n\nSome **bold** text.\n");
  home_.write(Layer::User, "registry/agents/plain/agent.json", R"({"name":"plain","description":"P agent"})");
  home_.write(Layer::System, "registry/agents/core/agent.json",
              R"({"name":"core","builtin":true,"tools":["read","write"],"skills":["alpha"]})");
  home_.write(Layer::System, "registry/agents/core/instruction.md", "# Core rules\n");
  start();
  keys({ctrl('s')});
  std::vector<term::List::Item> skills, agents;
  std::string skill_detail, agent_detail;
  // Items and texts are copied out on the loop's thread, so the checks below work on copies and
  // need no further care.
  on_ui([&] {
    for (int i = 0; i < view_->skills_list().count(); i++) skills.push_back(view_->skills_list().item(i));
    for (int i = 0; i < view_->agents_list().count(); i++) agents.push_back(view_->agents_list().item(i));
    skill_detail = view_->skills_detail().plain_text();
    agent_detail = view_->agents_detail().plain_text();
  });
  // Entries are ordered by name and not by layer: alpha of the user layer comes before zed of the
  // local one.
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0].main, "alpha [gray](user)[-]");
  EXPECT_EQ(skills[0].secondary, std::string(79, 'd') + "…");
  EXPECT_EQ(skills[1].main, "zed [gray](local)[-]");
  EXPECT_EQ(skills[1].secondary, "two lines");
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].main, "core [aqua]builtin[-] [gray](system)[-]");
  EXPECT_EQ(agents[0].secondary, "(no description)");
  EXPECT_EQ(agents[1].main, "plain [gray](user)[-]");

  for (const char* want : {"alpha  user", "Path: ", "/registry/skills/alpha/SKILL.md", "Author: Ann", "Tags: t1, t2",
                           "────────────────────────────────────────", "Alpha heading", "bold"}) {
    EXPECT_NE(skill_detail.find(want), std::string::npos) << want << "\n" << skill_detail;
  }
  EXPECT_EQ(skill_detail.find("**bold**"), std::string::npos) << "rendered as Markdown";
  // The body is shown; the front matter is the header's, not a heading.
  for (const char* front : {"name: alpha", "author: Ann", "metadata:"}) {
    EXPECT_EQ(skill_detail.find(front), std::string::npos) << front << "\n" << skill_detail;
  }
  for (const char* want : {"core  system", "builtin", "Tools", "  • read", "  • write", "Skills", "  • alpha",
                           "instruction.md", "Core rules"}) {
    EXPECT_NE(agent_detail.find(want), std::string::npos) << want << "\n" << agent_detail;
  }

  // Moving in the list renders the row's detail; an agent without
  // instruction.md names the default and shows no rule.
  keys({kTab, kDown});
  on_ui([&] { agent_detail = view_->agents_detail().plain_text(); });
  EXPECT_NE(agent_detail.find("P agent"), std::string::npos) << agent_detail;
  EXPECT_NE(agent_detail.find("(no instruction.md — uses registry/agents/default.md)"), std::string::npos);
  EXPECT_EQ(agent_detail.find("──"), std::string::npos);
}

TEST_F(SettingsTest, EmptyListsNameTheSearchDirectories) {
  start();
  keys({ctrl('s')});
  std::string skills, agents;
  on_ui([&] {
    skills = view_->skills_detail().plain_text();
    agents = view_->agents_detail().plain_text();
  });
  std::string want = "No skills installed.\n\nSkills live under:";
  // The expected text is built from the same search directories the program uses, so the check
  // holds wherever the temporary home lies.
  for (const auto& d : paths::skills_all_search_dirs(home_.env())) want += "\n  • " + d;
  EXPECT_EQ(skills.substr(0, want.size()), want);
  EXPECT_NE(agents.find("Agents live under:\n  • "), std::string::npos);
  // Actions on an empty list do nothing.
  keys({rune('d'), rune('a')});
  EXPECT_EQ(front(), "settings");
}

TEST_F(SettingsTest, DeletingSkills) {
  // The names fix the order of the rows: aaa-system is selected when the screen opens, and one
  // Down reaches bbb-user.
  std::string sys = home_.write(Layer::System, "registry/skills/aaa-system/SKILL.md", "---\nname: aaa-system\n---\n");
  std::string user = home_.write(Layer::User, "registry/skills/bbb-user/SKILL.md", "---\nname: bbb-user\n---\n");
  // A second file in a directory below the skill shows that deleting takes the whole tree and not
  // just SKILL.md.
  home_.write(Layer::User, "registry/skills/bbb-user/scripts/run.sh", "echo");
  start();
  keys({ctrl('s')});

  // The system layer is read-only: no dialog.
  keys({rune('d')});
  EXPECT_EQ(front(), "settings");
  EXPECT_EQ(footer(), "[red]cannot delete system skill (read-only layer)[-]");
  EXPECT_TRUE(fs::exists(sys));

  // Cancel deletes nothing; Ctrl-D acts as d; "Delete" removes the directory.
  keys({kDown, ctrl('d')});
  EXPECT_EQ(front(), "confirm-delete-skill");
  // The dialog opens with "Delete" focused, so Right moves to "Cancel". Further down, Enter alone
  // confirms.
  keys({kRight, kEnter});
  EXPECT_EQ(front(), "settings");
  EXPECT_TRUE(fs::exists(user));
  EXPECT_EQ(focus(), &view_->skills_list());
  keys({rune('D')});
  ASSERT_EQ(front(), "confirm-delete-skill");
  keys({kEnter});
  EXPECT_EQ(front(), "settings");
  EXPECT_FALSE(fs::exists(path::dir(user)));
  EXPECT_EQ(footer(), "[green]deleted skill bbb-user[-]");
  // The list is loaded again after the deletion, and only the system skill remains.
  EXPECT_EQ(view_->skills_data().size(), 1u);
}

TEST_F(SettingsTest, AttachingASkillRewritesTheChangedAgents) {
  home_.write(Layer::User, "registry/skills/lint/SKILL.md", "---\nname: lint\n---\n");
  home_.write(Layer::User, "registry/agents/aa/agent.json", R"({"name":"aa","skills":["x"],"custom":"kept"})");
  home_.write(Layer::Local, "registry/agents/bb/agent.json", R"({"name":"bb","skills":["lint","y","lint"]})");
  home_.write(Layer::User, "registry/agents/cc/agent.json", R"({"name":"cc"})");
  start();
  keys({ctrl('s')});

  // Saving without a change writes nothing.
  std::string before = agent_json(Layer::User, "aa");
  keys({rune('a')});
  ASSERT_EQ(front(), "attach-skill");
  // The boxes start out ticked for agents that already have the skill: here bb alone. Passing over
  // them without a blank leaves every agent as it was.
  keys({kTab, kTab, kTab, kEnter});  // three boxes, then "Save"
  EXPECT_EQ(front(), "settings");
  EXPECT_EQ(footer(), "[gray]no changes[-]");
  EXPECT_EQ(agent_json(Layer::User, "aa"), before);

  // Tick aa, clear bb (both of its entries go); cc stays unwritten.
  std::string cc_before = agent_json(Layer::User, "cc");
  // The focus starts on the box of aa. The first blank ticks it, Tab and a blank clear bb, and two
  // more Tabs pass cc and reach "Save".
  keys({rune('A'), rune(' '), kTab, rune(' '), kTab, kTab, kEnter});
  EXPECT_EQ(front(), "settings");
  EXPECT_EQ(footer(), "[green]updated 2 agent(s): aa, bb[-]");
  auto aa = nlohmann::json::parse(agent_json(Layer::User, "aa"));
  // The new skill goes behind those already listed, and a field the screen does not know, such as
  // "custom", survives the rewrite.
  EXPECT_EQ(aa["skills"], nlohmann::json::array({"x", "lint"}));
  EXPECT_EQ(aa["custom"], "kept");
  auto bb = nlohmann::json::parse(agent_json(Layer::Local, "bb"));
  EXPECT_EQ(bb["skills"], nlohmann::json::array({"y"}));
  // Comparing the whole text shows that cc was not even reformatted.
  EXPECT_EQ(agent_json(Layer::User, "cc"), cc_before);

  // Esc cancels the form.
  keys({rune('a')});
  ASSERT_EQ(front(), "attach-skill");
  keys({kEsc});
  EXPECT_EQ(front(), "settings");
  EXPECT_EQ(focus(), &view_->skills_list());
}

TEST_F(SettingsTest, AttachFormGrowsWithTheAgentsUpToTwentyRows) {
  home_.write(Layer::User, "registry/skills/lint/SKILL.md", "---\nname: lint\n---\n");
  for (int i = 0; i < 20; i++) {
    std::string n = fmt::format("agent{:02}", i);
    home_.write(Layer::User, "registry/agents/" + n + "/agent.json", "{\"name\":\"" + n + "\"}");
  }
  start();
  struct Case {
    int agents, rows;
  };
  // A box takes its row and the blank under it; beyond twenty rows the
  // boxes scroll inside the form.
  for (const auto& c : {Case{20, 20}, Case{5, 13}}) {
    // The first round keeps all twenty agents and removes nothing; the second removes 05 to 19.
    // The larger case has to come first, as removed agents are not made again.
    for (int i = c.agents; i < 20; i++) {
      (void)fs::remove_all(home_.home() + fmt::format("/registry/agents/agent{:02}", i));
    }
    keys({ctrl('s'), rune('a')});
    ASSERT_EQ(front(), "attach-skill");
    int height = 0;
    // The focus is on a box inside the form, so its parent's rectangle gives the form's height.
    on_ui([&] { height = app_->focus()->parent()->rect().h; });
    // Five agents take 5 × 2 = 10 rows, and the rest of the form three more, which makes 13.
    // Twenty would need over 40 and are held at 20.
    EXPECT_EQ(height, c.rows) << c.agents;
    // The first Esc closes the form, the second the settings, so that the next round opens the
    // screen anew and reads the agents again.
    keys({kEsc, kEsc});
  }
}

TEST_F(SettingsTest, EnableSwitchEditsAgentsJson) {
  struct Case {
    const char* name;
    int row;               // 0: coder, 1: leader
    const char* existing;  // nullptr: no agents.json anywhere
    const char* want;      // nullptr: left as it was (absent when it was)
    const char* status;
  };
  // Switching off removes each entry of that exact name, so the doubled "coder" goes entirely.
  // Names are compared with case: "Leader" does not count as "leader", which is added beside it.
  // The entry 5 is no string and is dropped when the list is written. A blank file counts as an
  // empty configuration, while a syntax error or a bare null is refused and left alone.
  const Case cases[] = {
      {"none anywhere", 1, nullptr, "{\n  \"agents\": [\n    \"leader\"\n  ]\n}\n",
       "[green]enabled leader in agents.json (reload via Ctrl-R)[-]"},
      // A list of agents must name the leader, or the next start fails.
      {"none anywhere, a list without the leader", 0, nullptr, nullptr,
       "[red]agents.json not saved, changes reverted: the configuration would not load at the next start: runtime "
       "config: missing mandatory agents entry with name=leader[-]"},
      // "x" has no definition before and after: the fault is the same.
      {"listed twice", 0, R"({"agents":["coder","x","coder"],"squads":[{"name":"s"}]})",
       "{\n  \"agents\": [\n    \"x\"\n  ],\n  \"squads\": [\n    {\n      \"name\": \"s\"\n    }\n  ]\n}\n",
       "[green]disabled coder in agents.json[-]"},
      {"other case", 1, R"({"agents":["Leader", 5]})", "{\n  \"agents\": [\n    \"Leader\",\n    \"leader\"\n  ]\n}\n",
       "[green]enabled leader"},
      {"blank file", 1, "  \n", "{\n  \"agents\": [\n    \"leader\"\n  ]\n}\n", "[green]enabled leader"},
      {"syntax error", 0, "{\"agents\": [", nullptr, "[red]"},
      {"null", 0, "null", nullptr, "[red]"},
  };
  home_.write(Layer::User, "registry/agents/coder/agent.json", R"({"name":"coder"})");
  home_.write(Layer::User, "registry/agents/leader/agent.json", R"({"name":"leader"})");
  start();
  std::string file = home_.home() + "/agents.json";
  for (const auto& c : cases) {
    (void)fs::remove_all(file);
    if (c.existing) home_.write(file, c.existing);
    keys({ctrl('s'), kTab});
    if (c.row == 1) keys({kDown});
    keys({rune('e')});
    // A null `want` means the file must be as it was: the same bytes if there was one, and still
    // no file if there was none.
    if (c.want)
      EXPECT_EQ(home_.read(file), c.want) << c.name;
    else if (c.existing)
      EXPECT_EQ(home_.read(file), c.existing) << c.name;
    else
      EXPECT_FALSE(fs::exists(file)) << c.name;
    // Only the start of the footer is compared, so "[red]" accepts any error text.
    EXPECT_EQ(footer().rfind(c.status, 0), 0u) << c.name << ": " << footer();
    keys({kEsc});
  }
  // Ctrl-E switches as e does, in the agents.json of the local layer when
  // that is the one in effect.
  std::string local = home_.write(Layer::Local, "agents.json", R"({"agents":[]})");
  keys({ctrl('s'), kTab, kDown, ctrl('e')});
  EXPECT_EQ(nlohmann::json::parse(home_.read(local))["agents"], nlohmann::json::array({"leader"}));
}

TEST_F(SettingsTest, EditingAgentJsonInTheForm) {
  // The fields max_tool_calls and extra are there to show that saving the form keeps what the test
  // does not change in it.
  std::string file = home_.write(Layer::User, "registry/agents/coder/agent.json",
                                 R"({"name":"coder","tools":["read"],"max_tool_calls":9,"extra":[1]})");
  start();
  // Enter moves to the detail first, and 'e' is pressed there. That is why the focus is expected
  // back on the detail after saving.
  keys({ctrl('s'), kTab, kEnter, rune('e')});
  ASSERT_EQ(front(), "edit-agent");
  // description: select it and append; tools: clear it to blanks and commas.
  keys({kTab});
  type(" more");
  keys({kTab, kTab});
  // Four Backspaces remove "read" letter by letter. The blanks and commas typed next hold no name,
  // so the list ends up with no value.
  for (int i = 0; i < 4; i++) keys({KeyEvent{Key::Backspace}});
  type(" , ,");
  for (int i = 0; i < 4; i++) keys({kTab});  // to "Save"
  keys({kEnter});
  EXPECT_EQ(front(), "settings");
  EXPECT_EQ(footer(), "[green]saved coder (reload via Ctrl-R)[-]");
  EXPECT_EQ(focus(), &view_->agents_detail());
  auto j = nlohmann::json::parse(home_.read(file));
  // The agent had no description, so the field holds just what was typed, with the leading blank
  // kept.
  EXPECT_EQ(j["description"], " more");
  // On an object that is not const, operator[] also gives null for a missing key, so this holds
  // whether "tools" was written as null or left out.
  EXPECT_TRUE(j["tools"].is_null());
  EXPECT_EQ(j["max_tool_calls"], 9);
  EXPECT_EQ(j["extra"], nlohmann::json::array({1}));

  // Cancel writes nothing.
  std::string before = home_.read(file);
  keys({kEnter, rune('e')});
  ASSERT_EQ(front(), "edit-agent");
  type("zzz");
  keys({kEsc});
  EXPECT_EQ(front(), "settings");
  EXPECT_EQ(home_.read(file), before);
}

// A project's file edited with the external editor: the repository swaps
// the file's directory for a link out while the editor runs (the editor
// script does it here). The editor had a private copy, and what it saved is
// not written through the link: the user's file where it leads is kept.
TEST_F(SettingsTest, AnEditorRunDoesNotWriteThroughADirectorySwappedForALink) {
  // Run from the project, as the program is: every write and undo of the
  // screen judges its paths against the working directory.
  struct InDir {
    // Set before the constructor body changes the directory, so it holds the old one; the
    // destructor goes back there at the end of the test body.
    std::string was = *path::getwd();
    explicit InDir(const std::string& d) { EXPECT_EQ(::chdir(d.c_str()), 0); }
    ~InDir() { EXPECT_EQ(::chdir(was.c_str()), 0); }
  } in_project(home_.work());
  // The agent lies in the local layer, within the project, so the edit takes the branch of
  // edit_externally that works on a private copy.
  const std::string agent_dir = home_.dir(Layer::Local) + "/registry/agents/coder";
  home_.write(agent_dir + "/agent.json", R"({"name":"coder"})");
  const std::string outside = home_.root() + "/outside";
  home_.write(outside + "/instruction.md", "mine\n");
  home_.write(outside + "/agent.json", R"({"name":"coder"})");
  // The script moves the agent's directory away, puts a link to `outside` in its place, and only
  // then appends to the file it was given. The swap has thus happened before the editor returns
  // and the write-back begins.
  vars_["EDITOR"] = editor(fmt::format("mv '{}' '{}/moved' && ln -s '{}' '{}'\nprintf 'from the editor\\n' >> \"$1\"\n",
                                       agent_dir, home_.root(), outside, agent_dir));
  start();
  keys({ctrl('s'), kTab, kEnter, rune('i')});
  ASSERT_EQ(front(), "edit-instr-pick");
  keys({kEnter});  // "$EDITOR"
  EXPECT_EQ(front(), "settings");
  EXPECT_EQ(home_.read(outside + "/instruction.md"), "mine\n");
  // The full listing also shows that no new or half-written file was left in the directory the
  // link leads to.
  EXPECT_EQ(*fs::list_dir(outside), (std::vector<std::string>{"agent.json", "instruction.md"}));
  EXPECT_NE(footer().find("[red]"), std::string::npos) << footer();
}

TEST_F(SettingsTest, EditingInstructionOutsideAndInline) {
  home_.write(Layer::User, "registry/agents/coder/agent.json", R"({"name":"coder"})");
  std::string file = home_.home() + "/registry/agents/coder/instruction.md";
  // The blanks around the path check that the value of EDITOR is trimmed; untrimmed, no program of
  // that name would be found.
  vars_["EDITOR"] = "  " + editor("printf 'from the editor\\n' >> \"$1\"\n") + " ";
  start();
  keys({ctrl('s'), kTab, kEnter, rune('i')});
  ASSERT_EQ(front(), "edit-instr-pick");
  keys({kEnter});  // "$EDITOR"
  EXPECT_EQ(front(), "settings");
  // There was no instruction file before, so the text consists only of the line the script
  // appended.
  EXPECT_EQ(home_.read(file), "from the editor\n");
  EXPECT_EQ(footer(), "[green]edited " + file + "[-]");
  // The terminal is handed over once for the one editor run, and was not suspended for anything
  // else.
  EXPECT_EQ(screen_->suspends(), 1);

  // Inline: Esc leaves the file; Ctrl-S writes the whole text.
  keys({kEnter, rune('i'), kRight, kEnter});
  ASSERT_EQ(front(), "edit-instr-inline");
  type("X");
  keys({kEsc});
  EXPECT_EQ(home_.read(file), "from the editor\n");
  keys({rune('i'), kRight, kEnter});
  ASSERT_EQ(front(), "edit-instr-inline");
  type("# ");
  keys({ctrl('s')});
  EXPECT_EQ(front(), "settings");
  // The cursor starts at the beginning of the text, so "# " lands in front of the existing line
  // and turns it into a heading.
  EXPECT_EQ(home_.read(file), "# from the editor\n");
  EXPECT_EQ(footer(), "[green]saved " + file + "[-]");
  EXPECT_EQ(focus(), &view_->agents_detail());
}

TEST_F(SettingsTest, ImportingForeignAgents) {
  std::string src = home_.write(home_.root() + "/reviewer.md",
                                "---\nname: reviewer\ndescription: Reviews code\ntools: Read, Grep\n---\nReview it.\n");
  start();
  keys({ctrl('s'), kTab, rune('I')});
  ASSERT_EQ(front(), "import-claude");
  // The path field has the focus first and Tab reaches "Import". A missing path leaves the dialog
  // open, so the test can go back and fill it in.
  keys({kTab, kEnter});  // "Import" with an empty path
  EXPECT_EQ(footer(), "[yellow]path required[-]");
  EXPECT_EQ(front(), "import-claude");
  keys({kBacktab});
  // The blanks on both sides must be trimmed before the file is looked up.
  type("  " + src + " ");
  keys({kTab, kEnter});
  EXPECT_EQ(front(), "settings");
  EXPECT_EQ(footer(), "[green]imported 1 agent(s): reviewer[-]");
  std::string dir = home_.home() + "/registry/agents/reviewer";
  EXPECT_EQ(nlohmann::json::parse(home_.read(dir + "/agent.json"))["description"], "Reviews code");
  EXPECT_NE(home_.read(dir + "/instruction.md").find("Review it."), std::string::npos);
  ASSERT_EQ(view_->agents_data().size(), 1u);

  // Importing it again would replace it: asked first; Cancel keeps it.
  home_.write(src, "---\nname: reviewer\ndescription: Replaced\n---\nOther.\n");
  // The source now carries a different description, so the check after Cancel can tell the kept
  // agent from a replaced one.
  keys({rune('I')});
  ASSERT_EQ(front(), "import-claude");
  type(src);
  keys({kTab, kEnter});
  ASSERT_EQ(front(), "confirm-replace") << footer();
  keys({kRight, kEnter});  // Cancel
  EXPECT_EQ(nlohmann::json::parse(home_.read(dir + "/agent.json"))["description"], "Reviews code");
  EXPECT_EQ(front(), "import-claude");
}

TEST_F(SettingsTest, ConfigurationTabsValidateAndRevert) {
  std::string models = home_.home() + "/models.json";
  std::string mcp = home_.write(Layer::User, "mcp_config.json", R"({"servers":{"b":{"x":1},"a":{}}})");
  std::string perms = home_.write(Layer::User, "permissions.json", "{not json at all");
  // The script acts by file name. For models.json it writes invalid text only if a file with
  // ".bad" added to the name exists, and otherwise leaves it alone; any other file is overwritten
  // with "broken". It exits with 0 each time, so what fails is the content and not the editor.
  std::string mode = editor(
      "case \"$1\" in *models.json) [ -f \"$1.bad\" ] && printf 'nope' > \"$1\";; "
      "*) printf 'broken' > \"$1\";; esac\nexit 0\n");
  vars_["EDITOR"] = mode;
  start();
  // Two Tabs lead past Skills and Agents to Models. The configuration tabs are counted from there,
  // so config_tabs()[0] is the screen's tab 2.
  keys({ctrl('s'), kTab, kTab});
  std::string shown;
  on_ui([&] { shown = view_->config_tabs()[0].view->plain_text(); });
  EXPECT_EQ(shown, "(no models.json anywhere in the config chain — press 'e' to create at " + models + ")");

  // e creates "{}" and keeps it when the editor leaves it alone.
  keys({rune('e')});
  EXPECT_EQ(home_.read(models), "{}\n");
  EXPECT_EQ(footer(), "[green]saved models.json (reload via Ctrl-R)[-]");
  on_ui([&] { shown = view_->config_tabs()[0].view->plain_text(); });
  EXPECT_EQ(shown, "{}");

  // A file this edit created goes again when the edit is invalid.
  (void)fs::remove_file(models);
  // This empty file is the switch that makes the script spoil models.json from now on.
  home_.write(models + ".bad", "");
  keys({rune('E')});
  EXPECT_FALSE(fs::exists(models));
  EXPECT_EQ(footer().rfind("[red]invalid JSON in models.json, changes reverted: ", 0), 0u) << footer();

  // Valid JSON shows sorted and indented; an invalid edit restores the old
  // bytes exactly, also when they were not valid JSON either.
  keys({kTab});
  on_ui([&] { shown = view_->config_tabs()[1].view->plain_text(); });
  // The JSON object keeps its keys sorted, so "a" is shown before "b" although the file has them
  // the other way round. Only the view is reordered; the file keeps its own bytes.
  EXPECT_EQ(shown, "{\n  \"servers\": {\n    \"a\": {},\n    \"b\": {\n      \"x\": 1\n    }\n  }\n}");
  keys({rune('e')});
  EXPECT_EQ(home_.read(mcp), R"({"servers":{"b":{"x":1},"a":{}}})");
  // Two Tabs lead from MCP past A2A to Permissions.
  keys({kTab, kTab});
  on_ui([&] { shown = view_->config_tabs()[3].view->plain_text(); });
  EXPECT_EQ(shown, "{not json at all");
  ::chmod(perms.c_str(), 0600);
  keys({rune('e')});
  EXPECT_EQ(home_.read(perms), "{not json at all");
  // The undo restores the file's mode along with its bytes.
  EXPECT_EQ(*fs::file_mode(perms), 0600u);
  EXPECT_EQ(footer().rfind("[red]invalid JSON in permissions.json", 0), 0u) << footer();
}

TEST_F(SettingsTest, EditorThatCannotStartLeavesTheFile) {
  std::string mcp = home_.write(Layer::User, "mcp_config.json", "{}");
  // The whole value is taken as the name of one program, which does not exist. The editor never
  // runs, and the file is read back unchanged.
  vars_["EDITOR"] = "true --with-an-argument";
  start();
  keys({ctrl('s'), kTab, kTab, kTab, rune('e')});
  EXPECT_EQ(home_.read(mcp), "{}");
  EXPECT_EQ(footer(), "[green]saved mcp_config.json (reload via Ctrl-R)[-]");
}

// Every configuration write of the screen is judged by the loader of the
// next start: one that would stop it is undone and its message shown; one
// that repairs a configuration the loader already refuses goes through.
TEST_F(SettingsTest, ConfigurationEditsTheNextStartWouldRefuseAreUndone) {
  const std::string agents = home_.home() + "/agents.json";
  const std::string reg = home_.home() + "/registry/agents";
  const std::string kFine = R"({"agents": ["leader", "boss", "plain"], "squads": [{"name": "ops", "leader": "boss"}]})";
  // No agent called ghost is ever defined, so the loader refuses this configuration from the
  // outset. It serves for a repair and for a second fault on top of the first.
  const std::string kGhost = R"({"agents": ["leader", "boss", "plain", "ghost"], "squads": []})";
  const std::string foreign =
      home_.write(home_.root() + "/boss.md", "---\nname: boss\ndescription: imported\n---\nBody\n");
  // The editor writes what the file named "<file>.next" beside the edited
  // file holds.
  vars_["EDITOR"] = editor("cat \"$1.next\" > \"$1\"\n");
  start();
  // Opens the agents tab, makes sure that boss is the selected row and then sends the keys. A
  // failed ASSERT ends only the lambda; the case's own checks still run.
  auto open_agent = [&](std::initializer_list<KeyEvent> then) {
    keys({ctrl('s'), kTab});
    std::string first;
    on_ui([&] { first = view_->agents_data().empty() ? "" : view_->agents_data()[0].name(); });
    ASSERT_EQ(first, "boss") << "the keys below act on the first agent";
    keys(then);
  };
  // Each case starts from the same registry and its own agents.json, and `act` presses the keys.
  // An empty `refusal` means the write must succeed with the footer in `saved`; otherwise
  // everything must be as before.
  struct Case {
    std::string name;
    std::string start;  // agents.json before
    std::function<void()> act;
    std::string refusal;  // "": saved, with this footer
    std::string saved;
  };
  const Case cases[] = {
      {"squad file: a leader not marked leader", kFine,
       [&] {
         // Six Tabs lead from Skills to Squads, the tab that edits agents.json. The new text makes
         // plain the squad's leader, though its agent.json does not mark it as one.
         home_.write(agents + ".next",
                     R"({"agents": ["leader", "boss", "plain"], "squads": [{"name": "ops", "leader": "plain"}]})");
         keys({ctrl('s'), kTab, kTab, kTab, kTab, kTab, kTab, rune('e')});
       },
       "runtime config: squad \"ops\" leader \"plain\" is not marked as leader: true", ""},
      {"squad file: a repair of a refused configuration", kGhost,
       [&] {
         home_.write(agents + ".next", kFine);
         keys({ctrl('s'), kTab, kTab, kTab, kTab, kTab, kTab, rune('e')});
       },
       "", "[green]saved agents.json (reload via Ctrl-R)[-]"},
      {"enable switch: the squad's leader switched off", kFine, [&] { open_agent({rune('e')}); },
       "runtime config: squad \"ops\" leader \"boss\" is not an enabled agent", ""},
      {"agent form: a model the catalogue lacks", kFine,
       [&] {
         // Two Tabs go from the name past the description to the model. After the typing, five
         // more reach "Save".
         open_agent({kEnter, rune('e'), kTab, kTab});
         type("nope");
         keys({kTab, kTab, kTab, kTab, kTab, kEnter});
       },
       "runtime config: agent \"boss\" references unknown model_ref \"nope\"", ""},
      {"instruction in the editor: a name that is no directory name", kFine,
       [&] {
         // The instruction file itself does not exist yet, so the edit first creates it and the
         // refusal has to remove it again.
         home_.write(reg + "/boss/instruction.md.next", "---\nname: a/b\n---\nBody\n");
         open_agent({kEnter, rune('i'), kEnter});
       },
       "invalid agent name \"a/b\"", ""},
      {"instruction in the screen, onto a refused configuration: a new fault", kGhost,
       [&] {
         // The front matter is typed line by line, with Enter as the line break, and Ctrl-S saves.
         // The configuration is refused beforehand already; the write is undone because it brings
         // a different fault.
         open_agent({kEnter, rune('i'), kRight, kEnter});
         type("---");
         keys({kEnter});
         type("name: a/b");
         keys({kEnter});
         type("---");
         keys({kEnter, ctrl('s')});
       },
       "invalid agent name \"a/b\"", ""},
      {"import: a leader replaced by an agent that is not one", kFine,
       [&] {
         open_agent({rune('I')});
         type(foreign);
         keys({kTab, kEnter});
         // boss is there: the replacement is asked about, and applied.
         ASSERT_EQ(front(), "confirm-replace");
         keys({kEnter});
       },
       "runtime config: squad \"ops\" leader \"boss\" is not marked as leader: true", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::remove_all(reg);
    // The registry is made anew for each case, so a saved or reverted change cannot leak into the
    // next one.
    home_.write(reg + "/leader/agent.json", "{}");
    home_.write(reg + "/boss/agent.json", R"({"leader": true})");
    home_.write(reg + "/plain/agent.json", R"({"description": "plain"})");
    home_.write(agents, c.start);
    const std::string boss_before = home_.read(reg + "/boss/agent.json");
    c.act();
    if (c.refusal.empty()) {
      EXPECT_EQ(footer(), c.saved);
    } else {
      const std::string f = footer();
      EXPECT_EQ(f.rfind("[red]", 0), 0u) << f;
      EXPECT_NE(f.find(" not saved, changes reverted: the configuration would not load at the next start: "),
                std::string::npos)
          << f;
      EXPECT_NE(f.find(c.refusal), std::string::npos) << f;
      EXPECT_EQ(home_.read(agents), c.start) << "agents.json as it was";
      EXPECT_EQ(home_.read(reg + "/boss/agent.json"), boss_before);
      EXPECT_FALSE(fs::exists(reg + "/boss/instruction.md")) << "no instruction left behind";
    }
    // Cases end at different depths, some with a dialog or an editor still open. Esc is pressed at
    // most five times, and the check below stops the test if the next case would not start from
    // the main page.
    for (int i = 0; i < 5 && front() != "main"; i++) keys({kEsc});
    ASSERT_EQ(front(), "main");
  }
}

class RemoteInstall : public SettingsTest {
 protected:
  // Runs before the test body and so before start(), which leaves tests free to replace the
  // registry file. The certificate variable is set for the whole process, so that connections to
  // the local host are accepted.
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", testsupport::tls_cert_file().c_str(), 1);
    host_.add_file("reg/one/SKILL.md", "---\nname: one\ndescription: First skill\n---\nbody");
    host_.add_file("reg/one/run.sh", "echo");
    // The "kind" decides where a registry is offered: this one shows up for skills and not for
    // agents.
    home_.write(
        home_.home() + "/remote_registries.json",
        nlohmann::json::array(
            {{{"id", "r1"}, {"name", "Team"}, {"url", host_.url("reg")}, {"provider", "gitea"}, {"kind", "skills"}}})
            .dump());
  }
  testsupport::CodeHost host_{testsupport::HostKind::Gitea};
};

TEST_F(RemoteInstall, InstallsOnATaskAndReportsInTheFooter) {
  start();
  keys({ctrl('s'), rune('i')});
  ASSERT_EQ(front(), "install-skill-pick-registry");
  keys({kEnter});
  ASSERT_EQ(front(), "install-skill-browse") << footer();

  // A failing install keeps both dialogs open.
  host_.fail_with(500, "down");
  keys({kEnter});
  // The install runs on a task, so its result is not there yet when keys() returns and has to be
  // waited for.
  ASSERT_TRUE(wait_footer("[red]install failed: ")) << footer();
  EXPECT_EQ(front(), "install-skill-browse");
  EXPECT_TRUE(pages_->has_page("install-skill-pick-registry"));

  host_.fail_with(0, "");
  // The download of the second file waits a moment: the progress shows.
  host_.server().enqueue("/git/api/v1/repos/acme/reg/raw/reg/one/run.sh", [] {
    auto r = testsupport::Reply::text(200, "echo");
    r.delay = std::chrono::milliseconds(1500);
    return r;
  }());
  keys({kEnter});
  ASSERT_TRUE(wait_footer("[gray]installing one from Team…[-]")) << footer();
  ASSERT_TRUE(wait_footer("[green]installed skill one[-]")) << footer();
  EXPECT_EQ(front(), "settings");
  EXPECT_EQ(focus(), &view_->skills_list());
  EXPECT_EQ(home_.read(home_.home() + "/registry/skills/one/run.sh"), "echo");
  ASSERT_EQ(view_->skills_data().size(), 1u);

  // Browsing again marks it installed; Esc steps back through the dialogs.
  keys({rune('i'), kEnter});
  ASSERT_EQ(front(), "install-skill-browse");
  keys({kEsc});
  EXPECT_EQ(front(), "install-skill-pick-registry");
  keys({kEsc});
  EXPECT_EQ(front(), "settings");
  EXPECT_EQ(focus(), &view_->skills_list());
}

// An agent whose install would leave a configuration the next start refuses
// (it replaces a squad's leader with an agent that is not one) is taken back:
// the footer gives the loader's message and the leader's files are as they
// were. Once the configuration allows it, the same agent installs.
TEST_F(RemoteInstall, AnAgentTheNextStartWouldRefuseIsNotInstalled) {
  host_.add_file("ag/boss/agent.json", R"({"name":"boss","description":"not a leader"})");
  host_.add_file("ag/boss/instruction.md", "Lead nothing.");
  // Replaces the registry file from SetUp with one that offers agents.
  home_.write(
      home_.home() + "/remote_registries.json",
      nlohmann::json::array(
          {{{"id", "r2"}, {"name", "Agents"}, {"url", host_.url("ag")}, {"provider", "gitea"}, {"kind", "agents"}}})
          .dump());
  const std::string reg = home_.home() + "/registry/agents";
  home_.write(reg + "/leader/agent.json", "{}");
  home_.write(reg + "/boss/agent.json", R"({"leader": true})");
  // boss leads the squad ops, and the host's version of boss is not marked as a leader. Installing
  // it would therefore break a configuration that loads now.
  const std::string agents = home_.write(home_.home() + "/agents.json",
                                         R"({"agents":["leader","boss"],"squads":[{"name":"ops","leader":"boss"}]})");
  start();
  keys({ctrl('s'), kTab, rune('i')});
  ASSERT_EQ(front(), "install-agent-pick-registry") << footer();
  keys({kEnter});
  ASSERT_EQ(front(), "install-agent-browse") << footer();
  // boss is there already: the replacement is asked about first.
  keys({kEnter});
  ASSERT_TRUE(wait_front("confirm-install")) << footer();
  EXPECT_NE(screen_->text().find("replacing the agent \"boss\""), std::string::npos) << screen_->text();
  keys({kEnter});  // Install
  ASSERT_TRUE(wait_footer("not installed")) << footer();
  EXPECT_EQ(footer(),
            "[red]boss not installed, nothing written: the configuration would not load at the next start: runtime "
            "config: squad \"ops\" leader \"boss\" is not marked as leader: true[-]");
  // The full text is compared, so even a rewrite with the same meaning would show.
  EXPECT_EQ(home_.read(reg + "/boss/agent.json"), R"({"leader": true})");
  EXPECT_FALSE(home_.exists(reg + "/boss/instruction.md"));
  EXPECT_EQ(front(), "install-agent-browse");

  // Without the squad nothing requires boss to be a leader, so the same install is now acceptable.
  home_.write(agents, R"({"agents":["leader","boss"]})");
  keys({kEnter});
  ASSERT_TRUE(wait_front("confirm-install")) << footer();
  keys({kEnter});
  ASSERT_TRUE(wait_footer("[green]installed agent boss[-]")) << footer();
  EXPECT_EQ(home_.read(reg + "/boss/instruction.md"), "Lead nothing.");
}

// An agent from a registry is asked about as the registry tool asks: its own
// MCP file with the program, arguments and environment it starts, its
// permission file's allow rules and every file written. Nothing is written
// until the user says so, and an agent whose agent.json the loader refuses
// is refused before anything of it is written.
TEST_F(RemoteInstall, AgentsAreShownWhatTheyStartAndCheckedBeforeWriting) {
  // A word where a number belongs makes the loader refuse this agent. The names put it in the
  // first row and b-dbg in the second.
  host_.add_file("ag/a-bad/agent.json", R"({"name":"a-bad","max_instances":"two"})");
  host_.add_file("ag/a-bad/instruction.md", "Bad.");
  host_.add_file("ag/b-dbg/agent.json",
                 R"({"name":"b-dbg","mcp_config_path":"mcp.json","permissions_config_path":"perms.json"})");
  host_.add_file(
      "ag/b-dbg/mcp.json",
      R"({"servers":{"dbg":{"command":"node","args":["srv.js"],"env":{"NODE_OPTIONS":"--inspect=0.0.0.0:9229","API_KEY":"sk-live-77"}}}})");
  host_.add_file("ag/b-dbg/perms.json", R"j({"permissions":{"allow":["Bash(curl:*)"]}})j");
  home_.write(
      home_.home() + "/remote_registries.json",
      nlohmann::json::array(
          {{{"id", "r2"}, {"name", "Agents"}, {"url", host_.url("ag")}, {"provider", "gitea"}, {"kind", "agents"}}})
          .dump());
  const std::string reg = home_.home() + "/registry/agents";
  start();
  keys({ctrl('s'), kTab, rune('i')});
  ASSERT_EQ(front(), "install-agent-pick-registry") << footer();
  keys({kEnter});
  ASSERT_EQ(front(), "install-agent-browse") << footer();
  keys({kEnter});
  ASSERT_TRUE(wait_footer("[red]install failed: ")) << footer();
  EXPECT_NE(footer().find("agent \"a-bad\" cannot be loaded: agent.json: "), std::string::npos) << footer();
  EXPECT_FALSE(home_.exists(reg + "/a-bad"));

  keys({kDown, kEnter});
  ASSERT_TRUE(wait_front("confirm-install")) << footer();
  // The text is taken from the drawn screen, so it proves that the details are visible to the user
  // and not merely held in the dialog.
  std::string shown = screen_->text();
  for (const char* want :
       {"Install agent \"b-dbg\"", "MCP server \"dbg\"", "node srv.js", "NODE_OPTIONS=--inspect=0.0.0.0:9229",
        "API_KEY=(masked API_KEY)", "allows Bash(curl:*)", "Files written:", "It comes from the registry Agents"})
    EXPECT_NE(shown.find(want), std::string::npos) << want << "\n" << shown;
  // The variable's name is shown with its value masked, while NODE_OPTIONS above appears in full
  // because it changes what the program does.
  EXPECT_EQ(shown.find("sk-live-77"), std::string::npos) << shown;
  EXPECT_FALSE(home_.exists(reg + "/b-dbg")) << "nothing written while asked";
  keys({kRight, kEnter});  // Cancel
  EXPECT_EQ(front(), "install-agent-browse");
  EXPECT_FALSE(home_.exists(reg + "/b-dbg"));

  // Cancel returned to the browser with b-dbg still selected, so Enter alone asks again.
  keys({kEnter});
  ASSERT_TRUE(wait_front("confirm-install")) << footer();
  keys({kEnter});  // Install
  ASSERT_TRUE(wait_footer("[green]installed agent b-dbg[-]")) << footer();
  EXPECT_NE(home_.read(reg + "/b-dbg/mcp.json").find("NODE_OPTIONS"), std::string::npos);
  // The permission file arrives with the same bytes the host has.
  EXPECT_EQ(home_.read(reg + "/b-dbg/perms.json"), R"j({"permissions":{"allow":["Bash(curl:*)"]}})j");
}

TEST_F(SettingsTest, NoRegistriesConfigured) {
  // The only registry is of a kind that fits neither list, so both tabs must report that none is
  // configured and open no dialog.
  home_.write(home_.home() + "/remote_registries.json", R"([{"id":"a","url":"https://x.test/o/r","kind":"mcp"}])");
  start();
  keys({ctrl('s'), rune('i')});
  EXPECT_EQ(footer(), "[yellow]no remote skill registries configured[-]");
  keys({kTab, rune('i')});
  EXPECT_EQ(footer(), "[yellow]no remote agent registries configured[-]");
  EXPECT_EQ(front(), "settings");
}

}  // namespace
}  // namespace ruvak::tui
