// Whether the terminfo database knows a terminal type, asked apart from the
// screen: the terminfo header defines a macro for every capability name.
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>
#include <term.h>
#include <unistd.h>

namespace ruvak::term {

bool terminfo_entry_exists(const char* type) {
  // A failed newterm() keeps what it allocated; a failed setupterm() with an
  // error slot does not, and a found entry is released again here.
  int err = 0;
  TERMINAL* before = cur_term;
  if (setupterm(type, STDOUT_FILENO, &err) != OK) return false;
  TERMINAL* found = set_curterm(before);
  if (found != nullptr && found != before) del_curterm(found);
  return true;
}

}  // namespace ruvak::term
