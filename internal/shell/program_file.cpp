// What kind of program a file run by its path is.
#include "internal/shell/program_file.hpp"

#include <elf.h>
#include <sys/stat.h>

#include <bit>
#include <cstring>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "internal/shell/carried.hpp"
#include "internal/shell/parse.hpp"

namespace ruvak::shell {

namespace {

#if defined(__x86_64__)
constexpr uint16_t kHostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kHostMachine = EM_AARCH64;
#else
constexpr uint16_t kHostMachine = EM_NONE;  // no ELF file is taken for a program of this machine
#endif

// The longest "#!" line the kernel reads whole.
constexpr size_t kLongestFirstLine = 255;

// A 64-bit ELF executable or shared object for this machine whose program
// headers lie inside the file (`size` bytes), and whose first line holds a
// NUL (bash takes such a file for a binary should the kernel refuse it).
// Anything else the kernel may refuse, and a shell would then run the file
// as its own text.
bool compiled_for_this_machine(std::string_view head, uint64_t size) {
  if (head.size() < sizeof(Elf64_Ehdr) || head.substr(0, SELFMAG) != ELFMAG) return false;
  Elf64_Ehdr h;
  std::memcpy(&h, head.data(), sizeof h);
  const unsigned char data = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != data || h.e_ident[EI_VERSION] != EV_CURRENT)
    return false;
  if ((h.e_type != ET_EXEC && h.e_type != ET_DYN) || h.e_machine != kHostMachine) return false;
  if (h.e_phentsize != sizeof(Elf64_Phdr) || h.e_phnum == 0 || h.e_phoff > size ||
      uint64_t{h.e_phnum} * sizeof(Elf64_Phdr) > size - h.e_phoff)
    return false;
  return head.substr(0, head.find('\n')).find('\0') != std::string_view::npos;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A shell option a "#!" line may give without changing where the shell
// takes its program from: -c (a command string) and -s (its input) do.
bool keeps_program_file(std::string_view w) {
  if (w == "-" || w == "--") return true;
  if (w.size() < 2 || (w[0] != '-' && w[0] != '+')) return false;
  for (char c : w.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) || c == 'c' || c == 's') return false;
  return true;
}

// The words the kernel runs the file by, from its "#!" line (without the
// "#!"): the program and the one argument the line may give it, and past
// env what env runs. Empty when the line cannot be read with certainty.
std::vector<std::string> runner_of(std::string_view line) {
  line = trim_blanks(line);
  size_t end = 0;
  while (end < line.size() && !blank(line[end])) end++;
  const std::string_view program = line.substr(0, end);
  const std::string_view arg = trim_blanks(line.substr(end));
  // A relative program is looked up from the directory the file runs in.
  if (program.empty() || program[0] != '/') return {};
  const bool spaced = arg.find_first_of(" \t") != std::string_view::npos;
  if (command_base(program) != "env") {
    // The rest of the line is one argument: options with blanks between
    // them are not what the program will read.
    if (spaced) return {};
    std::vector<std::string> out{std::string(program)};
    if (!arg.empty()) out.emplace_back(arg);
    return out;
  }
  if (arg.starts_with("-S")) {
    // env -S splits the rest into words; its quoting, escapes and
    // expansions are not followed.
    const std::string_view rest = arg.substr(2);
    if (rest.find_first_of("\\'\"$#") != std::string_view::npos) return {};
    std::vector<std::string> out = str::fields(rest);
    if (out.empty() || out[0].starts_with("-") || out[0].find('=') != std::string::npos) return {};
    return out;
  }
  // One word for env: options or assignments with no program after them
  // make env run the file itself.
  if (arg.empty() || spaced || arg[0] == '-' || arg.find('=') != std::string_view::npos) return {};
  return {std::string(arg)};
}

}  // namespace

const std::vector<ShellLanguage>& shell_languages() {
  static const auto* v = new std::vector<ShellLanguage>{
      {"sh", true},   {"bash", true}, {"rbash", true}, {"dash", true},  {"ash", true},  {"hush", true},
      {"zsh", true},  {"ksh", true},  {"ksh93", true}, {"mksh", true},  {"lksh", true}, {"pdksh", true},
      {"oksh", true}, {"yash", true}, {"posh", true},  {"fish", false}, {"csh", false}, {"tcsh", false},
  };
  return *v;
}

ProgramFile program_file_kind(std::string text) {
  ProgramFile f;
  if (!text.starts_with("#!")) {
    if (compiled_for_this_machine(text, text.size())) {
      f.kind = ProgramFile::Compiled;
    } else if (text.find('\0') == std::string::npos) {
      f.kind = ProgramFile::ShellText;
      f.text = std::move(text);
    }
    return f;
  }
  const size_t newline = text.find('\n');
  const std::string_view line =
      std::string_view(text).substr(2, newline == std::string::npos ? text.size() - 2 : newline - 2);
  if (line.size() + 2 > kLongestFirstLine) return f;
  for (char c : line)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return f;
  std::vector<std::string> runner = runner_of(line);
  if (runner.empty()) return f;
  const std::string program = command_base(runner[0]);
  if (is_shell(program)) {
    bool sh = false;
    for (const auto& l : shell_languages())
      if (l.shell == program) sh = l.sh_language;
    if (!sh) return f;
    for (size_t i = 1; i < runner.size(); i++)
      if (!keeps_program_file(runner[i])) return f;
    f.kind = ProgramFile::ShellText;
  } else if (is_interpreter(program)) {
    f.kind = ProgramFile::Interpreted;
  } else {
    return f;
  }
  f.text = std::move(text);
  f.runner = std::move(runner);
  return f;
}

bool in_system_program_directory(std::string_view path) {
  if (path.find("..") != std::string_view::npos) return false;
  for (std::string_view sys : {"/bin/", "/usr/bin/", "/sbin/", "/usr/sbin/", "/usr/local/bin/"})
    if (path.starts_with(sys) && path.size() > sys.size() && path.find('/', sys.size()) == std::string_view::npos)
      return true;
  return false;
}

ProgramFile read_program_file(const std::string& path) {
  // The head tells a compiled program, whose size is no limit.
  bool truncated = false;
  auto head = fs::read_file_limited(path, 4096, &truncated);
  if (!head.ok()) return {};
  if (!truncated) return program_file_kind(std::move(*head));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (compiled_for_this_machine(*head, static_cast<uint64_t>(st.st_size))) return {ProgramFile::Compiled, {}, {}};
  auto text = fs::read_file_limited(path, kProgramFileLimit, &truncated);
  if (!text.ok() || truncated) return {};
  return program_file_kind(std::move(*text));
}

}  // namespace ruvak::shell
