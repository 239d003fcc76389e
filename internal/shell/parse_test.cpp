/*
 * Pins how a command line is split into simple commands, words, redirections, pipelines and loops,
 * and which programs those commands would start. A line from a table goes through parse, and in
 * the later checks its Script goes on through invocations; the result is compared with the row's
 * expectation. The helpers commands and programs flatten results into short strings, so a
 * comparison covers the order and the number of entries as well as their text. Those strings use
 * values after quote removal, so where a word begins or ends can be lost in them; checks that
 * depend on it read the Word fields or the argument vector. The tests share no state, as each
 * parse yields a Script of its own.
 */
#include "internal/shell/parse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace ruvak::shell {
namespace {

using Strings = std::vector<std::string>;

// Each simple command as its word values joined by blanks, redirections
// after a "|" ("ls|>x"), assignments before a "=" ("A=1=ls").
Strings commands(std::string_view line) {
  // Only the words, assignments, redirections and the ok flag are looked at here.
  // Script::uncertain is ignored, so a line that the shells read differently can still be compared
  // by the commands it yields.
  Script s = parse(line);
  Strings out;
  for (const auto& c : s.commands) {
    std::string t;
    // The value of an assignment already holds its own "=", so the added one marks where it ends:
    // "A=1 B=$(c) d e=f" becomes "A=1=B=$(c)=d e=f". The e=f stands after the command name, so it
    // is a plain word and gets no mark.
    for (const auto& a : c.assignments) t += a.value + "=";
    // The blank depends on the index and not on whether the text so far is empty, so an empty
    // quoted word stays visible: printf '' x gives "printf", two blanks, then "x".
    for (size_t i = 0; i < c.words.size(); i++) t += (i ? " " : "") + c.words[i].value;
    // Redirections follow the words wherever they were written, in the order of the vector: ">out
    // cat <in x 2>>err" gives "cat x|>out|<in|2>>err". Those of an enclosing compound command come
    // after the command's own, so "{ (a) > X; } 2>Y" gives "a|>X|2>Y".
    for (const auto& r : c.redirects) t += "|" + r.raw;
    out.push_back(t);
  }
  // A syntax error adds a last entry and keeps the commands read before it: "a; b )" gives a, b,
  // ERROR. A command broken off in the middle is not among them: "a 'b" gives ERROR alone, and "a
  // $(b" gives b, from inside the substitution, then ERROR.
  if (!s.ok) out.push_back("ERROR");
  return out;
}

// The expected order is the order in which commands are reached. A substitution comes before the
// command that holds it, and so does one in the body of a here-document on a simple command. After
// a compound command the redirection is read last, so its substitutions follow the commands
// inside: "{ a; } >$(b)" gives a, then b.
TEST(Parse, SimpleCommandsPerConstruct) {
  struct Case {
    std::string name, line;
    Strings want;
  } cases[] = {
      {"words and quotes", "echo 'a b' \"c $d\" e\\ f", {"echo a b c $d e f"}},
      {"empty quoted word", "printf '' x", {"printf  x"}},
      {"comment with a quote", "ls #'\ntouch X\n#'", {"ls", "touch X"}},
      {"hash inside a word", "echo a#b", {"echo a#b"}},
      {"lists", "a; b && c || d & e", {"a", "b", "c", "d", "e"}},
      {"ampersand then redirection", "ls &>/dev/null touch X", {"ls", "touch X|>/dev/null"}},
      {"descriptor duplication", "make 2>&1 | tee log", {"make|2>&1", "tee log"}},
      {"redirections anywhere", ">out cat <in x 2>>err", {"cat x|>out|<in|2>>err"}},
      {"pipeline with bang", "! a | b", {"a", "b"}},
      {"subshell and group", "(a; b) && { c; d; }", {"a", "b", "c", "d"}},
      {"if", "if a; then b; elif c; then d; else e; fi", {"a", "b", "c", "d", "e"}},
      {"while and until", "while a; do b; done; until c; do d; done", {"a", "b", "c", "d"}},
      {"for", "for i in 1 $(a) 3; do b $i; done", {"a", "b $i"}},
      {"case", "case $x in (a|b) c;; *) d ;; esac", {"c", "d"}},
      {"function definition", "ls () ( touch X ); ls", {"touch X", "ls"}},
      {"function with group body", "f() { g; }\nf", {"g", "f"}},
      {"reserved word as argument", "echo if then done", {"echo if then done"}},
      {"command substitution", "echo $(touch X) `rm Y`", {"touch X", "rm Y", "echo $(touch X) `rm Y`"}},
      {"nested substitution", "echo \"$(a \"$(b)\")\"", {"b", "a $(b)", "echo $(a \"$(b)\")"}},
      {"substitution with case", "echo $(case x in x) a;; esac)", {"a", "echo $(case x in x) a;; esac)"}},
      {"arithmetic", "echo $((1 + $(a) ))", {"a", "echo $((1 + $(a) ))"}},
      {"subshell in substitution", "echo $( (a) )", {"a", "echo $( (a) )"}},
      {"parameter expansion", "sort ${x:=--output=X} f ${y:-$(a)}", {"a", "sort ${x:=--output=X} f ${y:-$(a)}"}},
      {"here-document", "cat <<EOF\n$(touch X) 'x\nEOF\nls", {"touch X", "cat|<<EOF", "ls"}},
      {"quoted here-document", "cat <<'EOF'\n$(touch X) \"\nEOF\nls", {"cat|<<'EOF'", "ls"}},
      {"here-document in a pipeline", "cat <<-E | wc\n\tx\n\tE\nls", {"cat|<<-E", "wc", "ls"}},
      {"two here-documents", "cat <<A <<B\na\nA\nb\nB\nls", {"cat|<<A|<<B", "ls"}},
      {"here-document after a loop", "while read l; do a; done <<E\n`b`\nE", {"read l|<<E", "a|<<E", "b"}},
      // Redirections after a compound command reach every command inside it.
      {"group redirected", "{ ls; cat f; } > X", {"ls|>X", "cat f|>X"}},
      {"subshell redirected", "( ls ) 2>>X; pwd", {"ls|2>>X", "pwd"}},
      {"if redirected", "if a; then b; fi >X", {"a|>X", "b|>X"}},
      {"loop redirected", "for i in 1; do a; done >>X", {"a|>>X"}},
      {"case redirected", "case x in x) a;; esac >X", {"a|>X"}},
      {"nested compounds", "{ (a) > X; } 2>Y", {"a|>X|2>Y"}},
      {"function body redirected", "f() { g; } >X; f", {"g|>X", "f"}},
      {"substitution in the target", "{ a; } >$(b)", {"a|>$(b)", "b"}},
      {"continuation", "rm -rf \\\n/ x", {"rm -rf / x"}},
      {"continuation inside a word", "to\\\nuch X", {"touch X"}},
      {"continuation in an operator", "a &\\\n& b", {"a", "b"}},
      {"assignments", "A=1 B=$(c) d e=f", {"c", "A=1=B=$(c)=d e=f"}},
      {"assignment only", "T=touch; $T X", {"T=touch=", "$T X"}},
      {"newlines in lists", "a &&\n\nb |\nc", {"a", "b", "c"}},
      {"syntax error keeps what came before", "a; b )", {"a", "b", "ERROR"}},
      {"unterminated quote", "a 'b", {"ERROR"}},
      {"unterminated substitution", "a $(b", {"b", "ERROR"}},
      // Inside double quotes a single quote in ${...} is an ordinary character.
      {"single quote in a default inside double quotes",
       "echo \"${x-'}\"; touch X; echo \"'}\"",
       {"echo ${x-'}", "touch X", "echo '}"}},
      {"every operator form",
       "a \"${x:+'}\" \"${x+'}\" \"${x='}\" \"${x:='}\" \"${x:-'}\"; touch X",
       {"a ${x:+'} ${x+'} ${x='} ${x:='} ${x:-'}", "touch X"}},
      {"double quote in a pattern inside double quotes", "echo \"${x#'\"'}\" >X", {"echo ${x#'\"'}|>X"}},
      {"single quotes in a pattern inside double quotes", "echo \"${x%'}\" >X\"'}\"", {"echo ${x%'}\" >X\"'}"}},
      {"length and a pattern", "echo \"${#x}\" \"${x##*'/'}\" >X", {"echo ${#x} ${x##*'/'}|>X"}},
      {"brace in nested double quotes", "echo \"${x-\"a}b\"}\" >X", {"echo ${x-\"a}b\"}|>X"}},
      {"single quotes in a default outside double quotes", "echo ${x-'a}b'} >X", {"echo ${x-'a}b'}|>X"}},
      {"single quote in a here-document default", "cat <<E\n${x-'}\nE\ntouch X", {"cat|<<E", "touch X"}},
      // "$((" is always arithmetic: quotes are ordinary, substitutions run.
      {"quotes inside arithmetic", "for i in $(( ls ' + $(touch X) + ' )); do :; done", {"touch X", ":"}},
      {"quoted parenthesis in arithmetic", "echo $(( ')' )) >X", {"echo $(( ')' ))|>X"}},
      {"arithmetic without its closing", "echo $((a) )", {"ERROR"}},
      {"arithmetic of constants", "echo $((6*7)) \"$((1+1))\"", {"echo 42 2"}},
      {"backquote in arithmetic", "echo $(( `a` + 1 ))", {"a", "echo $(( `a` + 1 ))"}},
  };
  // The whole list is compared, so a command too many fails a row just as a missing one does.
  // EXPECT lets the remaining rows run after a failure, and the name and line tell which row it
  // was.
  for (const auto& c : cases) EXPECT_EQ(commands(c.line), c.want) << c.name << ": " << c.line;
}

// dash removes line continuations before it reads anything else, takes an
// escaped backslash before a line feed for a backslash, and reads "$" and
// "`" in a here-document delimiter as they stand.
TEST(Parse, ReadAsDashReadsIt) {
  // The backslash rows turn on counting. In the C++ text four backslashes are two in the shell
  // line: a pair, read as one escaped backslash, so the line feed stays and the next END closes
  // the here-document. Six are three: a pair and one left over, which joins the next line, so the
  // first END belongs to the body and only the second closes it.
  struct Case {
    std::string name, line;
    Strings want;
  } cases[] = {
      {"continuation joins $( and ( into arithmetic",
       "tail -n $(\\\n( pwd '$(mkdir Y)' )) f",
       {"mkdir Y", "tail -n $(( pwd '$(mkdir Y)' )) f"}},
      {"continuations between all three", "a $\\\n(\\\n( 1 + $(b) ))", {"b", "a $(( 1 + $(b) ))"}},
      {"continuation after $( before a blank", "a $(\\\n b)", {"b", "a $( b)"}},
      {"escaped backslash ends a here-document line", "wc -l <<END\nC:\\\\\nEND\nmkdir Y", {"wc -l|<<END", "mkdir Y"}},
      {"odd run of backslashes joins here-document lines",
       "wc -l <<END\nC:\\\\\\\nEND\nEND\nmkdir Y",
       {"wc -l|<<END", "mkdir Y"}},
      {"escaped backslash in arithmetic",
       "head -c $(( 9 - \\\\\n$(mkdir Y) )) f",
       {"mkdir Y", "head -c $(( 9 - \\\\\n$(mkdir Y) )) f"}},
      {"delimiter ends at a bar", "grep -c a <<T${n%%||mkdir Y||:}", {"grep -c a|<<T${n%%", "mkdir Y", ":}"}},
      {"delimiter with a backquote", "cat <<E`x`\nb\nE`x`\nls", {"cat|<<E`x`", "ls"}},
      {"descriptor of one digit only", "a 10>f 2>g", {"a 10|>f|2>g"}},
      {"continuation between descriptor and operator", "a 2\\\n>f", {"a|2>f"}},
      {"backslash at the very end", "a x\\", {"a x\\"}},
  };
  // Descriptors are part of what is compared: "a 10>f 2>g" must give "a 10|>f|2>g", where 10 is an
  // argument and its redirection has no descriptor, while the single digit 2 belongs to the
  // operator.
  for (const auto& c : cases) EXPECT_EQ(commands(c.line), c.want) << c.name << ": " << c.line;
}

// A line is certain only where every shell /bin/sh may be (dash, bash as
// sh) reads it alike; each construct on which they differ marks it.
TEST(Parse, UncertainWhereTheShellsReadDifferently) {
  // Where a construct stands decides the flag, so many rows come as near pairs. A continuation
  // between tokens is read alike ("ls -la\" before an indented src), but one inside a word, an
  // operator or an expansion is not. An escaped backslash before a line feed leaves a line certain
  // inside single quotes or a comment, and makes it uncertain inside double quotes.
  struct Case {
    std::string line;
    bool uncertain;
  } cases[] = {
      // Read alike.
      {"ls -la src", false},
      {"grep -n TODO notes.md | head -5", false},
      {"sed -n 3,5p notes.md", false},
      {"[ -d src ] && ls src", false},
      {"git log -2 --stat", false},
      {"cut -d: -f1 users.txt | sort -n", false},
      {"ls -la \\\n  src", false},
      {"ls -la\\\n  src", false},
      {"a |\\\n  b &&\\\n  c", false},
      {"a \\\n\\\n b", false},
      {"cat <<'EOF'\nC:\\\\\n$(x) `y`\nEOF", false},
      {"cat <<EOF\n$(x) ${y:-z}\nEOF\ncat <<-\"E-1.x\"\n\ta\n\tE-1.x", false},
      {"find . -name '*.c' -exec wc -l {} \\;", false},
      {"git log @{u} HEAD@{1}", false},
      {"echo $((1 + 2)) $(( (1) ))", false},
      {"a 2>&1 >/dev/null", false},
      {"x=1 a \"${x:-d}\" '$y'", false},
      {"echo \"$'x'\" '$\"y\"'", false},
      {"f() { a; }; f", false},
      {"time -p a", false},
      // A line continuation inside a token.
      {"a $\\\n(b)", true},
      {"a $(\\\n(1))", true},
      {"a x\\\ny", true},
      {"a \"x\\\ny\"", true},
      {"a &\\\n& b", true},
      {"a 2\\\n>f", true},
      {"a ${x\\\n}", true},
      {"a $((1 +\\\n2))", true},
      // An escaped backslash before a line feed.
      {"wc -l <<END\nC:\\\\\nEND\nmkdir Y", true},
      {"head -c $(( 9 - \\\\\n1 )) f", true},
      {"a x\\\\\nb", true},
      // A here-document: a delimiter that is not a plain word, a
      // continuation or an expansion spanning lines in its body, one inside
      // a command substitution.
      {"grep -c a <<T${n%%||mkdir Y||:}", true},
      {"cat <<$x\nb\n$x", true},
      {"cat <<E`x`\nb\nE`x`", true},
      {"cat <<'E'\"F\"\nb\nEF", true},
      {"cat <<E\na\\\nE\nE", true},
      {"cat <<E\n$(a\nE\n)\nE", true},
      {"a $(cat <<E\nx\nE\n)", true},
      // What bash reads as syntax of its own.
      {"a &>/dev/null b", true},
      {"a $'x y'", true},
      {"a $\"x\"", true},
      {"a $[1+2]", true},
      {"a x{1,2}", true},
      {"a {1..3}", true},
      {"a 10>f", true},
      {"a {fd}>f", true},
      {"x+=1 a", true},
      {"x[1]=2 a", true},
      {"[[ -f x ]]", true},
      {"function f { a; }", true},
      {"coproc a", true},
      {"select x in a; do b; done", true},
      {"((x = 1))", true},
      {"a | ! b", true},
      {"a ${x:-<(b)}", true},
      {"time -o f a", false},
      {"a 'x\\\\\ny' # z\\\\\nb", false},
      {"a \"x\\\\\ny\"", true},
      {"a ${x:-\\\\\n}", true},
      {"a-b() { c; }", true},
      {"a $(( ')' ))", true},
      {"a `b \\`c\\``", true},
      {std::string("a \0 b", 5), true},
  };
  for (const auto& c : cases) {
    Script s = parse(c.line);
    EXPECT_EQ(s.uncertain, c.uncertain) << c.line << " (" << s.uncertain_why << ")";
    // The reason and the flag have to agree in both directions: an uncertain line gives a reason,
    // and a certain one leaves it empty. Setting one field without the other fails here even when
    // the flag itself is right.
    EXPECT_EQ(s.uncertain_why.empty(), !s.uncertain) << c.line;
  }
}

TEST(Invocations, UncertainLineEndsWithAProgramUnknownBeforeRunning) {
  auto invs = invocations(parse("cat notes.md x{1,2}; eval 'ls'"));
  // The four are cat, eval itself, the ls that eval runs, and the closing entry that stands for a
  // program unknown before running. The count is asserted first because the checks below use the
  // last element.
  ASSERT_EQ(invs.size(), 4u);
  std::vector<std::string> argv;
  for (const auto& inv : invs) {
    // The brace expansion stands in the words of cat alone, yet the flag must reach eval and the
    // ls inside it too. One construct read differently can change where later commands begin, so
    // no part of the line keeps a certain reading.
    EXPECT_TRUE(inv.uncertain) << inv.text;
    // A plain ls with no expansion would have a certain argument vector on a certain line. Here
    // certain_argv must refuse it because of the uncertain flag alone, so callers need no check of
    // their own for the script.
    EXPECT_FALSE(certain_argv(inv, &argv)) << inv.text;
  }
  EXPECT_TRUE(invs.back().unresolved);
  // The closing entry carries no words of the line; its text gives the reason in angle brackets,
  // which keeps it apart from a command that was really written.
  EXPECT_EQ(invs.back().text, "<read differently by the shells: a brace expansion>");
  // A script run by the line is read by the same shells.
  auto nested = invocations(parse("sh -c 'cat a &>/dev/null'"));
  // Calling front or back on an empty vector is undefined, so an empty result has to stop the test
  // here.
  ASSERT_FALSE(nested.empty());
  EXPECT_TRUE(nested.back().unresolved);
  // The outer line holds only a quoted string, which the shells read alike. The doubt arises in
  // the script passed to -c and must travel outwards, so that the first entry, sh itself, is
  // marked as well.
  EXPECT_TRUE(nested.front().uncertain);
  // The counterpart: reading a nested script does not by itself make a line uncertain, so neither
  // cat nor eval nor the inner ls may carry the flag.
  for (const auto& inv : invocations(parse("cat a; eval ls"))) EXPECT_FALSE(inv.uncertain) << inv.text;
}

// A definition counts as certain only when it is a command of its own at the top level. A
// redirection on the body changes nothing, but "&", "&&", "||", "|", "!", a group, a subshell, a
// substitution or an enclosing function body each remove the certainty. In "g() { f() { a; }; };
// f" the inner definition is made only if g is called.
TEST(Parse, DefinitionsMadeForCertain) {
  struct Case {
    std::string line;
    bool certain;
  } cases[] = {
      {"f() { a; }; f", true},           {"f() { a; }\nf", true},    {"x; f() { a; } >X; f", true},
      {"f() { a; } & f", false},         {"f() { a; } && f", false}, {"true || f() { a; }; f", false},
      {"f() { a; } | f", false},         {"! f() { a; }; f", false}, {"if x; then f() { a; }; fi; f", false},
      {"{ f() { a; }; }; f", false},     {"(f() { a; }); f", false}, {"echo $(f() { a; }); f", false},
      {"g() { f() { a; }; }; f", false},
  };
  for (const auto& c : cases) {
    Script s = parse(c.line);
    // Without this a line that failed to parse could yield no definition at all and still satisfy
    // the rows that expect false.
    ASSERT_TRUE(s.ok) << c.line << ": " << s.error;
    bool certain = false;
    // One certain definition of f is enough, and other names are passed over: in the row with g,
    // the outer definition must not answer for f.
    for (const auto& d : s.definitions) certain = certain || (d.name == "f" && d.certain);
    EXPECT_EQ(certain, c.certain) << c.line;
  }
}

// The two flags are independent. a"$x" is not literal, yet it stays one field that starts with
// "a", so it can neither split nor become an option. a$x may split because it is unquoted, and
// a"$@" may because "$@" yields several fields even in quotes. a* may be rewritten, but each name
// it matches still begins with "a".
TEST(Parse, WordFlags) {
  struct Case {
    std::string word;
    bool literal, may_split_or_dash;
  } cases[] = {
      {"plain", true, false},
      {"'q'\"d\"", true, false},
      {"$x", false, true},
      {"\"$x\"", false, true},
      {"a\"$x\"", false, false},
      {"a$x", false, true},
      {"\"$@\"", false, true},
      {"a\"$@\"", false, true},
      {"*", false, true},
      {"a*", false, false},
      {"'*'", true, false},
      {"~/x", false, true},
      {"a~", true, false},
      {"$(x)", false, true},
      {"\"a$(x)\"", false, false},
      {"${x:=--o}", false, true},
      {"\\$x", true, false},
      {"'$x'", true, false},
      // Empty quotes add nothing: the expansion after them starts the word.
      {"''\"$o\"", false, true},
      {"\"\"$o", false, true},
      {"'x'\"$o\"", false, false},
      // A lone "[" stands for itself; "[...]" is a pattern.
      {"[", true, false},
      {"]", true, false},
      {"a[", true, false},
      {"[ab]", false, true},
      {"x[ab]", false, false},
      // Arithmetic of constants is known; with a name or a substitution it is not.
      {"$((6*7))", true, false},
      {"\"$((1 + 2))\"", true, false},
      {"$((x+1))", false, true},
      {"$(( $(a) ))", false, true},
      {"$((1/0))", false, true},
  };
  for (const auto& c : cases) {
    // The word is placed after a command name so that it is read as an argument, where reserved
    // words and assignments have no special meaning.
    Script s = parse("cmd " + c.word);
    ASSERT_FALSE(s.commands.empty()) << c.word;
    // The commands of a substitution are recorded before the one that holds it, so for $(x) the
    // first entry is x and cmd is the last. Using at(1) throws if the word was lost, where plain
    // indexing would be undefined.
    const Word& w = s.commands.back().words.at(1);
    EXPECT_EQ(w.literal(), c.literal) << c.word;
    EXPECT_EQ(w.may_split_or_dash, c.may_split_or_dash) << c.word;
  }
}

// Arithmetic of constants follows C: -7/2 is cut towards zero to -3, 0x10 + 010 is 16 + 8 = 24,
// and 2<<3 is 16, which joins its neighbours as x16y. The value -3 starts with a dash, yet
// may_be_option is false, since that question is asked only of words not known before running.
TEST(Parse, WordValuesAndOptions) {
  struct Case {
    std::string word, value;
    bool may_be_option;
  } cases[] = {
      {"$((6*7))", "42", false},
      {"$((-7/2))", "-3", false},
      {"$((0x10 + 010))", "24", false},
      {"x$((2<<3))y", "x16y", false},
      {"-\"$p\"", "-$p", true},
      {"--output=\"$f\"", "--output=$f", true},
      {"x\"$p\"", "x$p", false},
      {"''\"$o\"", "$o", true},
      {"~", "~", true},
      {"-*", "-*", true},
      {"[", "[", false},
  };
  for (const auto& c : cases) {
    Script s = parse("cmd " + c.word);
    ASSERT_TRUE(s.ok) << c.word << ": " << s.error;
    const Word& w = s.commands.back().words.at(1);
    EXPECT_EQ(w.value, c.value) << c.word;
    // Two separate paths lead to true. "~" and ''"$o" get there through may_split_or_dash; -"$p"
    // and --output="$f" get there because the value starts with a literal dash and the rest is
    // unknown.
    EXPECT_EQ(w.may_be_option(), c.may_be_option) << c.word;
  }
}

// Each invocation as its words' values; "?" before an unresolved one, "+"
// after one that gets more arguments at run time, "()" after a function call.
Strings programs(std::string_view line) {
  // Assignments and redirections are left out of these strings: "A=1 nohup env B=2 make" shows as
  // "make", and ">x", which has no words, as one empty string. Quotes are gone too, so the single
  // argument 'rm -rf x' after -c looks like three words.
  Strings out;
  for (const auto& inv : invocations(parse(line))) {
    std::string t = inv.unresolved ? "?" : "";
    for (size_t i = 0; i < inv.words.size(); i++) t += (i ? " " : "") + inv.words[i].value;
    if (inv.more_args) t += "+";
    if (inv.function_call) t += "()";
    out.push_back(t);
  }
  return out;
}

// Carriers: each is judged as itself and the command it runs is read as one,
// whichever way it takes it; an option the reading does not know makes
// every later word a possible start.
TEST(Invocations, CarriersOfCommands) {
  // When the start of the carried command is in doubt, each later word that does not begin with a
  // dash is tried with the words after it. "flock --frob l rm x" gives "l rm x", "rm x" and "x",
  // as --frob might or might not take a value. In the valgrind row the quoted 'sh -c y' is read
  // both as a script and as a program name followed by z.
  struct Case {
    std::string line;
    Strings want;
  } cases[] = {
      {"flock /tmp/l rm -rf x", {"flock /tmp/l rm -rf x", "rm -rf x"}},
      {"flock -w 5 /tmp/l rm -rf x", {"flock -w 5 /tmp/l rm -rf x", "rm -rf x"}},
      {"flock -nx /tmp/l -c 'rm -rf x'", {"flock -nx /tmp/l -c rm -rf x", "rm -rf x"}},
      {"flock --timeout=5 /tmp/l --command 'rm -rf x'", {"flock --timeout=5 /tmp/l --command rm -rf x", "rm -rf x"}},
      {"chroot / rm -rf x", {"chroot / rm -rf x", "rm -rf x"}},
      {"chroot --userspec=1:1 /srv rm x", {"chroot --userspec=1:1 /srv rm x", "rm x"}},
      {"su -c 'rm -rf x' root", {"su -c rm -rf x root", "rm -rf x"}},
      {"su root -c 'rm -rf x'", {"su root -c rm -rf x", "rm -rf x"}},
      {"su - root --command='rm -rf x'", {"su - root --command=rm -rf x", "rm -rf x"}},
      {"su root x.sh", {"su root x.sh", "sh x.sh"}},
      {"runuser -u root -- rm -rf x", {"runuser -u root -- rm -rf x", "rm -rf x"}},
      {"runuser -u root rm -rf x", {"runuser -u root rm -rf x", "rm -rf x", "x"}},
      {"sg wheel 'rm -rf x'", {"sg wheel rm -rf x", "rm -rf x"}},
      {"watch -n 1 rm -rf x", {"watch -n 1 rm -rf x", "rm -rf x"}},
      {"watch -d 'ls; rm -rf x'", {"watch -d ls; rm -rf x", "ls", "rm -rf x"}},
      {"watch -x rm -rf x", {"watch -x rm -rf x", "rm -rf x"}},
      {"nsenter -t 1 -m rm -rf x", {"nsenter -t 1 -m rm -rf x", "rm -rf x"}},
      {"unshare -mr --fork rm -rf x", {"unshare -mr --fork rm -rf x", "rm -rf x"}},
      {"taskset -c 0 rm -rf x", {"taskset -c 0 rm -rf x", "rm -rf x"}},
      {"chrt -f 10 rm -rf x", {"chrt -f 10 rm -rf x", "rm -rf x"}},
      {"script -qc 'rm -rf x' /dev/null", {"script -qc rm -rf x /dev/null", "rm -rf x"}},
      {"strace -f -o log rm -rf x", {"strace -f -o log rm -rf x", "rm -rf x"}},
      {"setpriv --reuid=1 rm -rf x", {"setpriv --reuid=1 rm -rf x", "rm -rf x"}},
      {"timeout 5 flock l nice rm x", {"flock l nice rm x", "rm x"}},
      {"flock $f rm x", {"flock $f rm x", "?$f rm x", "rm x", "x"}},
      {"flock l $cmd", {"flock l $cmd", "?$cmd"}},
      // Options the reading does not know: every later word may start it.
      {"flock --frob l rm x", {"flock --frob l rm x", "l rm x", "rm x", "x"}},
      {"firejail --net=none rm x", {"firejail --net=none rm x", "rm x", "x"}},
      {"valgrind --tool=x 'sh -c y' z", {"valgrind --tool=x sh -c y z", "sh -c y", "y", "sh -c y z", "z"}},
      {"bwrap --bind a b --bind c d --ro-bind e f --dev g rm -rf x",
       {"bwrap --bind a b --bind c d --ro-bind e f --dev g rm -rf x", "a b --bind c d --ro-bind e f --dev g rm -rf x",
        "b --bind c d --ro-bind e f --dev g rm -rf x", "c d --ro-bind e f --dev g rm -rf x",
        "d --ro-bind e f --dev g rm -rf x", "e f --dev g rm -rf x", "f --dev g rm -rf x", "g rm -rf x", "rm -rf x",
        "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(programs(c.line), c.want) << c.line;
  // Carriers nested deep with options the reading does not know stay
  // bounded: past the budget the rest is a program unknown before running.
  std::string deep;
  // Each level has an option the reading does not know, so every later firejail is a possible
  // start whose own later words are possible starts again. Without a budget the number of readings
  // would about double with each level, and there are 40.
  for (int i = 0; i < 40; i++) deep += "firejail --x a ";
  Strings deep_got = programs(deep + "rm -rf x");
  // Only a ceiling is checked, not an exact count, so the budget can be tuned as long as the list
  // stays under it.
  EXPECT_LT(deep_got.size(), 2000u);
  // Cutting the reading short must leave a trace. The last entry has to be unresolved, otherwise a
  // caller would take the shortened list for everything the line runs.
  EXPECT_TRUE(deep_got.back().starts_with("?")) << deep_got.back();
  // Every carrier of the table, in one of its spellings, runs rm -rf x as
  // a program of its own; a carrier added to the table needs its line here.
  const std::map<std::string, std::string> spelled = {
      {"flock", "flock -s l rm -rf x"},
      {"chroot", "chroot /srv rm -rf x"},
      {"su", "su -l -c 'rm -rf x' u"},
      {"runuser", "runuser -l u -c 'rm -rf x'"},
      {"sg", "sg g rm -rf x"},
      {"watch", "watch -t rm -rf x"},
      {"nsenter", "nsenter -a rm -rf x"},
      {"unshare", "unshare -U rm -rf x"},
      {"taskset", "taskset 0x1 rm -rf x"},
      {"chrt", "chrt 5 rm -rf x"},
      {"setarch", "setarch x86_64 -R rm -rf x"},
      {"linux32", "linux32 rm -rf x"},
      {"linux64", "linux64 -R rm -rf x"},
      {"x86_64", "x86_64 rm -rf x"},
      {"i386", "i386 -R rm -rf x"},
      {"faketime", "faketime -f @2000 rm -rf x"},
      {"fakeroot", "fakeroot -u rm -rf x"},
      {"fakeroot-tcp", "fakeroot-tcp rm -rf x"},
      {"fakeroot-sysv", "fakeroot-sysv -u rm -rf x"},
      {"logsave", "logsave -a /dev/null rm -rf x"},
      {"proxychains", "proxychains -q rm -rf x"},
      {"proxychains4", "proxychains4 -f c rm -rf x"},
      {"torsocks", "torsocks -i rm -rf x"},
      {"unbuffer", "unbuffer -p rm -rf x"},
      {"script", "script -q -c 'rm -rf x' log"},
      {"strace", "strace -f rm -rf x"},
      {"ltrace", "ltrace -o l rm -rf x"},
      {"valgrind", "valgrind -q rm -rf x"},
      {"xvfb-run", "xvfb-run -a rm -rf x"},
      {"dbus-run-session", "dbus-run-session -- rm -rf x"},
      {"ssh-agent", "ssh-agent -s rm -rf x"},
      {"sshpass", "sshpass -p pw rm -rf x"},
      {"pkexec", "pkexec --user root rm -rf x"},
      {"catchsegv", "catchsegv rm -rf x"},
      {"eatmydata", "eatmydata rm -rf x"},
      {"ccache", "ccache rm -rf x"},
      {"distcc", "distcc rm -rf x"},
      {"nocache", "nocache rm -rf x"},
      {"chronic", "chronic -e rm -rf x"},
      {"ifne", "ifne -n rm -rf x"},
      {"entr", "entr -r rm -rf x"},
      {"cpulimit", "cpulimit -l 50 rm -rf x"},
      {"trickle", "trickle -d 10 rm -rf x"},
      {"prlimit", "prlimit --nofile=10 rm -rf x"},
      {"setpriv", "setpriv --nnp rm -rf x"},
      {"systemd-run", "systemd-run --user --wait rm -rf x"},
      {"firejail", "firejail --quiet rm -rf x"},
      {"bwrap", "bwrap --bind / / rm -rf x"},
      {"numactl", "numactl -l rm -rf x"},
  };
  // The table of carriers drives the loop, not the map, so a carrier without a spelling here is
  // found. An entry of the map that matches no carrier is simply not used.
  for (auto name : carrier_names()) {
    auto it = spelled.find(std::string(name));
    if (it == spelled.end()) {
      // The failure is recorded and the loop goes on, so one run names every carrier that lacks a
      // line. The continue is needed because the iterator is at the end and must not be read
      // below.
      ADD_FAILURE() << name << " has no line in this test";
      continue;
    }
    Strings got = programs(it->second);
    // Only the presence of the full "rm -rf x" is required. Carriers whose options leave the start
    // in doubt add other readings beside it, and those are pinned row by row in the table above.
    EXPECT_NE(std::find(got.begin(), got.end(), "rm -rf x"), got.end()) << it->second;
  }
}

// A plain wrapper vanishes and only its command is listed, as in "timeout -s KILL 5 touch X". It
// stays as an entry when it does something itself ("time -o X ls", sudo) or when the command
// cannot be told: "timeout ${d} touch X" is one unresolved entry with all its words, since ${d}
// may expand to more than the duration.
TEST(Invocations, WrappersAndScripts) {
  struct Case {
    std::string line;
    // A definition's body is listed where the definition stands, and a later call is marked "()".
    // The mark needs a certain definition made earlier and a direct call: "command f", /bin/f and
    // "xargs f" start programs instead. An "unset -f f" on the line takes the mark from the call
    // before it as well as from the one after.
    Strings want;
  } cases[] = {
      {"timeout -s KILL 5 touch X", {"touch X"}},
      {"timeout --signal=KILL 5s nice -n 5 make check", {"make check"}},
      {"nice -5 rm x", {"rm x"}},
      {"command touch X", {"touch X"}},
      {"command -v touch", {"command -v touch"}},
      {"exec -a name touch X", {"touch X"}},
      {"nohup touch X", {"touch X"}},
      {"env -u X A=1 touch X", {"touch X"}},
      // What env -S splits into a command is read too, after env itself
      // (unresolved: env splits by rules of its own).
      {"env -S 'touch X' y", {"?env -S touch X y", "touch X y"}},
      {"env --split-string='rm -rf x'", {"?env --split-string=rm -rf x", "rm -rf x"}},
      {"env -S\"$c\"", {"?env -S$c"}},
      // The split words are env's own again: its options, assignments, then
      // the command; a word that expands after the string is one more word.
      {"env -S '-C .. rm -rf x'", {"?env -S -C .. rm -rf x", "env -C .. rm -rf x", "rm -rf x"}},
      {"env -S '-i A=1 touch X'", {"?env -S -i A=1 touch X", "touch X"}},
      {"env -S 'touch' \"$f\"", {"?env -S touch $f", "touch $f"}},
      {"setsid -f touch X", {"touch X"}},
      {"setsid --wait -c touch X", {"touch X"}},
      // A carrier of applets is judged as itself and runs the applet.
      {"busybox rm -rf x", {"busybox rm -rf x", "rm -rf x"}},
      {"/bin/toybox cat f", {"/bin/toybox cat f", "cat f"}},
      {"busybox sh -c 'touch X'", {"busybox sh -c touch X", "sh -c touch X", "touch X"}},
      {"busybox --list", {"busybox --list"}},
      {"busybox $a x", {"busybox $a x", "?$a x"}},
      {"stdbuf -oL grep x", {"grep x"}},
      {"time -o X ls", {"time -o X ls", "ls"}},
      {"time --out=X ls", {"time --out=X ls", "ls"}},
      {"time ls", {"ls"}},
      {"sudo rm x", {"sudo rm x", "rm x"}},
      {"xargs rm", {"rm+"}},
      {"xargs -0 -n 1 rm -f", {"rm -f+"}},
      {"xargs -I{} cp {} dst", {"cp {} dst+"}},
      {"xargs", {"echo+"}},
      {"sh -c 'touch X; ls'", {"sh -c touch X; ls", "touch X", "ls"}},
      {"bash -lc \"rm -rf x\"", {"bash -lc rm -rf x", "rm -rf x"}},
      {"sh script.sh", {"sh script.sh"}},
      {"sh -c \"$x\"", {"?sh -c $x"}},
      {"eval 'touch X'", {"eval touch X", "touch X"}},
      {"eval \"$x\"", {"?eval $x"}},
      {"alias l='touch X'", {"alias l=touch X", "touch X"}},
      {"/usr/bin/timeout 5 /usr/bin/touch X", {"/usr/bin/touch X"}},
      {"$T X", {"?$T X"}},
      {"command $T", {"?command $T"}},
      {"timeout ${d} touch X", {"?timeout ${d} touch X"}},
      {"nice -n 5 sh -c 'command rm -rf /'", {"sh -c command rm -rf /", "rm -rf /"}},
      {"A=1 nohup env B=2 make", {"make"}},
      {">x", {""}},
      // Files read as code.
      {". ./env.sh", {"?. ./env.sh"}},
      {"source x", {"?source x"}},
      {"command . x", {"?. x"}},
      // Calls of functions defined before for certain.
      {"ls() { touch X; }; ls -l", {"touch X", "ls -l()"}},
      {"f() { a; }; f; command f", {"a", "f()", "f"}},
      {"f; f() { a; }", {"f", "a"}},
      {"if x; then f() { a; }; fi; f", {"x", "a", "f"}},
      {"f() { a; } & f", {"a", "f"}},
      {"f() { a; }; f; unset -f f; f", {"a", "f", "unset -f f", "f"}},
      {"f() { a; }; f | xargs f", {"a", "f()", "f+"}},
      {"f() { a; }; /bin/f", {"a", "/bin/f"}},
      {"f() { \"$@\"; }; f touch X", {"?$@", "f touch X()"}},
      // Options whose value can only be attached take no word of their own.
      {"env --default-signal touch ls X", {"touch ls X"}},
      {"env --block-signal --ignore-signal=INT touch X", {"touch X"}},
      {"env --default-sig touch X", {"touch X"}},
      {"env -u HOME touch X", {"touch X"}},
      {"xargs --max-lines touch X", {"touch X+"}},
      {"xargs --max-lines=2 -l touch X", {"touch X+"}},
      {"xargs --max-args 2 touch X", {"touch X+"}},
  };
  // Options whose value can only be attached are what the last rows turn on. In "env
  // --default-signal touch ls X" the word touch is the command; reading it as the option's value
  // would make ls the program.
  for (const auto& c : cases) EXPECT_EQ(programs(c.line), c.want) << c.line;
}

// Which commands stand in a common pipeline: those of a group or a
// substitution that is an element stand in the outer pipeline too, and the
// pipelines read apart inside backquotes keep numbers of their own.
TEST(Parse, PipelinesACommandStandsIn) {
  // Every command has a name of its own, so a name is enough to find it. The pipelines are b|c,
  // a|{...}, d|e, f|g, x|h, k|l and (k|l)|m; "i && j" is a list and forms none.
  Script s = parse("a | { b | c; }; d | e; x `f | g` | h; i && j; (k | l) | m");
  ASSERT_TRUE(s.ok) << s.error;
  // The explicit return type makes this a reference into s instead of a copy. It stays valid
  // because s is not changed after the parse.
  auto at = [&](const char* name) -> const SimpleCommand& {
    for (const auto& c : s.commands)
      if (!c.words.empty() && c.words[0].value == name) return c;
    // A fatal assertion returns without a value, which a lambda that returns a reference cannot
    // do. So the failure is recorded and the first command handed back, only to give the caller
    // something valid.
    ADD_FAILURE() << "no command " << name;
    return s.commands[0];
  };
  auto share = [&](const char* x, const char* y) {
    const auto& p = at(x).pipelines;
    const auto& q = at(y).pipelines;
    // Two commands share a pipeline when their lists have a number in common. b stands both in b|c
    // and in the outer one, so it meets a through the outer number and c through either; an empty
    // list meets nothing.
    return std::any_of(p.begin(), p.end(), [&](int id) { return std::find(q.begin(), q.end(), id) != q.end(); });
  };
  struct {
    const char* x;
    const char* y;
    bool want;
  } cases[] = {
      {"a", "b", true},  {"a", "c", true}, {"b", "c", true}, {"a", "d", false}, {"d", "e", true},
      {"f", "g", true},  {"f", "x", true}, {"x", "h", true}, {"f", "b", false}, {"f", "d", false},
      {"i", "j", false}, {"k", "m", true}, {"k", "l", true}, {"h", "k", false},
  };
  for (const auto& c : cases) EXPECT_EQ(share(c.x, c.y), c.want) << c.x << " " << c.y;
  // The row for i and j would also pass if each had a different number, so the empty list is
  // checked by itself.
  EXPECT_TRUE(at("i").pipelines.empty());
  EXPECT_EQ(s.pipelines, 7);
}

// Being concurrent comes from a pipeline or from "&" after the command: in "c & d" c is marked and
// d is not. Inside the function body g and f are marked for the pipeline there, while h, which
// follows the definition, is not.
TEST(Parse, ConcurrencyAndFunctionBodies) {
  Script s = parse("a | b; c & d; f() { g | f & }; h");
  ASSERT_TRUE(s.ok) << s.error;
  Strings concurrent;
  for (const auto& c : s.commands)
    if (c.concurrent && !c.words.empty()) concurrent.push_back(c.words[0].value);
  EXPECT_EQ(concurrent, (Strings{"a", "b", "c", "g", "f"}));
  ASSERT_EQ(s.definitions.size(), 1u);
  const FunctionDefinition& d = s.definitions[0];
  Strings body;
  // The range is half open. The commands are a, b, c, d, g, f, h, so the body starts at index 4
  // and defined_at is 6, the index of h; counting defined_at in would pull h into the body.
  for (size_t i = d.body_begin; i < d.defined_at; i++) body.push_back(s.commands[i].words[0].value);
  EXPECT_EQ(body, (Strings{"g", "f"}));
}

// One uncertain word is enough to refuse the whole vector, and so is the prospect of more
// arguments: "xargs rm" has only known words but still gives "?". A constant such as $((2*3)) is
// passed on as 6, and the lone "[" and the "]" of a test are ordinary words.
TEST(Invocations, CertainArgumentVectors) {
  struct Case {
    std::string line;
    std::vector<Strings> want;  // per invocation; {"?"} when not certain
  } cases[] = {
      {"cat 'a b' \"c\"d $((2*3))", {{"cat", "a b", "cd", "6"}}},
      {"timeout 5 grep -r x . | sort", {{"grep", "-r", "x", "."}, {"sort"}}},
      {"cat \"$f\"; ls ~", {{"?"}, {"?"}}},
      {"echo x | xargs rm", {{"echo", "x"}, {"?"}}},
      {"$p -l", {{"?"}}},
      {"[ -d .git ]", {{"[", "-d", ".git", "]"}}},
      {"ls *.c", {{"?"}}},
  };
  for (const auto& c : cases) {
    std::vector<Strings> got;
    for (const auto& inv : invocations(parse(c.line))) {
      Strings argv;
      // The condition is evaluated before either result is chosen, so argv is already filled when
      // it is copied. On refusal it is cleared, and the "?" keeps a refused invocation apart from
      // an empty vector.
      got.push_back(certain_argv(inv, &argv) ? argv : Strings{"?"});
    }
    EXPECT_EQ(got, c.want) << c.line;
  }
}

TEST(Invocations, TextKeepsAssignmentsWordsAndRedirections) {
  auto inv = invocations(parse("A=1 timeout 5 make  'x y' 2>&1 >log"));
  ASSERT_EQ(inv.size(), 1u);
  // The wrapper and its duration are dropped, but the assignment written before it stays with the
  // command. Words appear as written, so the quotes around 'x y' remain, while the two blanks
  // before them become one because the parts are joined anew.
  EXPECT_EQ(inv[0].text, "A=1 make 'x y' 2>&1 >log");
  // The open parenthesis is never closed, so the script cannot be read to its end. The list must
  // then finish with an unresolved entry after "a b", or the line would look fully understood.
  EXPECT_EQ(invocations(parse("a b; (")).back().unresolved, true);
}

// Every form of expansion names the parameters it reads, wherever it
// stands; quoted and escaped dollars and here-documents with a quoted
// delimiter name none.
TEST(Parse, ParametersOfEveryExpansionForm) {
  // Names come in the order read and repeats stay, so six forms of KEY give six entries, and
  // ${HOME:-$KEY} gives HOME before the KEY in its default. In arithmetic only bare names count:
  // 0x1f * n2 yields n2, as the letters of the hexadecimal constant are not a name. A "$" with
  // nothing after it names nothing.
  struct Case {
    std::string line;
    Strings names;
  };
  const std::vector<Case> cases = {
      {"echo $KEY", {"KEY"}},
      {"echo ${KEY}", {"KEY"}},
      {"cat \"$KEY\"", {"KEY"}},
      {"printf %s \"${KEY}\"", {"KEY"}},
      {"echo ${#KEY}", {"KEY"}},
      {"echo ${KEY:-x} ${KEY-x} ${KEY:+y} ${KEY+y} ${KEY?} ${KEY:?e}", {"KEY", "KEY", "KEY", "KEY", "KEY", "KEY"}},
      {"echo ${KEY#sk-} ${KEY##*-} ${KEY%x} ${KEY%%x}", {"KEY", "KEY", "KEY", "KEY"}},
      {"echo ${HOME:-$KEY}", {"HOME", "KEY"}},
      {"echo \"${HOME-\"$KEY\"}\"", {"HOME", "KEY"}},
      {"echo $((KEY))", {"KEY"}},
      {"echo $((KEY + 1)) $(( 0x1f * n2 ))", {"KEY", "n2"}},
      {"echo $(($KEY))", {"KEY"}},
      {"test \"$KEY\" = guess", {"KEY"}},
      {"[ \"$KEY\" = x ]", {"KEY"}},
      {"A=$KEY ls", {"KEY"}},
      {"ls >$KEY", {"KEY"}},
      {"case $KEY in sk-*) echo y;; esac", {"KEY"}},
      {"for x in $KEY; do :; done", {"KEY"}},
      {"cat <<EOF\n$KEY ${B}\nEOF", {"KEY", "B"}},
      {"echo $(echo $KEY) `echo $B`", {"KEY", "B"}},
      {"echo \"$(echo \"$KEY\")\"", {"KEY"}},
      {"echo $@ \"$*\" $# $? $- $$ $! $0 $1 ${10}", {"@", "*", "#", "?", "-", "$", "!", "0", "1", "10"}},
      {"echo '$KEY' \\$KEY \"\\$KEY\" $", {}},
      {"cat <<'EOF'\n$KEY\nEOF", {}},
      {"echo $((6*7))", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.line).parameters, c.names) << c.line;
}

// Fifty levels must still parse, so the limit may not be set so low that it refuses moderate
// nesting. Subshells, groups and command substitutions are each tried far beyond it, so no one of
// these constructs can pass uncounted.
TEST(Parse, NestingBeyondAnyHandWrittenLineIsASyntaxError) {
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {std::string(50, '(') + "ls" + std::string(50, ')'), true},
      {std::string(20000, '(') + "ls" + std::string(20000, ')'), false},
      {[] {
         // The groups are opened and left unclosed, so this line has a second syntax error at its
         // end. The depth has to be reported first, which shows that the parse stops on the way in
         // and does not read on to the end.
         std::string l;
         for (int i = 0; i < 20000; ++i) l += "{ ";
         return l + "ls";
       }(),
       false},
      {[] {
         std::string l = "ls";
         // Each pass wraps the line so far, so the text grows from the inside out and ends with
         // 5000 substitutions around one ls.
         for (int i = 0; i < 5000; ++i) l = "echo $(" + l + ")";
         return l;
       }(),
       false},
  };
  for (const auto& c : cases) {
    Script s = parse(c.line);
    EXPECT_EQ(s.ok, c.ok) << c.line.substr(0, 40);
    if (!c.ok) {
      // Checking the message as well as the flag shows that the depth stopped the parse and not
      // some other syntax error.
      EXPECT_EQ(s.error, "commands nested too deeply") << c.line.substr(0, 40);
    }
  }
  // The depth is counted per parse: a refused line leaves none behind.
  EXPECT_TRUE(parse("(ls)").ok);
}

// xargs's options, read from the words after quote removal in every
// spelling, reach the command xargs runs; the command starts after them.
TEST(Invocations, XargsOptionsInEverySpelling) {
  // The rows turn on which option takes a value and from where. In -ran the "a" takes the attached
  // n; in -0rta it ends the cluster and takes the next word. -e takes only an attached value, so
  // in "xargs -e chmod -a" the command is chmod and -a is its argument. After "--" the word -a is
  // itself the command's name.
  struct Case {
    const char* line;
    bool arg_file, null, delimited;
    // The value is kept as written: the C++ text "\\n" is a backslash and an n, two characters,
    // not a line feed.
    const char* delimiter;
    const char* replace;  // "" for none
    bool lines;
  };
  const Case cases[] = {
      {"xargs -a n chmod 0", true, false, false, "", "", false},
      {"xargs'' -a n chmod 0", true, false, false, "", "", false},
      {"xargs '-a' n chmod 0", true, false, false, "", "", false},
      {"xargs \"--arg-file\" n chmod 0", true, false, false, "", "", false},
      {"xargs -\"a\" n chmod 0", true, false, false, "", "", false},
      {"x\\args -a n chmod 0", true, false, false, "", "", false},
      {"xargs --arg=n chmod 0", true, false, false, "", "", false},
      {"xargs -ran chmod 0", true, false, false, "", "", false},
      {"xargs -0rta n chmod 0", true, true, false, "", "", false},
      {"xargs -d '|' -a n chmod 0", true, false, true, "|", "", false},
      {"xargs -E ';' -a n chmod 0", true, false, false, "", "", false},
      {"xargs -I'&' -a n chmod 0 '&'", true, false, false, "", "&", false},
      {"xargs -n 1 -P 2 -s 99 --arg-file=n chmod 0", true, false, false, "", "", false},
      {"xargs -0 chmod 0", false, true, false, "", "", false},
      {"xargs --nu chmod 0", false, true, false, "", "", false},
      {"xargs --no-run-if-empty chmod 0", false, false, false, "", "", false},
      {"xargs -d'\\n' chmod 0", false, false, true, "\\n", "", false},
      {"xargs --delim '\\n' chmod 0", false, false, true, "\\n", "", false},
      {"xargs -i chmod 0 {}", false, false, false, "", "{}", false},
      {"xargs --replace=XX chmod 0 XX", false, false, false, "", "XX", false},
      {"xargs -rI % chmod 0 %", false, false, false, "", "%", false},
      {"xargs -L 1 chmod 0", false, false, false, "", "", true},
      {"xargs --max-lines chmod 0", false, false, false, "", "", true},
      {"xargs -e chmod -a", false, false, false, "", "", false},
      {"xargs -- -a chmod 0", false, false, false, "", "", false},
      {"busybox xargs -a n chmod 0", true, false, false, "", "", false},
      {"nice xargs -0 chmod 0", false, true, false, "", "", false},
  };
  for (const auto& c : cases) {
    const auto invs = invocations(parse(c.line));
    // The command is searched for by its flag and not by position, because "busybox xargs ..."
    // puts an entry for the carrier ahead of it.
    const auto it = std::find_if(invs.begin(), invs.end(), [](const Invocation& i) { return i.more_args; });
    ASSERT_NE(it, invs.end()) << c.line;
    ASSERT_TRUE(it->xargs.has_value()) << c.line;
    const XargsOptions& o = *it->xargs;
    EXPECT_EQ(o.arg_file, c.arg_file) << c.line;
    // Each list file the table names is n.
    EXPECT_EQ(o.arg_files, c.arg_file ? std::vector<std::string>{"n"} : std::vector<std::string>{}) << c.line;
    EXPECT_FALSE(o.arg_file_unknown) << c.line;
    EXPECT_EQ(o.null, c.null) << c.line;
    EXPECT_EQ(o.delimited, c.delimited) << c.line;
    if (c.delimited) {
      EXPECT_EQ(o.delimiter, c.delimiter) << c.line;
    }
    // The vector is tested before its first element is read, so a row without a replacement
    // compares as an empty string. Plain -i takes no word and yields "{}".
    EXPECT_EQ(o.replace.empty() ? std::string() : o.replace[0], c.replace) << c.line;
    EXPECT_EQ(o.lines, c.lines) << c.line;
  }
  // An option word known only when running leaves the command unread.
  const auto invs = invocations(parse("xargs \"$o\" n chmod 0"));
  ASSERT_FALSE(invs.empty());
  // The word may be an option that takes n as its value, or the command itself: with -a the
  // command would be chmod, with rm it would be rm. So no start is guessed, and no entry is marked
  // as getting more arguments.
  EXPECT_TRUE(invs[0].unresolved);
  EXPECT_FALSE(invs[0].more_args);
  // A list file named by a word known only when running is untold; those
  // typed are each kept.
  for (const char* line : {"xargs -a \"$f\" rm", "xargs --arg-file \"$f\" rm"}) {
    const auto fed = invocations(parse(line));
    const auto it = std::find_if(fed.begin(), fed.end(), [](const Invocation& i) { return i.xargs.has_value(); });
    ASSERT_NE(it, fed.end()) << line;
    // Here only the name of the list file is unknown, and the option itself is typed out. The
    // start of the command is therefore still certain, and rm keeps the options of its xargs.
    EXPECT_TRUE(it->xargs->arg_file_unknown) << line;
  }
  const auto two = invocations(parse("xargs -a one --arg-file=two rm"));
  const auto it = std::find_if(two.begin(), two.end(), [](const Invocation& i) { return i.xargs.has_value(); });
  ASSERT_NE(it, two.end());
  // A second list file does not replace the first: both spellings add to one vector, in the order
  // given.
  EXPECT_EQ(it->xargs->arg_files, (std::vector<std::string>{"one", "two"}));
}

// Every for loop, wherever it stands, with its variable and the words it
// takes values from ("-" for a loop over the positional parameters).
TEST(Parse, ForLoopsAndTheirWords) {
  // The keyword "in" decides between the two forms: "for f; do" and "for f" before a line feed
  // both take the positional parameters, so listed is false and the words are empty. Loops inside
  // an if, a case branch or a substitution are collected into the same vector, the outer before
  // the inner.
  struct Case {
    std::string line;
    Strings want;  // "NAME: raw words"
  } cases[] = {
      {"for f in *; do a $f; done", {"f: *"}},
      {"for f in $(ls) `find .` \"$@\"; do :; done", {"f: $(ls) `find .` \"$@\""}},
      {"for f; do a; done", {"f -"}},
      {"for f\ndo a; done", {"f -"}},
      {"if x; then for a in 1; do for b in *.c; do :; done; done; fi", {"a: 1", "b: *.c"}},
      {"echo $(for g in x y; do :; done)", {"g: x y"}},
      {"case x in x) for h in ./*; do :; done;; esac", {"h: ./*"}},
  };
  for (const auto& c : cases) {
    Strings got;
    // The loop binds to a member of a temporary Script, which the language keeps alive as a whole
    // until the loop ends.
    for (const auto& l : parse(c.line).loops) {
      std::string t = l.name + (l.listed ? ":" : " -");
      // Raw text is used here instead of the value, so quotes and backquotes show as they were
      // written, as in "$@" with its quotes.
      for (const auto& w : l.words) t += " " + w.raw;
      got.push_back(t);
    }
    EXPECT_EQ(got, c.want) << c.line;
  }
}

}  // namespace
}  // namespace ruvak::shell
