/*
 * Makes readable names by joining one random word from each of two tables with a hyphen, for
 * example "calm-euler". It does not remember the names it gave out, so a caller that needs a
 * unique one checks for itself, as Registry::create does.
 */
#include <array>
#include <string>

#include "base/random.hpp"
#include "internal/sessions/sessions.hpp"

namespace ruvak::sessions {

namespace {

constexpr std::array kAdjectives = {
    "agile", "amber",  "bold",   "brave",  "bright", "calm",   "clever", "cosmic", "crisp",   "daring",
    "eager", "fancy",  "gentle", "golden", "happy",  "humble", "jolly",  "keen",   "kind",    "lively",
    "lucky", "mellow", "merry",  "mighty", "nimble", "noble",  "polite", "proud",  "quick",   "quiet",
    "rapid", "serene", "sharp",  "shiny",  "silent", "sleek",  "smart",  "snappy", "solid",   "steady",
    "sunny", "swift",  "tidy",   "upbeat", "vivid",  "warm",   "wise",   "witty",  "zealous", "zesty",
};

constexpr std::array kNames = {
    "ada",     "babbage",  "bohr",   "curie",   "darwin", "dijkstra", "einstein",  "euler",   "faraday", "fermi",
    "feynman", "gauss",    "hopper", "hubble",  "kepler", "knuth",    "lamarr",    "leibniz", "liskov",  "lovelace",
    "maxwell", "meitner",  "newton", "noether", "pascal", "planck",   "ramanujan", "ritchie", "sagan",   "shannon",
    "tesla",   "thompson", "turing", "volta",   "wirth",  "wozniak",  "yalow",     "zuse",    "galois",  "hamilton",
};

}  // namespace

std::string readable_name() {
  // The tables hold 50 and 40 words, which makes 2000 names. The modulo follows the table sizes,
  // so words can be added without a change here.
  std::string out = kAdjectives[rnd::u64() % kAdjectives.size()];
  out += "-";
  out += kNames[rnd::u64() % kNames.size()];
  return out;
}

}  // namespace ruvak::sessions
