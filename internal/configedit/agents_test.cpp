/*
 * These tests drive the configuration editor against a temporary home directory, writing layer
 * files and then checking both the returned values and the bytes on disk. The agent tests centre
 * on one path: a wanted entry is compared with what the lower layers already give, and only the
 * difference is stored as an overlay, which a later read merges back. Recorded writes go to a
 * shared history that some tests roll back, so tests that enable it also reset it at the end. The
 * remaining tests cover the merged agents.json, front matter stripping, the embedder fingerprint,
 * preferences (also under concurrent processes) and the typed agent record.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "internal/configedit/agent_entry.hpp"
#include "internal/configedit/configedit.hpp"
#include "tests/support/home/home.hpp"

namespace ruvak::configedit {
namespace {

using nlohmann::json;
using testsupport::Layer;
using testsupport::TempHome;

// A system-registry agent "coder" with an instruction, a system default.md,
// and a system agent "helper" without an instruction of its own.
class AgentEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    // Files placed with h.write below do not enter this history; only the editor's own writes and
    // removals do. Rolling back everything therefore leaves the fixture files in place.
    enable_history(h.home() + "/logs/settings_history.json");
    h.write(Layer::System, "registry/agents/coder/agent.json",
            R"({"name":"coder","description":"writes code","tools":["fs","web"],"enabled":true})");
    h.write(Layer::System, "registry/agents/coder/instruction.md", "---\nname: coder\n---\nYou code.\n\n");
    h.write(Layer::System, "registry/agents/helper/agent.json", R"({"name":"helper"})");
    h.write(Layer::System, "registry/agents/default.md", "Default text\n");
    user_dir = h.home() + "/registry/agents/coder";
  }
  // The history setting outlives the fixture object, so it has to be reset here or it would carry
  // over into the next test.
  void TearDown() override { enable_history(""); }

  // Reads the entry as all layers together give it. A value-returning function cannot use ASSERT,
  // so a failed read is reported with EXPECT and yields a null JSON value.
  json merged(const char* name) {
    auto r = read_agent_entry(name, nullptr, h.env());
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : json();
  }
  // The merged entry holds the agent.json fields but not the instruction text, so the instruction
  // is added by hand to form a complete wanted entry.
  json wanted_coder(const char* instruction) {
    json w = merged("coder");
    w["instruction"] = instruction;
    return w;
  }

  TempHome h;
  std::string user_dir;
};

TEST_F(AgentEntries, UnchangedEntryRemovesTheLayersFiles) {
  // Both files differ from the system entry, so a write that merely skipped unchanged values and
  // left old files alone would fail the checks below.
  h.write(user_dir + "/agent.json", R"({"description":"stale"})");
  h.write(user_dir + "/instruction.md", "stale instruction");
  json w = json::parse(R"({"name":"coder","description":"writes code","tools":["fs","web"],"enabled":true})");
  // The system file stores this text between front matter and two line feeds. It still counts as
  // equal, because the comparison uses the stripped body.
  w["instruction"] = "You code.";
  auto t = write_agent_entry("coder", w, h.env());
  ASSERT_TRUE(t.ok()) << t.error().message();
  // The target is reported even though the write ended in removing that file.
  EXPECT_EQ(t->path, user_dir + "/agent.json");
  EXPECT_EQ(t->layer, "user");
  EXPECT_FALSE(h.exists(user_dir));
  EXPECT_EQ(merged("coder")["description"], "writes code");
  // The removals are undoable.
  ASSERT_TRUE(rollback_history(0).ok());
  EXPECT_EQ(h.read(user_dir + "/agent.json"), R"({"description":"stale"})");
  EXPECT_EQ(h.read(user_dir + "/instruction.md"), "stale instruction");
}

// Each case edits a complete wanted entry for "coder" and states the exact bytes expected in the
// user layer. A null expectation means the file must not exist, because nothing differs from the
// system entry.
TEST_F(AgentEntries, OnlyDifferencesAreWritten) {
  struct Case {
    const char* name;
    std::function<json(json)> change;
    const char* want_agent;        // nullptr: no agent.json
    const char* want_instruction;  // nullptr: no instruction.md
  } cases[] = {
      {"description only",
       [](json w) {
         // Only the changed key is stored; name, tools and enabled equal the system values and are
         // left out. The file is indented by two spaces and ends in a line feed.
         w["description"] = "new words";
         return w;
       },
       "{\n  \"description\": \"new words\"\n}\n", nullptr},
      {"lists are carried whole",
       [](json w) {
         // Lists are not compared item by item. The base has fs and web, the wanted entry only fs,
         // and the overlay stores the full new list, which replaces the lower one on reading.
         w["tools"] = json::array({"fs"});
         return w;
       },
       "{\n  \"tools\": [\n    \"fs\"\n  ]\n}\n", nullptr},
      {"blank and null values are left to the lower layers",
       [](json w) {
         // Blank text and null mean "no opinion" rather than "clear this", so an overlay written
         // this way does not hide the lower description or enabled value.
         w["description"] = "  ";
         w["enabled"] = nullptr;
         w["model_ref"] = "";
         return w;
       },
       nullptr, nullptr},
      {"an empty tools list the base lacks is dropped",
       [](json w) {
         w["subagents"] = json::array();
         return w;
       },
       nullptr, nullptr},
      {"instruction equal but for trailing line feeds",
       [](json w) {
         // Trailing line feeds are ignored when comparing with the base "You code.".
         w["instruction"] = "You code.\n\n\n";
         return w;
       },
       nullptr, nullptr},
      {"new instruction stored verbatim",
       [](json w) {
         // The trimming serves the comparison only: once the text differs, it is stored with its
         // line feed intact.
         w["instruction"] = "You test.\n";
         return w;
       },
       nullptr, "You test.\n"},
      {"no instruction given",
       [](json w) {
         w.erase("instruction");
         return w;
       },
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::remove_all(user_dir);
    // The wanted entry is built after the user directory has been removed, so it starts from the
    // system values and not from the overlay of the previous case.
    auto t = write_agent_entry("coder", c.change(wanted_coder("You code.")), h.env());
    ASSERT_TRUE(t.ok()) << t.error().message();
    if (c.want_agent) {
      EXPECT_EQ(h.read(user_dir + "/agent.json"), c.want_agent);
    } else {
      EXPECT_FALSE(h.exists(user_dir + "/agent.json"));
    }
    if (c.want_instruction) {
      EXPECT_EQ(h.read(user_dir + "/instruction.md"), c.want_instruction);
    } else {
      EXPECT_FALSE(h.exists(user_dir + "/instruction.md"));
    }
    // With neither file needed, the agent's directory must go as well.
    if (!c.want_agent && !c.want_instruction) {
      EXPECT_FALSE(h.exists(user_dir));
    }
  }
  // The merged entry reflects a written overlay.
  json w = wanted_coder("You code.");
  w["tools"] = json::array({"fs"});
  // The base has no max_instances, so this tests adding a key along with replacing one.
  w["max_instances"] = 2;
  ASSERT_TRUE(write_agent_entry("coder", w, h.env()).ok());
  EXPECT_EQ(
      merged("coder"),
      json::parse(R"({"name":"coder","description":"writes code","tools":["fs"],"enabled":true,"max_instances":2})"));
}

TEST_F(AgentEntries, DefaultInstructionIsTheBase) {
  std::string dir = h.home() + "/registry/agents/helper";
  // "helper" has no instruction.md in the system layer, so the shared default.md serves as its
  // base, without its line feed.
  EXPECT_EQ(agent_instruction_base_below("helper", "user", h.env()), "Default text");
  EXPECT_EQ(agent_instruction_base_below("coder", "user", h.env()), "You code.");
  EXPECT_EQ(agent_instruction_base_below("coder", "system", h.env()), "");
  ASSERT_TRUE(
      write_agent_entry("helper", json::parse(R"({"name":"helper","instruction":"Default text"})"), h.env()).ok());
  EXPECT_FALSE(h.exists(dir));
  ASSERT_TRUE(write_agent_entry("helper", json::parse(R"({"name":"helper","instruction":"Other"})"), h.env()).ok());
  EXPECT_EQ(h.read(dir + "/instruction.md"), "Other");
  // The name equals the system value, so the changed instruction alone is written and no
  // agent.json appears.
  EXPECT_FALSE(h.exists(dir + "/agent.json"));
  // A user-layer instruction is the base for the local layer.
  EXPECT_EQ(agent_instruction_base_below("helper", "local", h.env()), "Other");
}

TEST_F(AgentEntries, LocalAgentsAndSkillsGoToTheLocalRegistry) {
  // The local layer keeps agents under registry/agents but this skill directly under skills, while
  // the user layer's skill lies under registry/skills.
  h.write(Layer::Local, "registry/agents/mine/agent.json", R"({"name":"mine"})");
  h.write(Layer::Local, "skills/only-here/SKILL.md", "x");
  h.write(Layer::User, "registry/skills/everywhere/SKILL.md", "x");
  EXPECT_EQ(agent_target_layer("coder", {"everywhere"}, h.env()), "user");
  // A single skill found only locally moves the whole target to the local layer, even when the
  // other skills are visible from the user layer.
  EXPECT_EQ(agent_target_layer("coder", {"everywhere", "only-here"}, h.env()), "local");
  EXPECT_TRUE(is_skill_local_only("only-here", h.env()));
  EXPECT_FALSE(is_skill_local_only("everywhere", h.env()));
  EXPECT_TRUE(is_agent_local_only("mine", h.env()));
  EXPECT_FALSE(is_agent_local_only("coder", h.env()));

  // No skills are given here; the local target follows from the agent itself existing only in the
  // local layer.
  auto t = write_agent_entry("mine", json::parse(R"({"name":"mine","description":"d"})"), h.env());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->layer, "local");
  EXPECT_EQ(t->path, h.dir(Layer::Local) + "/registry/agents/mine/agent.json");
  // The local file is the only layer: the whole entry is its overlay.
  EXPECT_EQ(json::parse(h.read(t->path)), json::parse(R"({"name":"mine","description":"d"})"));

  json w = wanted_coder("You code.");
  w["skills"] = json::array({"only-here"});
  auto t2 = write_agent_entry("coder", w, h.env());
  ASSERT_TRUE(t2.ok());
  EXPECT_EQ(t2->layer, "local");
  // Name, description, tools and enabled are already supplied by the system layer, so the local
  // overlay holds just the skills.
  EXPECT_EQ(json::parse(h.read(t2->path)), json::parse(R"({"skills":["only-here"]})"));
  AgentEntryInfo info;
  auto m = read_agent_entry("coder", &info, h.env());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)["skills"], json::array({"only-here"}));
  // The result merges a system and a local file, and info names the local one.
  EXPECT_EQ(info.layer, "local");
  EXPECT_EQ(info.path, t2->path);
}

TEST_F(AgentEntries, Errors) {
  auto empty = write_agent_entry("", json::parse("{}"), h.env());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "agent name is empty");
  // The name becomes a directory name, so dot names and names with either kind of slash are
  // refused, for reading as well as for writing.
  for (const char* bad : {"..", ".", "a/b", "../../etc", "x\\y"}) {
    auto w = write_agent_entry(bad, json::parse(R"({"description":"d"})"), h.env());
    ASSERT_FALSE(w.ok()) << bad;
    // A search backwards from position 0 can only match at the start, so this is a prefix test.
    // The messages below are tested the same way.
    EXPECT_EQ(w.error().message().rfind("invalid agent name ", 0), 0u);
    EXPECT_FALSE(read_agent_entry(bad, nullptr, h.env()).ok()) << bad;
  }

  AgentEntryInfo info;
  auto missing = read_agent_entry("nobody", &info, h.env());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);

  // A broken agent.json of the target layer is reported, never replaced.
  json wanted = wanted_coder("You code.");
  // The wanted entry had to be built before this line: it comes from a merged read, which fails
  // once the user file is broken.
  std::string broken = h.write(user_dir + "/agent.json", "{ nope");
  auto r = read_agent_entry("coder", &info, h.env());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind(broken + " is not valid JSON: ", 0), 0u) << r.error().message();
  // The info is filled in even when the read fails, so a caller can point to the file at fault.
  EXPECT_EQ(info.path, broken);
  auto w = write_agent_entry("coder", wanted, h.env());
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().message().find(broken), std::string::npos);
  EXPECT_EQ(h.read(broken), "{ nope");

  // A broken lower layer fails the overlay.
  std::string sys = h.write(Layer::System, "registry/agents/helper/agent.json", "[1]");
  // The system file is valid JSON but an array. The difference cannot be computed against it, so
  // the write fails although the user layer has no file for this agent.
  auto l = write_agent_entry("helper", json::parse(R"({"description":"x"})"), h.env());
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message().rfind("marshal agent: \"" + sys + "\" is not valid JSON object: ", 0), 0u)
      << l.error().message();
}

TEST_F(AgentEntries, AgentsConfig) {
  SectionInfo info;
  // Having no agents.json in any layer is not an error: the result is an empty object, and info
  // names the user file.
  auto none = read_agents_config(&info, h.env());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, json::object());
  EXPECT_EQ(info.path, h.home() + "/agents.json");
  EXPECT_EQ(info.layer, "user");
  h.write(Layer::System, "agents.json", R"({"agents":["a"]})");
  h.write(Layer::User, "agents.json", R"({"agents":["b"]})");
  auto both = read_agents_config(&info, h.env());
  ASSERT_TRUE(both.ok());
  // Here arrays are joined, lower layer first, unlike an agent's tools, where the upper list
  // replaces the lower.
  EXPECT_EQ(*both, json::parse(R"({"agents":["a","b"]})"));
  std::string bad = h.write(Layer::Local, "agents.json", "{");
  auto r = read_agents_config(&info, h.env());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("agents.json is not valid JSON: \"" + bad + "\"", 0), 0u);
  // The parse error belongs to the local file, so info must name that one and not the valid system
  // or user file.
  EXPECT_EQ(info.path, bad);
  EXPECT_EQ(info.layer, "local");
}

// Front matter is found by its dashes alone and is not parsed as YAML. Leading line feeds are
// skipped only if a block follows, so "\n\nplain" stays whole, as does text whose block is never
// closed. The closing mark is three dashes at a line start, whatever comes next: "---- trailing"
// leaves "- trailing". Line feeds after the mark are dropped, but a carriage return stops that,
// which is why the CRLF case keeps "\r\nBody".
TEST(StripFrontmatter, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"no front matter\n", "no front matter\n"},
      {"\n\n---\nname: x\n---\nBody\n", "Body\n"},
      {"---\nname: x\n", "---\nname: x\n"},
      {"---\na: b\n---- trailing\nBody", "- trailing\nBody"},
      {"---\r\na: b\r\n---\r\nBody", "\r\nBody"},
      {"---\n: [not yaml\n---\n\n\nBody", "Body"},
      {"\n\nplain", "\n\nplain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_frontmatter_body(c.in), c.want) << c.in;
}

// The fingerprint joins reference, kind, base URL, key, model and dimension with bars. References
// are trimmed and matched regardless of case, so " Emb " finds "emb" and "P" finds "p". Without a
// provider reference the model's own fields are used, and an absent field leaves its slot empty: a
// model with only a key and dimension 1.5 gives "emb|||key||1.5".
TEST(EmbedderFingerprint, IdentifiesTheModel) {
  const char* base =
      R"({"embed_model_ref":" Emb ","models":{"emb":{"provider_ref":"P","model":" m1 ","dim":768}},
          "providers":{"p":{"kind":"openai","base_url":"u","api_key":"k"}}})";
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {base, "emb|openai|u|k|m1|768"},
      {R"({"embed_model_ref":"emb","models":{"EMB":{"provider":"anthropic","base_url":"mu","model":"x","dim":768.0}}})",
       "emb|anthropic|mu||x|768"},
      {R"({"embed_model_ref":"emb","models":{"emb":{"dim":1.5,"api_key":" key "}}})", "emb|||key||1.5"},
      {R"({"embed_model_ref":"Emb","models":{}})", "ref:emb|<missing>"},
      {R"({"embed_model_ref":"emb","models":{"emb":"not an object"}})", "ref:emb|<missing>"},
      {R"({"models":{"emb":{}}})", ""},
      {R"({"embed_model_ref":"  "})", ""},
      {"[1]", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(embedder_fingerprint(json::parse(c.doc)), c.want) << c.doc;

  json doc = json::parse(R"({"k":1,"K":{"v":2},"x":{"v":3}})");
  ASSERT_NE(ci_lookup(doc, "k"), nullptr);
  // "k" matches exactly but holds a number, so the lookup passes over it and returns the object
  // under "K".
  EXPECT_EQ((*ci_lookup(doc, "k"))["v"], 2);
  EXPECT_EQ((*ci_lookup(doc, "X"))["v"], 3);
  EXPECT_EQ(ci_lookup(doc, "none"), nullptr);
  EXPECT_EQ(ci_lookup(json::parse("[]"), "k"), nullptr);

  struct S {
    const char* v;
    const char* want;
  } strs[] = {{"null", ""}, {"\"s\"", "s"},   {"768", "768"},   {"768.0", "768"},
              {"-3", "-3"}, {"0.25", "0.25"}, {"true", "true"}, {"[1,\"a\"]", "[1 a]"}};
  // Whole floating-point numbers lose their fraction, so 768 and 768.0 give the same text and
  // hence the same fingerprint.
  for (const auto& s : strs) EXPECT_EQ(as_string(json::parse(s.v)), s.want) << s.v;
}

TEST(Preferences, PersistAndDelete) {
  TempHome h;
  enable_history(h.home() + "/logs/settings_history.json");
  EXPECT_EQ(read_preferences(h.env()), json::object());
  ASSERT_TRUE(set_preference("theme", json("dark"), h.env()).ok());
  ASSERT_TRUE(set_preference("width", json(80), h.env()).ok());
  std::string p = preferences_path(h.env());
  EXPECT_EQ(p, h.home() + "/preferences.json");
  // Keys come out sorted, and unlike an agent.json overlay the file has no final line feed.
  EXPECT_EQ(h.read(p), "{\n  \"theme\": \"dark\",\n  \"width\": 80\n}");
  EXPECT_EQ(read_preferences(h.env()), json::parse(R"({"theme":"dark","width":80})"));
  ASSERT_TRUE(set_preference("theme", std::nullopt, h.env()).ok());
  // A JSON null deletes the key just as an absent value does; the emptied file stays as an empty
  // object.
  ASSERT_TRUE(set_preference("width", json(nullptr), h.env()).ok());
  EXPECT_EQ(h.read(p), "{}");
  ASSERT_FALSE(history().empty());
  EXPECT_EQ(history()[0].label, "preferences");

  // An unreadable preferences file reads as empty and is replaced; its
  // content stays in the history.
  h.write(p, "not json");
  EXPECT_EQ(read_preferences(h.env()), json::object());
  ASSERT_TRUE(set_preference("k", json(true), h.env()).ok());
  EXPECT_EQ(h.read(p), "{\n  \"k\": true\n}");
  // The argument counts the newest batches to undo, so only the write of "k" is reversed.
  ASSERT_TRUE(rollback_history(1).ok());
  EXPECT_EQ(h.read(p), "not json");
  enable_history("");
}

// Processes setting different keys at the same moment keep every key: each
// reads the file again under the lock shared by all processes.
TEST(Preferences, ConcurrentProcessesKeepEveryKey) {
  TempHome h;
  constexpr int kProcs = 12;
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit so that it runs neither the test framework's remaining code
    // nor the destructor of the TempHome it shares with its parent. Its exit status carries the
    // result.
    if (pid == 0) ::_exit(set_preference("k" + std::to_string(i), json(i), h.env()).ok() ? 0 : 1);
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status has meaning only after a normal exit, so that is tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  json prefs = read_preferences(h.env());
  // A process that wrote back an outdated copy would erase another's key, leaving fewer than 12.
  EXPECT_EQ(prefs.size(), static_cast<size_t>(kProcs)) << prefs.dump();
  // The fallback -1 equals none of the expected values 0 to 11, so a missing key fails.
  for (int i = 0; i < kProcs; ++i) EXPECT_EQ(prefs.value("k" + std::to_string(i), -1), i);
}

TEST(AgentEntryRecord, DecodeAndEncode) {
  // Keys match regardless of case, a null list counts as not set, and the unknown key is ignored
  // rather than refused.
  auto e = decode_agent_entry(json::parse(R"({"Name":"c","model_ref":"m","TOOLS":["fs"],"enabled":false,"skills":null,
                                    "max_instances":3,"resumable_sessions":false,"unknown":{"x":1}})"));
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->name, "c");
  EXPECT_EQ(e->model_ref, "m");
  EXPECT_EQ(e->tools, std::optional<std::vector<std::string>>(std::vector<std::string>{"fs"}));
  EXPECT_FALSE(e->skills.has_value());
  EXPECT_EQ(e->enabled, std::optional<bool>(false));
  EXPECT_FALSE(e->leader.has_value());
  EXPECT_EQ(e->max_instances, 3);
  EXPECT_EQ(e->resumable_sessions, std::optional<bool>(false));

  // Values of the wrong type are errors and are not converted, including a fractional count and a
  // number inside a list of names.
  for (const char* bad :
       {R"({"enabled":"yes"})", R"({"tools":{"a":1}})", R"({"max_instances":1.5})", R"({"tools":[1]})", "[]"}) {
    EXPECT_FALSE(decode_agent_entry(json::parse(bad)).ok()) << bad;
  }

  auto out = encode_agent_entry(*e);
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  // This order is not alphabetical, so the encoder must return a JSON type that keeps insertion
  // order.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "model_ref", "description", "instruction", "enabled", "leader",
                                            "builtin", "allow_file_attachments", "tools", "skills", "softskills_dir",
                                            "mcp_config_path", "mcp_servers", "permissions_config_path",
                                            "max_instances", "resumable_sessions"}));
  // Unset optional fields are written as null, while unset text is written as an empty string, so
  // "not set" survives the round trip.
  EXPECT_TRUE(out["leader"].is_null());
  EXPECT_TRUE(out["skills"].is_null());
  EXPECT_EQ(out["description"], "");
  // Round trip through the record.
  auto again = decode_agent_entry(json::parse(out.dump()));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(encode_agent_entry(*again), out);
  // Blank names and items that are not strings are skipped.
  EXPECT_EQ(agent_skills(json::parse(R"({"skills":["a","",3,"b"]})")), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace ruvak::configedit
