// Exclusions of --exclude and -X. Every command leaves excluded names alone:
// the reading loop skips such members, create does not descend into them and
// the incremental dump leaves them out of a directory's contents. Patterns
// are matched with the leading-directory rule; a plain name matches a whole
// name or its trailing components.
#include "core/exclude.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/fnmatch.h"
#include "core/port.h"
#include "windows/kipo.h"

namespace kipo {

namespace {

std::vector<std::string> exclude;     // plain exclusions, in the order given
std::vector<std::string> re_exclude;  // pattern exclusions, in the order given

// True when the first occurrence of plain in name starts the name or a
// component and runs to the end of the name. Later occurrences are not
// looked at: b does not exclude ab/b.
bool plain_excludes(const std::string& plain, const char* name) {
  const char* at = std::strstr(name, plain.c_str());
  if (!at) return false;
  return (at == name || at[-1] == '/') && at[plain.size()] == 0;
}

// Reads one line without its newline; false at end of file with nothing read.
bool read_line(std::FILE* stream, std::string& line) {
  line.clear();
  int c = 0;
  while ((c = std::getc(stream)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  return c != EOF || !line.empty();
}

}  // namespace

void add_exclude(char* name) {
  // An unknown escape is kept as written, so the result is not looked at.
  un_quote_string(name);
  if (is_regex(name))
    re_exclude.emplace_back(name);
  else
    exclude.emplace_back(name);
}

void add_exclude_file(const char* file) {
  const bool from_stdin = std::strcmp(file, "-") == 0;
  std::FILE* stream = from_stdin ? stdin : std::fopen(file, "r");
  if (!stream) {
    msg_perror("can't open %s", file);
    FakeExit(ex_badfile);
  }
  // Lines are taken whole, however long: a line cut in pieces would exclude
  // names that were never asked for.
  std::string line;
  while (read_line(stream, line)) add_exclude(line.data());
  // Standard input is left open at its end: closing it would free
  // descriptor 0 for the next file opened and leave a dead stream to the
  // readers of answers and volume prompts.
  if (!from_stdin) std::fclose(stream);
}

int is_regex(const char* name) { return std::strpbrk(name, "*[?") != nullptr ? 1 : 0; }

int check_exclude(const char* name) {
  for (const std::string& pattern : re_exclude)
    if (fnmatch(pattern.c_str(), name, FNM_LEADING_DIR) == 0) return 1;
  for (const std::string& plain : exclude)
    if (plain_excludes(plain, name)) return 1;
  return 0;
}

void exclude_reset_for_tests() {
  exclude.clear();
  re_exclude.clear();
}

}  // namespace kipo
