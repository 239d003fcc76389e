// Every place that puts a question to the user, in one table: what text of
// others (a model, a repository, a registry, a server, a hook) each question
// shows, and how that text is kept from speaking as the program. A test
// reads the sources and fails when a place that makes questions is missing
// here.
//
// The rules every entry keeps: a value inside a line of the question (a
// name, a path, a reason) goes through askuser::literal (str::one_line's
// form, its Markdown escaped) or askuser::code_span, a choice through
// str::one_line; a command or a file's content goes in a fenced block
// (askuser::code_block), whole, its line breaks kept; and both front ends
// show control characters escaped. Names and hosts escape every character
// outside ASCII.
#pragma once

#include <string_view>
#include <vector>

namespace ruvak::askuser {

struct QuestionMaker {
  std::string_view source;    // the source file that makes the question
  std::string_view question;  // what it asks
  std::string_view others;    // the text of others it shows ("" for none)
  std::string_view shown;     // how that text is shown
};

const std::vector<QuestionMaker>& question_makers();

}  // namespace ruvak::askuser
