// The programs the shell reader may call read-only, each with the options
// known to only read. Whatever is not on a program's list (an option, a
// spelling the reader does not understand) makes the command asked.
#include <algorithm>
#include <string>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "internal/permissions/git_config.hpp"
#include "internal/permissions/match.hpp"

namespace ruvak::permissions {

namespace {

// A long option of a row as written there: "--name", "--name=" (a value,
// attached or the next word), "--name==" (two values, the next words),
// "--name[=]" (a value only when attached).
struct RoLong {
  // A view into the spelling given to ro_parse_long, not a copy, so the row's text has to outlive
  // the parsed option.
  std::string_view name;
  int values = 0;         // 0, 1 or 2 words
  bool optional = false;  // the value only attached
};

// Splits a row's spelling into the bare name and how many words it takes. "--all" gives the name
// alone with 0 values, "--bytes=" gives "--bytes" with 1, and "--color[=]" gives "--color" with
// the optional mark and 0 values, so a following word is not consumed for it.
RoLong ro_parse_long(std::string_view spec) {
  RoLong out;
  // This form has to be tested before the search for '=', because it contains one too:
  // "--color[=]" would otherwise be cut to the name "--color[" with two values.
  if (spec.ends_with("[=]")) {
    out.name = spec.substr(0, spec.size() - 3);
    out.optional = true;
    return out;
  }
  size_t eq = spec.find('=');
  // With no '=' in the spelling, eq is npos and substr returns the whole of it.
  out.name = spec.substr(0, eq);
  // Counts the characters from the first '=' to the end. "--bytes=" has 8 characters with '=' at
  // index 7, so 1 value; "--arg==" has 7 with '=' at index 5, so 2. Anything written after the '='
  // would be counted as further values.
  if (eq != std::string_view::npos) out.values = static_cast<int>(spec.size() - eq);
  return out;
}

bool ro_has(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// Tells a whole numeric word from a cluster of short options. Every character after the dash must
// be a digit or a dot, so "-5" passes while "-5q" does not and is then read letter by letter.
bool ro_is_number(std::string_view w) {
  // "-5", "-12", "-1.5": a count or a negative number.
  if (w.size() < 2 || w[0] != '-') return false;
  bool digit = false;
  for (size_t i = 1; i < w.size(); i++) {
    if (w[i] >= '0' && w[i] <= '9') {
      digit = true;
      continue;
    }
    if (w[i] != '.') return false;
  }
  // At least one digit is required, so "-." is no number. The dots are not counted, and "-1.2.3"
  // passes.
  return digit;
}

using Longs = std::vector<std::string_view>;

// Every program the reader may call read-only. The lists hold what each
// program's manual documents; a test compares the long options with what
// the installed program's --help shows, so that an option it gains is
// classified before it is allowed.
std::vector<ReadOnlyProgram> make_read_only_programs() {
  using O = ReadOnlyOperands;
  std::vector<ReadOnlyProgram> v;
  // Takes the row by value so that each call can build it in place with designated initialisers,
  // then moves it into the table.
  auto add = [&](ReadOnlyProgram p) { v.push_back(std::move(p)); };
  add({.name = "ls",
       .flags = "aAbBcCdDfFgGhHiklLmnNopqQrRsStuUvxXZ1",
       .values = "ITw",
       .longs = {"--all",
                 "--almost-all",
                 "--author",
                 "--block-size=",
                 "--classify[=]",
                 "--color[=]",
                 "--context",
                 "--dereference",
                 "--dereference-command-line",
                 "--dereference-command-line-symlink-to-dir",
                 "--directory",
                 "--dired",
                 "--escape",
                 "--file-type",
                 "--format=",
                 "--full-time",
                 "--group-directories-first",
                 "--help",
                 "--hide-control-chars",
                 "--hide=",
                 "--human-readable",
                 "--hyperlink[=]",
                 "--ignore-backups",
                 "--ignore=",
                 "--indicator-style=",
                 "--inode",
                 "--kibibytes",
                 "--literal",
                 "--no-group",
                 "--numeric-uid-gid",
                 "--quote-name",
                 "--quoting-style=",
                 "--recursive",
                 "--reverse",
                 "--show-control-chars",
                 "--si",
                 "--size",
                 "--sort=",
                 "--tabsize=",
                 "--time=",
                 "--time-style=",
                 "--version",
                 "--width=",
                 "--zero"},
       .any_word = true});
  add({.name = "cat",
       .flags = "AbeEnstTuv",
       .longs = {"--help", "--number", "--number-nonblank", "--show-all", "--show-ends", "--show-nonprinting",
                 "--show-tabs", "--squeeze-blank", "--version"},
       .any_word = true});
  // Text operands make read_only_program_words return true before any option is scanned, so the
  // row lists no options: whatever follows echo is text to it.
  add({.name = "echo", .any_word = true, .operands = O::Text});
  add({.name = "pwd", .flags = "LP", .any_word = true});
  // numbers admits the old "-5" spelling of a count. With "-n -5" the second word is taken as the
  // value of -n, although it begins with a dash, and is not judged as an option.
  add({.name = "head",
       .flags = "qvz",
       .values = "cn",
       .longs = {"--bytes=", "--help", "--lines=", "--quiet", "--silent", "--verbose", "--version",
                 "--zero-terminated"},
       .numbers = true,
       .any_word = true});
  // --follow takes a value only when attached: "--follow=name" stores "name", while in "--follow
  // name" the second word becomes an operand. A shortened "--s" begins both --silent and
  // --sleep-interval=, so the scan rejects it as ambiguous.
  add({.name = "tail",
       .flags = "fFqsvz",
       .values = "cn",
       .longs = {"--bytes=", "--follow[=]", "--help", "--lines=", "--max-unchanged-stats=", "--pid=", "--quiet",
                 "--retry", "--silent", "--sleep-interval=", "--verbose", "--version", "--zero-terminated"},
       .numbers = true,
       .any_word = true});
  // The letter R is in neither flags nor values, which is what rejects -R and any cluster holding
  // it, such as -nR. The refused list does the same for the long spelling and also takes part in
  // abbreviations: "--de" begins --devices= and --dereference-recursive, so it is ambiguous.
  add({.name = "grep",
       .flags = "EFGPiyvwxcLloqsbHhnTZUazrV",
       .values = "efmABCdD",
       .longs = {"--after-context=",
                 "--basic-regexp",
                 "--before-context=",
                 "--binary",
                 "--binary-files=",
                 "--byte-offset",
                 "--color[=]",
                 "--colour[=]",
                 "--context=",
                 "--count",
                 "--devices=",
                 "--directories=",
                 "--exclude-dir=",
                 "--exclude-from=",
                 "--exclude=",
                 "--extended-regexp",
                 "--file=",
                 "--files-with-matches",
                 "--files-without-match",
                 "--fixed-strings",
                 "--group-separator=",
                 "--help",
                 "--ignore-case",
                 "--include=",
                 "--initial-tab",
                 "--invert-match",
                 "--label=",
                 "--line-buffered",
                 "--line-number",
                 "--line-regexp",
                 "--max-count=",
                 "--no-filename",
                 "--no-group-separator",
                 "--no-ignore-case",
                 "--no-messages",
                 "--null",
                 "--null-data",
                 "--only-matching",
                 "--perl-regexp",
                 "--quiet",
                 "--recursive",
                 "--regexp=",
                 "--silent",
                 "--text",
                 "--version",
                 "--with-filename",
                 "--word-regexp"},
       // -R follows the links it meets (one to /proc/self reads the
       // environment); -r follows only those named on the line, judged
       // with the other operands.
       .refused = {"--dereference-recursive"},
       .numbers = true,
       .any_word = true});
  add({.name = "wc",
       .flags = "cmlLw",
       .longs = {"--bytes", "--chars", "--files0-from=", "--help", "--lines", "--max-line-length",
                 "--total=", "--version", "--words"},
       .any_word = true});
  // No long option is listed, so every word that begins with "--" and a name fails the scan here,
  // "--all" included.
  add({.name = "which", .flags = "as", .any_word = true});
  // diff --paginate (-l) runs its output through pr.
  add({.name = "diff",
       .flags = "qscuentTrNiEZbwBaydpyv",
       .values = "CUWxXSIDF",
       .longs = {"--GTYPE-group-format=",
                 "--LTYPE-line-format=",
                 "--old-group-format=",
                 "--new-group-format=",
                 "--unchanged-group-format=",
                 "--changed-group-format=",
                 "--old-line-format=",
                 "--new-line-format=",
                 "--unchanged-line-format=",
                 "--brief",
                 "--color[=]",
                 "--context[=]",
                 "--ed",
                 "--exclude-from=",
                 "--exclude=",
                 "--expand-tabs",
                 "--from-file=",
                 "--help",
                 "--horizon-lines=",
                 "--ifdef=",
                 "--ignore-all-space",
                 "--ignore-blank-lines",
                 "--ignore-case",
                 "--ignore-file-name-case",
                 "--ignore-matching-lines=",
                 "--ignore-space-change",
                 "--ignore-tab-expansion",
                 "--ignore-trailing-space",
                 "--initial-tab",
                 "--label=",
                 "--left-column",
                 "--line-format=",
                 "--minimal",
                 "--new-file",
                 "--no-dereference",
                 "--no-ignore-file-name-case",
                 "--normal",
                 "--palette=",
                 "--rcs",
                 "--recursive",
                 "--report-identical-files",
                 "--show-c-function",
                 "--show-function-line=",
                 "--side-by-side",
                 "--speed-large-files",
                 "--starting-file=",
                 "--strip-trailing-cr",
                 "--suppress-blank-empty",
                 "--suppress-common-lines",
                 "--tabsize=",
                 "--text",
                 "--to-file=",
                 "--unidirectional-new-file",
                 "--unified[=]",
                 "--version",
                 "--width="},
       .refused = {"--paginate"}});
  add({.name = "stat",
       .flags = "Lft",
       .values = "c",
       .longs = {"--cached=", "--dereference", "--file-system", "--format=", "--help", "--printf=", "--terse",
                 "--version"},
       .any_word = true});
  // A letter in values takes the rest of its word, so the order inside a cluster matters: "-hd1"
  // is the flag h and then d with the value "1", while in "-dh" the h is the value of d.
  add({.name = "du",
       .flags = "0abcDHhkLlmPSsx",
       .values = "BdtX",
       .longs = {"--all",         "--apparent-size",    "--block-size=",   "--bytes",      "--count-links",
                 "--dereference", "--dereference-args", "--exclude-from=", "--exclude=",   "--files0-from=",
                 "--help",        "--human-readable",   "--inodes",        "--max-depth=", "--no-dereference",
                 "--null",        "--one-file-system",  "--separate-dirs", "--si",         "--summarize",
                 "--threshold=",  "--time[=]",          "--time-style=",   "--total",      "--version"},
       .any_word = true});
  add({.name = "cd", .flags = "LP", .any_word = true});
  // file: -C compiles a magic file into the working directory, -p sets
  // the times of what it read back, -z and -Z may start decompressors, -S
  // (--no-sandbox) lets them run unconfined.
  add({.name = "file",
       .flags = "bcdEhiklLnNrsv0",
       .values = "eFfmP",
       .longs = {"--apple",
                 "--brief",
                 "--checking-printout",
                 "--debug",
                 "--dereference",
                 "--exclude=",
                 "--exclude-quiet=",
                 "--extension",
                 "--files-from=",
                 "--help",
                 "--keep-going",
                 "--list",
                 "--magic-file=",
                 "--mime",
                 "--mime-encoding",
                 "--mime-type",
                 "--no-buffer",
                 "--no-dereference",
                 "--no-pad",
                 "--parameter=",
                 "--print0",
                 "--raw",
                 "--separator=",
                 "--special-files",
                 "--version"},
       .refused = {"--compile", "--preserve-date", "--uncompress", "--uncompress-noreport", "--no-sandbox"}});
  add({.name = "true", .any_word = true, .operands = O::Text});
  add({.name = "false", .any_word = true, .operands = O::Text});
  add({.name = ":", .any_word = true, .operands = O::Text});
  // The words of a test, such as -f or -nt, look like options but belong to its expression. Text
  // skips the scan, which would fail on them because the row lists no flags; the "[" row below
  // depends on the same rule.
  add({.name = "test", .any_word = true, .operands = O::Text});
  add({.name = "[", .any_word = true, .operands = O::Text});
  // b, c, d and f take the rest of the word or the next one, so "-f1-3" stores "1-3" and "-d ,"
  // stores ",". As flags they would leave the list or the delimiter to be read as more options.
  add({.name = "cut",
       .flags = "nsz",
       .values = "bcdf",
       .longs = {"--bytes=", "--characters=", "--complement", "--delimiter=", "--fields=", "--help", "--only-delimited",
                 "--output-delimiter=", "--version", "--zero-terminated"},
       .any_word = true});
  add({.name = "tr",
       .flags = "cCdst",
       .longs = {"--complement", "--delete", "--help", "--squeeze-repeats", "--truncate-set1", "--version"},
       .any_word = true});
  // The filter is program text, judged by what it names; one read from a
  // file (-f) is not known.
  add({.name = "jq",
       .flags = "cnesrRjaCMShV",
       .values = "L",
       .longs = {"--arg==",        "--argjson==",  "--slurpfile==",  "--rawfile==",
                 "--args",         "--jsonargs",   "--tab",          "--indent=",
                 "--seq",          "--stream",     "--raw-output",   "--join-output",
                 "--ascii-output", "--sort-keys",  "--color-output", "--monochrome-output",
                 "--null-input",   "--raw-input",  "--slurp",        "--compact-output",
                 "--exit-status",  "--unbuffered", "--help",         "--version"},
       .refused = {"--from-file="},
       .operands = O::Jq});
  add({.name = "tac",
       .flags = "br",
       .values = "s",
       .longs = {"--before", "--help", "--regex", "--separator=", "--version"},
       .any_word = true});
  add({.name = "rev", .flags = "0hV", .longs = {"--help", "--version", "--zero"}, .any_word = true});
  // Nearly every letter here takes a value, so "-ba" means b with the value "a" and not two flags.
  // p is the one plain flag, and it has to come before a valued letter in a cluster to be seen as
  // such.
  add({.name = "nl",
       .flags = "p",
       .values = "bdfhilnsvw",
       .longs = {"--body-numbering=", "--footer-numbering=", "--header-numbering=", "--help",
                 "--join-blank-lines=", "--line-increment=", "--no-renumber", "--number-format=", "--number-separator=",
                 "--number-width=", "--section-delimiter=", "--starting-line-number=", "--version"},
       .any_word = true});
  add({.name = "column",
       .flags = "deJLtxhV",
       .values = "cEHilnNoOprRsTW",
       .longs = {"--fillrows",
                 "--help",
                 "--json",
                 "--keep-empty-lines",
                 "--output-separator=",
                 "--output-width=",
                 "--separator=",
                 "--table",
                 "--table-columns=",
                 "--table-columns-limit=",
                 "--table-header-repeat",
                 "--table-hide=",
                 "--table-name=",
                 "--table-noextreme=",
                 "--table-noheadings",
                 "--table-order=",
                 "--table-right=",
                 "--table-truncate=",
                 "--table-wrap=",
                 "--tree=",
                 "--tree-id=",
                 "--tree-parent=",
                 "--version"},
       .any_word = true});
  // numbers covers a width written as "-80", which would otherwise fail at the letter '8', listed
  // in none of the sets.
  add({.name = "fold",
       .flags = "bs",
       .values = "w",
       .longs = {"--bytes", "--help", "--spaces", "--version", "--width="},
       .numbers = true,
       .any_word = true});
  add({.name = "fmt",
       .flags = "cstu",
       .values = "pwg",
       .longs = {"--crown-margin", "--goal=", "--help", "--prefix=", "--split-only", "--tagged-paragraph",
                 "--uniform-spacing", "--version", "--width="},
       .numbers = true,
       .any_word = true});
  add({.name = "paste",
       .flags = "sz",
       .values = "d",
       .longs = {"--delimiters=", "--help", "--serial", "--version", "--zero-terminated"},
       .any_word = true});
  // 1, 2 and 3 are flags here, so "-12" is read as two options that each hide a column. numbers is
  // left unset, since it would swallow the word before its letters are looked at.
  add({.name = "comm",
       .flags = "123z",
       .longs = {"--check-order", "--help", "--nocheck-order", "--output-delimiter=", "--total", "--version",
                 "--zero-terminated"},
       .any_word = true});
  add({.name = "expand",
       .flags = "i",
       .values = "t",
       .longs = {"--help", "--initial", "--tabs=", "--version"},
       .numbers = true,
       .any_word = true});
  add({.name = "unexpand",
       .flags = "a",
       .values = "t",
       .longs = {"--all", "--first-only", "--help", "--tabs=", "--version"},
       .numbers = true,
       .any_word = true});
  add({.name = "sleep", .longs = {"--help", "--version"}, .any_word = true});
  // A negative operand looks like an option. With numbers set, the "-1" in "seq 10 -1 1" is passed
  // over and the words 10 and 1 remain as operands.
  add({.name = "seq",
       .flags = "w",
       .values = "fs",
       .longs = {"--equal-width", "--format=", "--help", "--separator=", "--version"},
       .numbers = true,
       .any_word = true});
  add({.name = "basename",
       .flags = "az",
       .values = "s",
       .longs = {"--help", "--multiple", "--suffix=", "--version", "--zero"},
       .any_word = true});
  add({.name = "dirname", .flags = "z", .longs = {"--help", "--version", "--zero"}, .any_word = true});
  // "--relative" begins both --relative-base= and --relative-to=, so it is rejected as ambiguous;
  // either one has to be written far enough to tell them apart.
  add({.name = "realpath",
       .flags = "emLPqsz",
       .longs = {"--canonicalize-existing", "--canonicalize-missing", "--help", "--logical", "--no-symlinks",
                 "--physical", "--quiet", "--relative-base=", "--relative-to=", "--strip", "--version", "--zero"},
       .any_word = true});
  // "--canonicalize" is itself a name and also the start of two longer ones. It resolves because
  // exact names are tried before prefixes; "--canonical" has no exact match and is ambiguous.
  add({.name = "readlink",
       .flags = "femnqsvz",
       .longs = {"--canonicalize", "--canonicalize-existing", "--canonicalize-missing", "--help", "--no-newline",
                 "--quiet", "--silent", "--verbose", "--version", "--zero"},
       .any_word = true});
  // printenv: with no operand, or a variable that may hold a secret, it
  // prints the program's keys.
  add({.name = "printenv", .flags = "0", .longs = {"--help", "--null", "--version"}, .operands = O::Variable});
  add({.name = "whoami", .longs = {"--help", "--version"}, .any_word = true});
  add({.name = "id",
       .flags = "aZgGnruz",
       .longs = {"--context", "--group", "--groups", "--help", "--name", "--real", "--user", "--version", "--zero"},
       .any_word = true});
  add({.name = "uname",
       .flags = "asnrvmpio",
       .longs = {"--all", "--hardware-platform", "--help", "--kernel-name", "--kernel-release", "--kernel-version",
                 "--machine", "--nodename", "--operating-system", "--processor", "--version"},
       .any_word = true});
  // awk: the first operand is the program unless -e/--source gave it.
  // Program files, includes, extensions, dumps, profiles, the debugger and
  // -W (mawk's and gawk's way to any long option) are refused.
  for (std::string_view awk : {"awk", "gawk", "mawk"}) {
    // "--lint" is refused while "--lint-old" is allowed: each is an exact name, so neither is
    // taken for the other, and "--lin" is ambiguous. The letters left out of flags and values, f
    // among them, fail the scan. e and v are listed as values so that their texts reach the checks
    // in read_only_program_words.
    add({.name = awk,
         .flags = "bcCghMNnOPrsStV",
         .values = "Fve",
         .longs = {"--assign=", "--bignum", "--characters-as-bytes", "--copyright", "--field-separator=", "--gen-pot",
                   "--help", "--lint-old", "--no-optimize", "--non-decimal-data", "--optimize", "--posix",
                   "--re-interval", "--sandbox", "--source=", "--traditional", "--use-lc-numeric", "--version"},
         .refused = {"--debug", "--dump-variables", "--exec", "--file", "--include", "--lint", "--load",
                     "--pretty-print", "--profile", "--trace"},
         .operands = O::Awk});
  }
  // sed: -i/--in-place writes, -f/--file reads a script from a file.
  for (std::string_view sed : {"sed", "gsed"}) {
    // i is in no letter set, so "-i" fails and so does "-ni", whose n is accepted first.
    // "--in-place=.bak" is refused as well, since the name is cut at '=' before it is looked up.
    // The texts given with -e or --expression are kept as values for the script check.
    add({.name = sed,
         .flags = "nrEsuz",
         .values = "el",
         .longs = {"--debug", "--expression=", "--follow-symlinks", "--help", "--line-length=", "--null-data",
                   "--posix", "--quiet", "--regexp-extended", "--sandbox", "--separate", "--silent", "--unbuffered",
                   "--version"},
         .refused = {"--file", "--in-place"},
         .operands = O::Sed});
  }
  // sort: -o/--output writes, -T/--temporary-directory and a small
  // --buffer-size or --batch-size spill into temporary files,
  // --compress-program runs a program. Without them a large input (or more
  // than 16 merged ones) still spills into $TMPDIR: sort's own temporary
  // files, removed when it ends (left behind only when it is killed), as
  // any program's; it stays read-only. The line cannot choose where they
  // go: an assignment of TMPDIR (TMPDIR=x sort, env TMPDIR=x sort, export
  // TMPDIR=x) makes it not read-only, as every assignment does.
  add({.name = "sort",
       .flags = "bdfgiMhnRrVcCmsuz",
       .values = "kt",
       .longs = {"--check[=]",
                 "--debug",
                 "--dictionary-order",
                 "--field-separator=",
                 "--general-numeric-sort",
                 "--help",
                 "--human-numeric-sort",
                 "--ignore-case",
                 "--ignore-leading-blanks",
                 "--ignore-nonprinting",
                 "--key=",
                 "--merge",
                 "--month-sort",
                 "--numeric-sort",
                 "--parallel=",
                 "--random-sort",
                 "--random-source=",
                 "--reverse",
                 "--sort=",
                 "--stable",
                 "--unique",
                 "--version",
                 "--version-sort",
                 "--zero-terminated"},
       // --files0-from reads the names of the files to sort from a file:
       // names no check sees.
       .refused = {"--batch-size", "--buffer-size", "--compress-program", "--files0-from", "--output",
                   "--temporary-directory"},
       .operands = O::Files});
  // date: -s/--set and an operand other than +FORMAT set the clock.
  add({.name = "date",
       .flags = "Ru",
       .values = "dfr",
       .longs = {"--date=", "--debug", "--file=", "--help", "--iso-8601[=]", "--reference=", "--resolution",
                 "--rfc-3339=", "--rfc-email", "--universal", "--utc", "--version"},
       .refused = {"--set"},
       .operands = O::Dates});
  // find's expression is not made of ordinary options, so the row carries no lists: its kind sends
  // the words to find_words_read_only, which keeps its own table of primaries.
  add({.name = "find", .operands = O::Find});
  // Passing the scan is not enough here. With p alone the command would be run, so
  // read_only_program_words also asks for -v or -V.
  add({.name = "command", .flags = "pvV", .operands = O::Lookup});
  // Only the kind matters in this row: git_words_read_only looks the subcommand up in the separate
  // table built by make_git_subcommands.
  add({.name = "git", .operands = O::Git});
  return v;
}

// The options of git's commands that print differences and history (diff,
// log, show): how the diff is made and printed, which commits are walked and
// how they are shown. Their values may always be the next word, so that
// "--name[=]" marks every valued one: a word git might take as the value is
// judged as an option of its own. --output writes a file, --show-signature
// runs the signing program.
const Longs& git_diff_longs() {
  // Built once on first use and never freed, so nothing that runs at exit can find it destroyed.
  // "--format=" is the one entry with a required value: in "--format %h" the scan takes the next
  // word, and git_words_read_only can judge it. "--pretty[=]" has a value only when it is
  // attached.
  static const auto* v = new Longs{
      "--patch", "--no-patch", "--unified[=]", "--function-context", "--raw", "--patch-with-raw", "--patch-with-stat",
      "--numstat", "--shortstat", "--dirstat[=]", "--cumulative", "--dirstat-by-file[=]", "--check", "--summary",
      "--name-only", "--name-status", "--stat[=]", "--stat-width[=]", "--stat-name-width[=]", "--stat-graph-width[=]",
      "--stat-count[=]", "--compact-summary", "--binary", "--full-index", "--color[=]", "--ws-error-highlight[=]",
      "--abbrev[=]", "--src-prefix[=]", "--dst-prefix[=]", "--line-prefix[=]", "--no-prefix", "--default-prefix",
      "--inter-hunk-context[=]", "--output-indicator-new[=]", "--output-indicator-old[=]",
      "--output-indicator-context[=]", "--break-rewrites[=]", "--find-renames[=]", "--irreversible-delete",
      "--find-copies[=]", "--find-copies-harder", "--no-renames", "--rename-empty", "--follow", "--minimal",
      "--ignore-all-space", "--ignore-space-change", "--ignore-space-at-eol", "--ignore-cr-at-eol",
      "--ignore-blank-lines", "--ignore-matching-lines[=]", "--indent-heuristic", "--patience", "--histogram",
      "--diff-algorithm[=]", "--anchored[=]", "--word-diff[=]", "--word-diff-regex[=]", "--color-words[=]",
      "--color-moved[=]", "--color-moved-ws[=]", "--relative[=]", "--text", "--exit-code", "--quiet", "--ext-diff",
      "--textconv", "--ignore-submodules[=]", "--submodule[=]", "--ita-invisible-in-index", "--ita-visible-in-index",
      "--pickaxe-all", "--pickaxe-regex", "--rotate-to[=]", "--skip-to[=]", "--find-object[=]", "--diff-filter[=]",
      "--cached", "--staged", "--merge-base", "--no-index", "--ours", "--theirs", "--base", "--cc", "--dd",
      "--combined-all-paths", "--remerge-diff", "--diff-merges[=]", "--no-diff-merges", "--full-diff", "--root",
      "--no-color", "--no-ext-diff", "--no-textconv", "--no-abbrev", "--no-relative", "--no-indent-heuristic",
      "--no-color-moved", "--no-color-moved-ws", "--no-follow", "--no-rename-empty", "--no-minimal",
      "--no-function-context", "--no-compact-summary", "--no-full-index", "--no-exit-code", "--no-text",
      "--no-find-copies-harder", "--no-ignore-matching-lines",
      // commits walked
      "--max-count[=]", "--skip[=]", "--since[=]", "--after[=]", "--since-as-filter[=]", "--until[=]", "--before[=]",
      "--max-age[=]", "--min-age[=]", "--author[=]", "--committer[=]", "--grep-reflog[=]", "--grep[=]", "--all-match",
      "--invert-grep", "--regexp-ignore-case", "--basic-regexp", "--extended-regexp", "--fixed-strings",
      "--perl-regexp", "--remove-empty", "--merges", "--no-merges", "--min-parents[=]", "--max-parents[=]",
      "--no-min-parents", "--no-max-parents", "--first-parent", "--exclude-first-parent-only", "--not", "--all",
      "--branches[=]", "--tags[=]", "--remotes[=]", "--glob[=]", "--exclude[=]", "--exclude-hidden[=]", "--reflog",
      "--alternate-refs", "--single-worktree", "--ignore-missing", "--bisect", "--cherry-mark", "--cherry-pick",
      "--left-only", "--right-only", "--cherry", "--walk-reflogs", "--merge", "--boundary", "--simplify-by-decoration",
      "--show-pulls", "--full-history", "--dense", "--sparse", "--simplify-merges", "--ancestry-path[=]",
      "--date-order", "--author-date-order", "--topo-order", "--reverse", "--no-walk[=]", "--do-walk",
      "--in-commit-order",
      // how commits are shown; --pretty and --format are judged by their
      // value (no signature placeholder)
      "--pretty[=]", "--format=", "--abbrev-commit", "--no-abbrev-commit", "--oneline", "--encoding[=]",
      "--expand-tabs[=]", "--no-expand-tabs", "--notes[=]", "--no-notes", "--show-notes[=]", "--standard-notes",
      "--no-standard-notes", "--relative-date", "--date[=]", "--parents", "--children", "--left-right", "--graph",
      "--show-linear-break[=]", "--log-size", "--source", "--no-source", "--use-mailmap", "--no-use-mailmap",
      "--mailmap", "--no-mailmap", "--decorate[=]", "--no-decorate", "--decorate-refs[=]", "--decorate-refs-exclude[=]",
      "--no-decorate-refs", "--no-decorate-refs-exclude", "--clear-decorations", "--no-graph", "--no-quiet"};
  return *v;
}

// Every git subcommand the reader may call read-only, with the options known
// to only read. An option off a row (or one git's parser may read otherwise)
// is asked; options that write, run programs or change refs are listed as
// refused so that abbreviations resolve as git resolves them.
std::vector<ReadOnlyProgram> make_git_subcommands() {
  using O = ReadOnlyOperands;
  std::vector<ReadOnlyProgram> v;
  auto add = [&](ReadOnlyProgram p) { v.push_back(std::move(p)); };
  // diff, log and show read their options by hand: an abbreviation is
  // git's error, and asked here.
  for (std::string_view sub : {"diff", "log", "show"}) {
    // The attached letters take what is left of their word and nothing more: "-U5" stores -U with
    // "5", while "-U 5" stores -U with an empty value and leaves 5 as an operand. The letters in
    // values may use the next word. numbers lets "-3" through as a commit count. With
    // abbreviations off, "--out" matches nothing and fails as unknown rather than as refused.
    add({.name = sub,
         .flags = "pusRzWawbDtrcmiEFPgq",
         .values = "nSGLlO",
         .longs = git_diff_longs(),
         .refused = {"--output", "--show-signature", "--no-show-signature"},
         .numbers = true,
         .attached = "UMCBX",
         .abbreviations = false});
  }
  // -n is a plain flag in this row, unlike in the one for log, where it takes a count; "-n 5"
  // leaves 5 as an operand. --format= and --group[=] keep their values because git_words_read_only
  // judges them afterwards.
  add({.name = "shortlog",
       .flags = "cnse",
       .longs = {"--committer",   "--numbered",     "--summary",    "--email",        "--group[=]",    "--no-committer",
                 "--no-numbered", "--no-summary",   "--no-email",   "--no-group",     "--format=",     "--all",
                 "--branches[=]", "--tags[=]",      "--remotes[=]", "--since[=]",     "--after[=]",    "--until[=]",
                 "--before[=]",   "--author[=]",    "--grep[=]",    "--max-count[=]", "--skip[=]",     "--no-merges",
                 "--merges",      "--first-parent", "--reverse",    "--date[=]",      "--use-mailmap", "--mailmap",
                 "--no-mailmap"},
       .numbers = true,
       .attached = "w",
       .abbreviations = false});
  // u has to be an attached letter: "-uno" is then -u with the value "no", where a flag would
  // leave n and o to fail on their own. With negatable, "--no-ahead-behind" resolves through
  // --ahead-behind, while "--no-renames" has an entry of its own that is found first.
  add({.name = "status",
       .flags = "vsbz",
       .longs = {"--verbose", "--short", "--branch", "--show-stash", "--ahead-behind", "--porcelain[=]", "--long",
                 "--null", "--untracked-files[=]", "--ignored[=]", "--ignore-submodules[=]", "--column[=]",
                 "--no-renames", "--find-renames[=]", "--renames"},
       .attached = "uM",
       .negatable = true});
  // "--exclude" is an exact name and resolves although three longer names begin with it. "--exc"
  // begins all four and is ambiguous.
  add({.name = "ls-files",
       .flags = "ztvfcdmoiksu",
       .values = "xX",
       .longs = {"--cached",
                 "--deleted",
                 "--modified",
                 "--others",
                 "--ignored",
                 "--stage",
                 "--killed",
                 "--directory",
                 "--eol",
                 "--empty-directory",
                 "--unmerged",
                 "--resolve-undo",
                 "--exclude=",
                 "--exclude-from=",
                 "--exclude-per-directory=",
                 "--exclude-standard",
                 "--full-name",
                 "--recurse-submodules",
                 "--error-unmatch",
                 "--with-tree=",
                 "--abbrev[=]",
                 "--debug",
                 "--deduplicate",
                 "--sparse",
                 "--format=",
                 "--null"},
       .negatable = true});
  // describe --dirty refreshes the index and writes it, whatever
  // GIT_OPTIONAL_LOCKS says (--broken asks a child that only reads).
  add({.name = "describe",
       .longs = {"--contains", "--debug", "--all", "--tags", "--long", "--first-parent", "--abbrev[=]", "--exact-match",
                 "--candidates=", "--match=", "--exclude=", "--always", "--broken[=]"},
       .refused = {"--dirty"},
       .negatable = true});
  // negatable still works with abbreviations off, but only for names written in full:
  // "--no-progress" is accepted through --progress, and "--no-prog" is unknown.
  add({.name = "blame",
       .flags = "bfnpctlsew",
       .values = "SL",
       .longs = {"--incremental",    "--root",         "--show-stats",      "--progress",
                 "--score-debug",    "--show-name",    "--show-number",     "--porcelain",
                 "--line-porcelain", "--show-email",   "--ignore-rev=",     "--ignore-revs-file=",
                 "--color-lines",    "--color-by-age", "--minimal",         "--contents=",
                 "--abbrev[=]",      "--reverse",      "--first-parent",    "--since[=]",
                 "--date[=]",        "--encoding[=]",  "--ignore-all-space"},
       .attached = "CM",
       .negatable = true,
       .abbreviations = false});
  add({.name = "cat-file",
       .flags = "eptszZ",
       .longs = {"--allow-unknown-type", "--use-mailmap", "--mailmap", "--batch[=]", "--batch-check[=]",
                 "--batch-command[=]", "--batch-all-objects", "--buffer", "--follow-symlinks", "--unordered",
                 "--textconv", "--filters", "--path="},
       .negatable = true});
  // branch and tag: listing only. Names are patterns of a listing, never
  // new refs (git_words_read_only).
  add({.name = "branch",
       .flags = "avqrli",
       .longs = {"--verbose",        "--quiet",        "--color[=]",    "--remotes",      "--contains[=]",
                 "--no-contains[=]", "--with[=]",      "--without[=]",  "--abbrev[=]",    "--all",
                 "--list",           "--show-current", "--merged[=]",   "--no-merged[=]", "--column[=]",
                 "--sort=",          "--points-at=",   "--ignore-case", "--format=",      "--omit-empty"},
       .refused = {"--track", "--set-upstream", "--set-upstream-to", "--unset-upstream", "--delete", "--move", "--copy",
                   "--create-reflog", "--edit-description", "--force", "--recurse-submodules"},
       .negatable = true});
  // n is attached because its count is optional: "-n5" stores "5", and in "-n v1*" the pattern
  // stays an operand. git_words_read_only counts -n as a listing option, which is what lets that
  // operand pass. The letters that create, sign, verify or delete tags are in no set and fail the
  // scan.
  add({.name = "tag",
       .flags = "li",
       .longs = {"--list", "--column[=]", "--contains[=]", "--no-contains[=]", "--with[=]", "--without[=]",
                 "--merged[=]", "--no-merged[=]", "--sort=", "--points-at[=]", "--format=", "--color[=]",
                 "--ignore-case", "--omit-empty"},
       .refused = {"--delete", "--verify", "--annotate", "--message", "--file", "--edit", "--sign", "--cleanup",
                   "--local-user", "--force", "--create-reflog", "--trailer"},
       .attached = "n",
       .negatable = true});
  // remote: its own words (get-url, show -n) are judged by
  // git_words_read_only.
  add({.name = "remote", .flags = "v", .longs = {"--verbose"}, .operands = O::Text});
  // rev-parse prints what it is given, options it does not know included.
  add({.name = "rev-parse", .any_word = true, .operands = O::Text});
  return v;
}

// find's primaries that only test or print to standard output, with the
// number of words each takes.
const std::vector<std::pair<std::string_view, int>>& find_read_primaries() {
  // A primary that is not in this table makes the whole command fail, which is how -exec, -ok,
  // -delete and -fprint are kept out. The number must match what find consumes: one too few and a
  // pattern is judged as a primary, one too many and the primary after it is passed over unjudged.
  // Operators and brackets are listed with 0 because their nesting is not checked; the order of
  // the entries has no meaning.
  static const auto* v = new std::vector<std::pair<std::string_view, int>>{
      {"-name", 1},
      {"-iname", 1},
      {"-path", 1},
      {"-ipath", 1},
      {"-wholename", 1},
      {"-iwholename", 1},
      {"-regex", 1},
      {"-iregex", 1},
      {"-lname", 1},
      {"-ilname", 1},
      {"-type", 1},
      {"-xtype", 1},
      {"-size", 1},
      {"-mtime", 1},
      {"-mmin", 1},
      {"-atime", 1},
      {"-amin", 1},
      {"-ctime", 1},
      {"-cmin", 1},
      {"-used", 1},
      {"-newer", 1},
      {"-anewer", 1},
      {"-cnewer", 1},
      {"-perm", 1},
      {"-user", 1},
      {"-group", 1},
      {"-uid", 1},
      {"-gid", 1},
      {"-links", 1},
      {"-inum", 1},
      {"-samefile", 1},
      {"-fstype", 1},
      {"-maxdepth", 1},
      {"-mindepth", 1},
      {"-regextype", 1},
      {"-printf", 1},
      {"-nouser", 0},
      {"-nogroup", 0},
      {"-empty", 0},
      {"-readable", 0},
      {"-writable", 0},
      {"-executable", 0},
      {"-true", 0},
      {"-false", 0},
      {"-depth", 0},
      {"-mount", 0},
      {"-xdev", 0},
      {"-noleaf", 0},
      {"-follow", 0},
      {"-daystart", 0},
      {"-ignore_readdir_race", 0},
      {"-noignore_readdir_race", 0},
      {"-warn", 0},
      {"-nowarn", 0},
      {"-print", 0},
      {"-print0", 0},
      {"-ls", 0},
      {"-prune", 0},
      {"-quit", 0},
      {"-not", 0},
      {"!", 0},
      {"(", 0},
      {")", 0},
      {"-a", 0},
      {"-and", 0},
      {"-o", 0},
      {"-or", 0},
      {",", 0},
  };
  return *v;
}

// -newerXY: X and Y among a, B, c, m, and Y also t.
bool find_newer_primary(std::string_view w) {
  // "-newer" is 6 characters, so a full -newerXY has exactly 8, with X at index 6 and Y at index
  // 7. "-newermt" passes, "-newertm" does not, and plain "-newer" is found in the table instead.
  if (w.size() != 8 || !w.starts_with("-newer")) return false;
  return ro_has("aBcm", w[6]) && ro_has("aBcmt", w[7]);
}

// Reads the words in find's own order with one index that only moves forward: leading options,
// start points, then the expression. The words a primary takes are skipped and not judged, so in
// "find . -name -delete" the last word is a pattern, while "find . -name x -delete" returns false.
bool find_words_read_only(const std::vector<std::string>& w) {
  // w[0] is the program's own name.
  size_t i = 1;
  // Leading options: symbolic links followed or not, an optimisation level.
  for (; i < w.size(); i++) {
    const std::string& a = w[i];
    if (a == "-H" || a == "-L" || a == "-P") continue;
    // Only the three-character forms -O0 to -O3 match. Any other leading option, such as -D, ends
    // this loop, begins the expression below because of its dash, and fails there since the table
    // lacks it.
    if (a.size() == 3 && a.starts_with("-O") && a[2] >= '0' && a[2] <= '3') continue;
    break;
  }
  // Start points: up to the first word that begins an expression.
  for (; i < w.size(); i++) {
    const std::string& a = w[i];
    // An empty word counts as a start point; testing for it first is also what makes reading a[0]
    // meaningful.
    if (!a.empty() && (a[0] == '-' || a == "(" || a == "!" || a == ")" || a == ",")) break;
  }
  for (; i < w.size(); i++) {
    const std::string& a = w[i];
    if (find_newer_primary(a)) {
      // Steps over the reference word, and the loop's own increment then steps past it. If the
      // word is missing, the loop simply ends and the result is true.
      i++;
      continue;
    }
    auto it = std::find_if(find_read_primaries().begin(), find_read_primaries().end(),
                           [&](const auto& p) { return p.first == a; });
    // This also rejects a path that comes after the expression has begun: in "find -name x dir"
    // the word "dir" is looked up as a primary and is not found.
    if (it == find_read_primaries().end()) return false;
    // Moves to the last word the primary takes; the loop's increment then reaches the next
    // primary. With -name at index 2 the pattern is at 3, and reading goes on at 4.
    i += static_cast<size_t>(it->second);
    if (i >= w.size() && it->second > 0) return true;  // find reports the missing value
  }
  return true;
}

}  // namespace

// The table is built on the first call and never changed or freed afterwards. read_only_program
// hands out pointers into it, so they stay valid for the rest of the run; adding rows later could
// move the vector's storage and break them.
const std::vector<ReadOnlyProgram>& read_only_programs() {
  static const auto* v = new std::vector<ReadOnlyProgram>(make_read_only_programs());
  return *v;
}

// Looks for the exact name, so a path such as "/bin/ls" finds nothing unless the caller has
// reduced it to "ls". Returns nullptr for a program without a row, which callers have to test
// before using the row.
const ReadOnlyProgram* read_only_program(std::string_view name) {
  for (const auto& p : read_only_programs())
    if (p.name == name) return &p;
  return nullptr;
}

// Kept apart from the table of programs because names overlap in meaning: "diff" is a program
// there and a git subcommand here, with different options.
const std::vector<ReadOnlyProgram>& read_only_git_subcommands() {
  static const auto* v = new std::vector<ReadOnlyProgram>(make_git_subcommands());
  return *v;
}

// Returns a pointer into the table above, valid for the rest of the run, or nullptr for a
// subcommand without a row.
const ReadOnlyProgram* read_only_git_subcommand(std::string_view name) {
  for (const auto& p : read_only_git_subcommands())
    if (p.name == name) return &p;
  return nullptr;
}

// Judges a whole git command. words[0] is git and words[1] has to be the subcommand already: an
// option placed before it, as in "git -C dir log", is looked up as a subcommand, finds no row and
// gives false. rev-parse and remote are decided by hand; the others go through the option scan,
// then the check of format values and the rule for branch and tag names.
bool git_words_read_only(const std::vector<std::string>& words) {
  if (words.size() < 2) return false;
  const ReadOnlyProgram* row = read_only_git_subcommand(words[1]);
  if (!row) return false;
  const std::string& sub = words[1];
  // Dropping the first word puts the subcommand at index 0, the place where scan_read_only_options
  // expects the program's name.
  const std::vector<std::string> w(words.begin() + 1, words.end());
  if (sub == "rev-parse") return true;
  if (sub == "remote") {
    // Only the -v options may come before remote's own word. The first other word decides the
    // result, so the loop does not reach a second one.
    for (size_t i = 1; i < w.size(); i++) {
      const std::string& a = w[i];
      if (a == "-v" || a == "--verbose") continue;
      // What follows get-url is not looked at, since that word reads the configured address
      // whatever remote is named.
      if (a == "get-url") return true;
      // show contacts each remote named unless -n keeps it to the
      // configuration.
      if (a == "show") {
        bool names = false;
        // Looks through all the words after show, because -n may come after the name: "show
        // origin" gives false, while "show -n origin" and "show origin -n" both give true.
        for (size_t k = i + 1; k < w.size(); k++) {
          if (w[k] == "-n") return true;
          if (w[k] == "--") {
            // Everything after "--" is a name, even one spelled "-n", so it is enough to know
            // whether at least one word follows.
            names = names || k + 1 < w.size();
            break;
          }
          // An empty word counts as a name. Options other than -n are neither a name nor a
          // permission, so they leave the result to the rest of the words.
          if (w[k].empty() || w[k][0] != '-') names = true;
        }
        return !names;  // without names it only lists them
      }
      // Reached for the words that change the configuration or contact a remote, such as add,
      // remove, set-url and update, and for any word not known here.
      return false;
    }
    // Plain "git remote", with or without -v, lists the remotes.
    return true;
  }
  ReadOnlyOptions o = scan_read_only_options(*row, w);
  if (!o.ok) return false;
  bool listing = false;
  // The scan stores a long option under its full name, so the comparisons here also hold for one
  // that was abbreviated on the line: "--cont" arrives as "--contains". An option without a value
  // has nothing to judge in the inner loop.
  for (const auto& opt : o.options) {
    for (const auto& v : opt.values)
      if ((opt.name == "--format" || opt.name == "--pretty" ||
           (opt.name == "--group" && str::trim_left_space(v).starts_with("format:"))) &&
          git_format_verifies(v))
        return false;
    // A negated option is stored with its "--no-" name, so "git branch --no-list x" does not count
    // as a listing. "--no-contains" and "--no-merged" do count: they are entries of their own in
    // the rows, and they are filters of a listing. Options that only shape the output, such as
    // --sort or --column, are left out, so they do not turn a name into a pattern.
    static const std::vector<std::string_view> kListing = {"-l",          "--list",    "--contains", "--no-contains",
                                                           "--with",      "--without", "--merged",   "--no-merged",
                                                           "--points-at", "-n"};
    if (std::find(kListing.begin(), kListing.end(), opt.name) != kListing.end()) listing = true;
  }
  // branch and tag: a name without a listing option creates a branch or a
  // tag.
  if ((sub == "branch" || sub == "tag") && !o.operands.empty() && !listing) return false;
  // What is left either has no operand that could become a ref or reads what it names: "git
  // branch" and "git tag -l v1*" come here, and "git branch new" does not.
  return true;
}

// Splits the words after w[0] into options and operands as the program itself would, checking each
// option against the row. It stops at the first one it cannot accept and returns with ok false and
// the reason in why; the lists then hold only what came before, so callers must test ok first.
// Options may follow operands, except for awk.
ReadOnlyOptions scan_read_only_options(const ReadOnlyProgram& p, const std::vector<std::string>& w) {
  ReadOnlyOptions out;
  // Kept as two lists so that a refused option is still recognised by name. Resolution searches
  // both, and a hit in refused ends the scan.
  std::vector<RoLong> allowed, refused;
  for (auto s : p.longs) allowed.push_back(ro_parse_long(s));
  for (auto s : p.refused) refused.push_back(ro_parse_long(s));
  // Marks the result as failed and returns a copy of it, so that each place that gives up can do
  // so in one statement.
  auto fail = [&](std::string why) {
    out.ok = false;
    out.why = std::move(why);
    return out;
  };
  bool end_of_options = false;
  // awk takes no option after its program text.
  const bool stops_at_operand = p.operands == ReadOnlyOperands::Awk;
  // i is also advanced inside the body when an option takes the next words as its values, which
  // keeps those words from being judged again.
  for (size_t i = 1; i < w.size(); i++) {
    const std::string& a = w[i];
    // A lone "-", the usual name of standard input, and an empty word are operands. So is
    // everything after "--", whatever it looks like.
    if (end_of_options || a.size() < 2 || a[0] != '-') {
      out.operands.push_back(a);
      // In "awk '{print}' -f x" the words after the program text are operands and no longer
      // options. Other programs go on accepting options after an operand.
      if (stops_at_operand) end_of_options = true;
      continue;
    }
    // The mark itself is not stored as an operand. A second "--" is, since the test above catches
    // it once the options have ended.
    if (a == "--") {
      end_of_options = true;
      continue;
    }
    if (a.starts_with("--")) {
      size_t eq = a.find('=');
      // With no '=' in the word, eq is npos and the name is the whole word. The view points into
      // w, which does not change during the scan.
      std::string_view name = std::string_view(a).substr(0, eq);
      // As getopt_long resolves it: an exact name, else the one option the
      // name begins. git's parser reads "--no-NAME" as NAME turned off.
      const RoLong* found = nullptr;
      bool is_refused = false, negated = false;
      // Sets found and is_refused for the name n. It returns false only when a shortened name fits
      // more than one option; a name that fits none returns true with found still null, and the
      // code after the call handles that.
      auto resolve = [&](std::string_view n) -> bool {
        int matches = 0;
        // Pass 0 looks for the exact name, and pass 1, skipped when the row turns abbreviations
        // off or a name was found, for names that begin with n. The order lets "--canonicalize"
        // win over "--canonicalize-existing".
        for (int pass = 0; pass < (p.abbreviations ? 2 : 1) && !found; pass++) {
          // Both lists take part, so an abbreviation shared by an allowed and a refused option
          // counts two matches. Searching only the allowed ones would make grep's "--de" resolve
          // to --devices although the program sees two candidates.
          for (auto* list : {&allowed, &refused}) {
            for (const auto& o : *list) {
              bool hit = pass == 0 ? o.name == n : o.name.starts_with(n);
              if (!hit) continue;
              matches++;
              // Points into one of the two vectors above, which are complete by now; adding to
              // them after this would leave the pointer dangling.
              found = &o;
              is_refused = list == &refused;
            }
          }
          if (pass == 1 && matches > 1) return false;
        }
        return true;
      };
      if (!resolve(name)) return fail("ambiguous option " + std::string(name));
      // Tried only after the name as written, so an entry that itself begins with "--no-" is found
      // as such. The length test asks for at least one character after the five of "--no-"; an
      // empty rest would begin every option.
      if (!found && p.negatable && name.starts_with("--no-") && name.size() > 5) {
        // With status, "--no-verb" is looked up as "--verb", resolves to --verbose and is stored
        // as "--no-verbose".
        if (!resolve("--" + std::string(name.substr(5)))) return fail("ambiguous option " + std::string(name));
        negated = found != nullptr;
      }
      if (!found) return fail("option " + std::string(name) + " is not known to only read");
      // Comes before the negated case, so turning a refused option off is refused too:
      // "--no-dirty" for describe resolves to --dirty and fails here.
      if (is_refused) return fail("option " + std::string(found->name) + " writes, runs or is not known to only read");
      if (negated) {
        if (eq != std::string::npos) return fail("option " + std::string(name) + " takes no value");
        // substr(2) drops the leading "--" of the full name, so "--verbose" is stored as
        // "--no-verbose", with no values.
        out.options.push_back({"--no-" + std::string(found->name.substr(2)), {}});
        continue;
      }
      // Stores the row's spelling and not the typed one, so that later checks can compare with
      // full names.
      ReadOnlyOption opt{std::string(found->name), {}};
      if (eq != std::string::npos) {
        // An attached value fits an option that takes one word or an optional value. It does not
        // fit a flag, nor one that takes two words: jq's "--arg=x" fails here.
        if (found->values != 1 && !found->optional) return fail("option " + std::string(name) + " takes no value");
        // "--name=" with nothing after it stores an empty value, which is not the same as no
        // value.
        opt.values.push_back(a.substr(eq + 1));
      } else {
        // A required value is the next word even when it begins with a dash. An optional one has a
        // count of 0, so the loop does nothing: in "--color auto" the second word is left to
        // become an operand.
        for (int k = 0; k < found->values; k++) {
          if (i + 1 >= w.size()) return fail("option " + std::string(name) + " lacks its value");
          opt.values.push_back(w[++i]);
        }
      }
      out.options.push_back(std::move(opt));
      continue;
    }
    // Has to come before the letters are read, because the digits are in no letter set of the rows
    // that set numbers. The word is dropped: it is kept neither as an option nor as an operand.
    if (p.numbers && ro_is_number(a)) continue;
    // Reads a cluster from left to right until a letter takes the rest. In sed's "-ne p", n is
    // stored as a flag, then e ends its word and takes "p" from the next one.
    for (size_t j = 1; j < a.size(); j++) {
      char c = a[j];
      // flags is looked at first, so a letter listed there is a plain flag even if another set of
      // the row holds it too.
      if (ro_has(p.flags, c)) {
        out.options.push_back({std::string{'-', c}, {}});
        continue;
      }
      // The rest of the word is the value, empty when the letter is last, and the next word is
      // left alone. "-uno" for status stores -u with "no".
      if (ro_has(p.attached, c)) {
        out.options.push_back({std::string{'-', c}, {a.substr(j + 1)}});
        break;
      }
      // This is where a letter missing from the row ends the scan, however many good letters came
      // before it in the cluster. A dash inside a cluster ends it as well.
      if (!ro_has(p.values, c)) return fail(std::string("option -") + c + " is not known to only read");
      ReadOnlyOption opt{std::string{'-', c}, {}};
      // "-n5" takes "5" from its own word and "-n 5" takes the next one; both store the same
      // option and value.
      if (j + 1 < a.size()) {
        opt.values.push_back(a.substr(j + 1));
      } else {
        if (i + 1 >= w.size()) return fail(std::string("option -") + c + " lacks its value");
        opt.values.push_back(w[++i]);
      }
      out.options.push_back(std::move(opt));
      break;
    }
  }
  return out;
}

// Shared by the printenv check and by harmless_expansion, so a name added here is allowed both as
// printenv's operand and as an expansion. Add only variables whose value may be shown. The
// comparison is exact and case counts.
const std::vector<std::string_view>& harmless_variable_names() {
  static const std::vector<std::string_view> kNames = {"HOME",
                                                       "PATH",
                                                       "USER",
                                                       "LOGNAME",
                                                       "SHELL",
                                                       "PWD",
                                                       "OLDPWD",
                                                       "LANG",
                                                       "LANGUAGE",
                                                       "LC_ALL",
                                                       "LC_CTYPE",
                                                       "LC_MESSAGES",
                                                       "LC_COLLATE",
                                                       "LC_NUMERIC",
                                                       "LC_TIME",
                                                       "TERM",
                                                       "COLORTERM",
                                                       "TZ",
                                                       "TMPDIR",
                                                       "EDITOR",
                                                       "VISUAL",
                                                       "PAGER",
                                                       "HOSTNAME",
                                                       "SHLVL",
                                                       "COLUMNS",
                                                       "LINES",
                                                       "XDG_CONFIG_HOME",
                                                       "XDG_DATA_HOME",
                                                       "XDG_CACHE_HOME",
                                                       "XDG_STATE_HOME",
                                                       "XDG_RUNTIME_DIR",
                                                       "GOPATH",
                                                       "GOROOT",
                                                       "JAVA_HOME",
                                                       "VIRTUAL_ENV",
                                                       "CONDA_PREFIX",
                                                       "NODE_ENV",
                                                       "CI",
                                                       "DISPLAY",
                                                       "MANPATH",
                                                       "PKG_CONFIG_PATH",
                                                       "CC",
                                                       "CXX"};
  return kNames;
}

// Takes the name without its dollar sign and returns true when expanding it cannot bring in a
// value from outside the list of harmless variables.
bool harmless_expansion(std::string_view name) {
  // Must come first: an empty name contains no character other than digits, so the test for a
  // positional parameter below would accept it.
  if (name.empty()) return false;
  // $@, $*, $#, $?, $-, $$, $!, $0, $1...: what the shell itself holds,
  // never a value from the environment.
  if (name.size() == 1 && std::string_view("@*#?-$!").find(name[0]) != std::string_view::npos) return true;
  // All digits means a positional parameter, of any length: both "1" and "10".
  if (name.find_first_not_of("0123456789") == std::string_view::npos) return true;
  const auto& names = harmless_variable_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Errs towards true: it returns true whenever the word might reach a process's environment, and
// false only when the tests below rule that out. glob says that the shell may expand the word as a
// pattern.
bool may_name_process_environment(std::string_view word, bool glob) {
  // A path to a file named environ, wherever it lies (a bare word is a
  // file of the working directory, judged by where that is).
  if (word.find('/') != std::string_view::npos) {
    // Compares whole components, so "/srv/environ/x" is caught and "/srv/environment" is not. A
    // pattern such as "/proc/self/env*" has no such component and is left to the tests below.
    for (const auto& e : str::split(word, "/"))
      if (e == "environ") return true;
  }
  auto starts = [](std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; };
  if (glob) {
    // A pattern whose literal start names no directory but the root, or
    // only climbs, may expand to any path under /proc.
    std::string_view lit = word.substr(0, word.find_first_of("*?["));
    size_t slash = lit.rfind('/');
    const std::string dir = slash == std::string_view::npos ? "" : path::clean(lit.substr(0, slash + 1));
    if (!lit.empty() && lit[0] == '/' && dir == "/") return true;
    // A pattern that climbs out of the working directory may end at the root, and how deep that
    // directory lies is not known here. A relative pattern that does not climb goes on and returns
    // false at the next test.
    if (dir == ".." || starts(dir, "../")) return true;
  }
  if (word.empty() || word[0] != '/') return false;
  // The comparison uses the cleaned path, so a detour in the spelling does not decide the result.
  const std::string c = path::clean(word);
  // The second test includes the slash, so "/process" is not taken for something under /proc.
  if (c != "/proc" && !starts(c, "/proc/")) return false;
  // Under /proc: a file of the system's own, or a harmless file of a
  // process; anything else (a directory, a pattern, the environment, a
  // process's root or working directory) may reach the environment.
  static const std::vector<std::string_view> kProcessFiles = {
      "status", "stat", "statm", "cmdline", "comm", "limits", "cgroup", "mounts", "mountinfo", "io", "oom_score"};
  // The directory itself: a program that walks it would come to every process.
  if (c == "/proc") return true;
  // Drops the 6 characters of "/proc/", so "/proc/self/status" becomes "self" and "status".
  std::vector<std::string> parts = str::split(std::string_view(c).substr(6), "/");
  // Looked for whatever glob says: a wildcard, a dollar sign or a backquote means the final path
  // is not known yet.
  if (parts.empty() || c.find_first_of("*?[$`") != std::string::npos) return true;
  // A process directory is self, thread-self or a number. The test for empty is needed because an
  // empty name contains no character other than digits.
  auto process = [](std::string_view e) {
    return e == "self" || e == "thread-self" || (!e.empty() && e.find_first_not_of("0123456789") == std::string::npos);
  };
  // One component: "/proc/cpuinfo" gives false, a process directory gives true, and so do the
  // directories sys, net and driver.
  if (parts.size() == 1) return process(parts[0]) || parts[0] == "sys" || parts[0] == "net" || parts[0] == "driver";
  // Two components below a process: "/proc/self/status" is in the list and gives false,
  // "/proc/1/maps" is not and gives true.
  if (parts.size() == 2 && process(parts[0]))
    return std::find(kProcessFiles.begin(), kProcessFiles.end(), parts[1]) == kProcessFiles.end();
  // Anything deeper, or two components that do not start with a process, such as
  // "/proc/sys/kernel", is treated as able to reach it.
  return true;
}

// Decides whether a command line for the row p only reads. The kinds with a grammar of their own
// are settled in the first switch; for the others the options are scanned first, and the second
// switch then judges the operands and program texts. w[0] is the program's name.
bool read_only_program_words(const ReadOnlyProgram& p, const std::vector<std::string>& w) {
  // These three kinds have to leave before the scan below, whose rules would reject their words:
  // find's primaries, for one, would be read as clusters of letters.
  switch (p.operands) {
    case ReadOnlyOperands::Text: return true;
    case ReadOnlyOperands::Find: return find_words_read_only(w);
    case ReadOnlyOperands::Git: return git_words_read_only(w);
    default: break;
  }
  ReadOnlyOptions o = scan_read_only_options(p, w);
  if (!o.ok) return false;
  // Collects the values of an option under its short and its long name, in the order of the
  // command line. That order matters, because the pieces are joined into one program text.
  auto given = [&](std::string_view short_name, std::string_view long_name) {
    std::vector<std::string> texts;
    for (const auto& opt : o.options)
      if (opt.name == short_name || opt.name == long_name)
        texts.insert(texts.end(), opt.values.begin(), opt.values.end());
    return texts;
  };
  switch (p.operands) {
    case ReadOnlyOperands::Lookup:
      // command only looks the name up with -v or -V; without them it runs it.
      for (const auto& opt : o.options)
        if (opt.name == "-v" || opt.name == "-V") return true;
      return false;
    case ReadOnlyOperands::Variable: {
      // Exactly one operand is accepted: with none, printenv prints the whole environment, and
      // "printenv HOME PATH" is turned down even though both names are harmless.
      if (o.operands.size() != 1) return false;
      const auto& names = harmless_variable_names();
      return std::find(names.begin(), names.end(), o.operands[0]) != names.end();
    }
    case ReadOnlyOperands::Dates:
      // "date +%F" passes and so does plain "date"; a first operand such as "01011200" would set
      // the clock and gives false. The text of -d is an option's value and does not appear among
      // the operands.
      for (const auto& a : o.operands)
        if (!a.starts_with("+")) return false;
      return true;
    case ReadOnlyOperands::Sed: {
      // With -e or --expression all the operands are input files. Without them the first operand
      // is the script, the same choice sed makes; judging the wrong word would let the real script
      // go unread.
      std::vector<std::string> scripts = given("-e", "--expression");
      if (scripts.empty()) {
        if (o.operands.empty()) return true;  // sed reports the missing script
        scripts.push_back(o.operands[0]);
      }
      // The pieces are judged as one text, because a command begun in one piece can go on in the
      // next.
      return !sed_script_has_side_effects(join_program_texts(scripts));
    }
    case ReadOnlyOperands::Files:
      // diff -r follows the links it meets in the trees it compares (one
      // to /proc/self reads the environment) unless told not to.
      if (p.name == "diff") {
        // The scan has turned abbreviations into full names, so two spellings are enough for the
        // recursive option. "diff a b" passes, "diff -r a b" does not, and "diff -r
        // --no-dereference a b" passes again.
        bool recursive = false, plain = false;
        for (const auto& opt : o.options) {
          recursive = recursive || opt.name == "-r" || opt.name == "--recursive";
          plain = plain || opt.name == "--no-dereference";
        }
        return !recursive || plain;
      }
      return true;
    // The first operand is the filter, and this relies on the value counts of the row: in "jq
    // --arg a b .x" the words a and b are taken by --arg, which leaves .x. With a count of 1, b
    // would be judged instead. With no operand there is no filter to judge.
    case ReadOnlyOperands::Jq: return o.operands.empty() || jq_program_read_only(o.operands[0]);
    case ReadOnlyOperands::Awk: {
      std::vector<std::string> texts = given("-e", "--source");
      // Index of the first operand that is not the program text: 0 when -e or --source gave the
      // program, 1 when the first operand is the program itself.
      size_t files_from = 0;
      if (texts.empty()) {
        if (o.operands.empty()) return true;  // awk reports the missing program
        texts.push_back(o.operands[0]);
        files_from = 1;
      }
      // gawk opens an operand /inet/... as a network connection.
      for (size_t k = files_from; k < o.operands.size(); k++)
        if (o.operands[k].find("/inet") != std::string::npos) return false;
      // A variable set on the command line can serve as a file name inside the program, so its
      // value gets the same test as the operands.
      for (const auto& v : given("-v", "--assign"))
        if (v.find("/inet") != std::string::npos) return false;
      return !awk_program_has_side_effects(join_program_texts(texts));
    }
    // For the remaining kinds, accepted options are all that is required.
    default: return true;
  }
}

// Puts a newline between the pieces, as sed and gawk do with repeated -e, so {"a", "b"} becomes
// "a", a line break and "b". There is none after the last piece, and an empty list gives an empty
// string.
std::string join_program_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); i++) {
    if (i > 0) out += '\n';
    out += texts[i];
  }
  return out;
}

// The names a jq program may use as bare words; jq_program_read_only rejects any other. env is
// absent because it returns the environment, and so are def, import and include. A name added here
// is accepted with any arguments, so it must neither read files nor show the environment.
const std::vector<std::string_view>& jq_known_names() {
  static const std::vector<std::string_view> kNames = {
      // Keywords and literals (import and include load modules, and a
      // definition may shadow a built-in where its scope ends: not here).
      "if", "then", "elif", "else", "end", "as", "reduce", "foreach", "try", "catch", "label", "break", "and", "or",
      "true", "false", "null",
      // Built-ins that compute on their input and arguments only.
      "IN", "INDEX", "JOIN", "acos", "acosh", "add", "all", "any", "arrays", "ascii_downcase", "ascii_upcase", "asin",
      "asinh", "atan", "atan2", "atanh", "booleans", "bsearch", "builtins", "capture", "cbrt", "ceil", "combinations",
      "contains", "copysign", "cos", "cosh", "debug", "del", "delpaths", "drem", "empty", "endswith", "erf", "erfc",
      "error", "exp", "exp10", "exp2", "explode", "expm1", "fabs", "fdim", "finites", "first", "flatten", "floor",
      "fma", "fmax", "fmin", "fmod", "format", "frexp", "from_entries", "fromdate", "fromdateiso8601", "fromjson",
      "fromstream", "gamma", "getpath", "gmtime", "group_by", "gsub", "halt", "halt_error", "has", "hypot", "implode",
      "in", "index", "indices", "infinite", "input", "input_filename", "input_line_number", "inputs", "inside",
      "isempty", "isfinite", "isinfinite", "isnan", "isnormal", "iterables", "j0", "j1", "jn", "join", "keys",
      "keys_unsorted", "last", "ldexp", "leaf_paths", "length", "lgamma", "lgamma_r", "limit", "localtime", "log",
      "log10", "log1p", "log2", "logb", "ltrimstr", "map", "map_values", "match", "max", "max_by", "min", "min_by",
      "mktime", "modf", "nan", "nearbyint", "nextafter", "nexttoward", "normals", "not", "now", "nth", "nulls",
      "numbers", "objects", "path", "paths", "pow", "pow10", "range", "recurse", "recurse_down", "remainder", "repeat",
      "reverse", "rindex", "rint", "round", "rtrimstr", "scalars", "scalars_or_empty", "scalb", "scalbln", "scan",
      "select", "setpath", "significand", "sin", "sinh", "sort", "sort_by", "split", "splits", "sqrt", "startswith",
      "stderr", "strflocaltime", "strftime", "strings", "strptime", "sub", "tan", "tanh", "test", "tgamma",
      "to_entries", "todate", "todateiso8601", "tojson", "tonumber", "tostream", "tostring", "transpose", "trunc",
      "truncate_stream", "type", "unique", "unique_by", "until", "utf8bytelength", "values", "walk", "while",
      "with_entries", "y0", "y1", "yn", "abs", "toarray", "pick", "trim", "ltrim", "rtrim", "have_literal_numbers",
      "have_decnum"};
  return kNames;
}

namespace {

bool jq_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool jq_name_char(char c) { return jq_name_start(c) || (c >= '0' && c <= '9'); }

// A variable the program binds or jq fills from the command line: jq's own
// ($ENV, $__prog_name and the like) are written in capitals or begin with
// "__"; of those only $__loc__ and $ARGS are known to show nothing else.
bool jq_variable_known(std::string_view name) {
  // These two have to be let through before the general rules, which would reject both: __loc__
  // begins with "__", and ARGS has no small letter.
  if (name == "__loc__" || name == "ARGS") return true;
  // Needed because of names like __prog_name, which contain small letters and would pass the last
  // test.
  if (name.starts_with("__")) return false;
  // One small letter anywhere is enough: "x" and "myVar" pass, ENV does not. A variable the user
  // named in capitals, such as FOO, is turned down with it.
  return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

// Walks the filter once from left to right and returns false at the first thing it cannot place: a
// bare word that is not a known name, a field or an object key, an unknown variable or format, a
// bracket that does not match. It does not check jq's grammar, so true means that nothing unknown
// was named, not that the program is valid.
bool jq_program_read_only(std::string_view p) {
  static const std::vector<std::string_view> kFormats = {"text", "json",   "html",    "uri",    "csv",    "tsv",
                                                         "sh",   "base64", "base64d", "base32", "base32d"};
  const auto& known = jq_known_names();
  auto listed = [](const auto& list, std::string_view n) {
    return std::find(list.begin(), list.end(), n) != list.end();
  };
  // Where each byte stands: code (with the brackets open around it) or a
  // string; an interpolation \( ... ) is code inside a string.
  struct Level {
    // A level is either the inside of a string or a stretch of code; brackets is used only for
    // code.
    bool string = false;
    std::vector<char> brackets;  // open ( [ { of this code level
  };
  // The bottom level is the program's own code and is never popped: a quote removes only a string
  // level pushed earlier, and a closing bracket removes a level only when there is more than one.
  // stack.back() is therefore valid at every step.
  std::vector<Level> stack = {Level{}};
  auto skip_blanks = [&](size_t k) {
    while (k < p.size() && (p[k] == ' ' || p[k] == '\t' || p[k] == '\n' || p[k] == '\r')) k++;
    return k;
  };
  auto blanks_before = [&](size_t k) {
    while (k > 0 && (p[k - 1] == ' ' || p[k - 1] == '\t' || p[k - 1] == '\n' || p[k - 1] == '\r')) k--;
    return k;
  };
  for (size_t i = 0; i < p.size(); i++) {
    const char c = p[i];
    // A reference into the vector, which a push_back may move. The branches that push use
    // stack.back() afterwards or leave the iteration, and any new code must not touch top after a
    // push.
    Level& top = stack.back();
    if (top.string) {
      if (c == '\\') {
        if (i + 1 < p.size() && p[i + 1] == '(') {
          stack.push_back(Level{});
          // The "(" of the interpolation is entered as the new level's first bracket, so its
          // matching ")" is what empties the level. In "a\(f(1))b" the inner pair opens and closes
          // first, and the second ")" returns to the string.
          stack.back().brackets.push_back('(');
        }
        // Steps over the character after the backslash, whether it opened an interpolation or was
        // escaped. Without this an escaped quote would end the string too early and its text would
        // be read as code.
        i++;
        continue;
      }
      if (c == '"') stack.pop_back();
      continue;
    }
    if (c == '"') {
      stack.push_back(Level{.string = true, .brackets = {}});
      continue;
    }
    if (c == '#') {
      // A comment to the end of the line; one continued by a backslash is
      // read differently by jq's versions.
      size_t e = p.find('\n', i);
      std::string_view comment = p.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
      if (comment.ends_with('\\') || comment.find('\r') != std::string_view::npos) return false;
      // The comment runs to the end of the text. Leaving the loop, and not the function, keeps the
      // final check for open brackets and strings.
      if (e == std::string_view::npos) break;
      i = e;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') {
      top.brackets.push_back(c);
      continue;
    }
    if (c == ')' || c == ']' || c == '}') {
      const char open = c == ')' ? '(' : c == ']' ? '[' : '{';
      // A closing bracket must match the most recent open one of its own level, so a bracket
      // opened outside a string cannot be closed from an interpolation inside it.
      if (top.brackets.empty() || top.brackets.back() != open) return false;
      top.brackets.pop_back();
      // The ")" that closes an interpolation returns to its string.
      if (top.brackets.empty() && stack.size() > 1) stack.pop_back();
      continue;
    }
    if (c == '$' || c == '@') {
      // Blanks are accepted between "$" and the name, so "$ ENV" is judged like "$ENV". After "@"
      // the name has to follow at once.
      size_t k = c == '$' ? skip_blanks(i + 1) : i + 1;
      size_t e = k;
      while (e < p.size() && jq_name_char(p[e])) e++;
      std::string_view name = p.substr(k, e - k);
      // A "$" or "@" with no name after it, or with a digit there, is not understood and fails.
      if (name.empty() || !jq_name_start(name[0])) return false;
      if (c == '$' ? !jq_variable_known(name) : !listed(kFormats, name)) return false;
      // Leaves i on the last character of the name, because the loop's increment steps to the one
      // after it.
      i = e - 1;
      continue;
    }
    // Operators, dots, blanks and other punctuation name nothing and are passed over.
    if (!jq_name_char(c)) continue;
    size_t e = i;
    while (e < p.size() && jq_name_char(p[e])) e++;
    std::string_view name = p.substr(i, e - i);
    // i is moved to the end of the word on the next line, while the tests for a field and for a
    // key still need the place where it began.
    const size_t start = i;
    i = e - 1;
    // Digits count as name characters, so "1e5" is read as one word and its e is not mistaken for
    // a name.
    if (!jq_name_start(name[0])) continue;  // a number (1e5)
    // A field: .name, but not after ".." or a number's "1.".
    if (start > 0 && p[start - 1] == '.' &&
        !(start > 1 && (p[start - 2] == '.' || (p[start - 2] >= '0' && p[start - 2] <= '9'))))
      continue;
    // A module's name (mod::f) is known only through an import.
    if (e + 1 < p.size() && p[e] == ':' && p[e + 1] == ':') return false;
    // An object's key ({name: ...}, {name}, which reads .name).
    if (!top.brackets.empty() && top.brackets.back() == '{') {
      // before is the index just past the last character ahead of the name that is not blank, and
      // after the index of the next one behind it. In "{env: 1}" they meet "{" and ":", so env is
      // a key. In "{a: env}" the character ahead is ":", so env is an expression and goes on to
      // the list of known names.
      size_t before = blanks_before(start);
      size_t after = skip_blanks(e);
      if (before > 0 && (p[before - 1] == '{' || p[before - 1] == ',') && after < p.size() &&
          (p[after] == ':' || p[after] == ',' || p[after] == '}'))
        continue;
    }
    if (listed(known, name)) continue;
    // Unknown words end here, among them env, def, import and the names of functions the program
    // defines itself.
    return false;
  }
  // A program left inside a string or a bracket is not understood.
  return stack.size() == 1 && stack.back().brackets.empty();
}

}  // namespace ruvak::permissions
