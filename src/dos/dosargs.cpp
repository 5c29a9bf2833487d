// Command-line splitting and expansion. DOS hands a program its command line
// as it was typed, with wildcards unexpanded, so the program does what a Unix
// shell would: it splits the line into words, reads the words of "@" argument
// files in their place, and replaces each wildcard word by the names of the
// files it matches. The shell runs this over the command line, and main runs
// it once more over the resulting words (expargs) before reading options.
#include "dos/dosargs.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "core/port.h"
#include "core/tar.h"
#include "host/findfirst.h"
#include "windows/kipo.h"

namespace kipo {

namespace {

struct free_deleter {
  void operator()(char* text) const { std::free(text); }
};

struct file_closer {
  void operator()(FILE* file) const { std::fclose(file); }
};

// Words, argument-file lines and expanded names: the vectors point into them
// until the program ends.
std::vector<std::unique_ptr<char, free_deleter>> kept_texts;

// The argument files being read, outermost first, by device and inode: a
// file that names itself would otherwise be read until the stack runs out.
std::vector<std::pair<dev_t, ino_t>> open_argument_files;

// An argument file's line buffer holds 1024 characters and its terminator:
// a line that fills all but one of them may have been cut.
constexpr std::size_t argument_line_limit = 1023;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Makes room for more words. The operator new handler is set aside so that a
// failure gets this module's own fatal message.
void grow_argv(arg_vector& argv) {
  const std::size_t wanted = argv.capacity() < 20 ? 20 : argv.capacity() * 2;
  const std::new_handler previous = std::set_new_handler(nullptr);
  try {
    argv.reserve(wanted);
  } catch (const std::bad_alloc&) {
    std::set_new_handler(previous);
    args_fatal("memory exhausted");
  }
  std::set_new_handler(previous);
}

// Appends word and keeps the null entry behind the last word.
void append_word(arg_vector& argv, char* word) {
  if (argv.empty())
    argv.push_back(nullptr);
  if (argv.size() == argv.capacity())
    grow_argv(argv);
  argv.back() = word;
  argv.push_back(nullptr);
}

// A copy of an expanded name that lives for the run.
char* keep_expanded_name(const std::string& name) {
  char* copy = static_cast<char*>(std::malloc(name.size() + 1));
  if (!copy)
    args_fatal("memory exhausted");
  std::memcpy(copy, name.c_str(), name.size() + 1);
  kept_texts.emplace_back(copy);
  return copy;
}

// One word split off a line, and where splitting goes on (null: the line
// has ended).
struct split_word {
  char* word;
  char* rest;
};

// The word ends at the next double quote, which is overwritten; whatever is
// glued to the closing quote is scanned as the next word.
split_word take_double_quoted(char* quote) {
  char* const word = quote + 1;
  char* const close = std::strchr(word, '"');
  if (!close)
    return {word, nullptr};
  *close = 0;
  return {word, close + 1};
}

// The word keeps its quotes, for add_arg to take it literally. The end of the
// word would go over the character after the closing quote; when that is not
// white space it starts the next word instead, and the word becomes a copy.
split_word take_single_quoted(char* quote) {
  char* const close = std::strchr(quote + 1, '\'');
  if (!close)
    return {quote, nullptr};
  char* const after = close + 1;
  if (!*after)
    return {quote, nullptr};
  if (is_blank(*after)) {
    *after = 0;
    return {quote, after + 1};
  }
  return {keep_word(std::string(quote, after)), after};
}

split_word take_plain(char* start) {
  char* end = start;
  while (*end && !is_blank(*end))
    ++end;
  if (!*end)
    return {start, nullptr};
  *end = 0;
  return {start, end + 1};
}

// Reads one line of an argument file, newline included; false at the end.
bool read_argument_line(FILE* file, const char* name, std::string& line) {
  line.clear();
  int c;
  while ((c = std::getc(file)) != EOF) {
    line.push_back(static_cast<char>(c));
    if (line.size() >= argument_line_limit)
      args_fatal("Argument file %s line too large", name);
    if (c == '\n')
      break;
  }
  return !line.empty();
}

// Splits each line of the argument file name into argv.
void read_argument_file(const char* name, arg_vector& argv) {
  const std::unique_ptr<FILE, file_closer> file(std::fopen(name, "r"));
  struct stat st {};
  // DOS cannot open a directory as a file; Linux can, and reads nothing.
  if (!file || ::fstat(::fileno(file.get()), &st) != 0 || S_ISDIR(st.st_mode))
    args_fatal("Can't open argument file %s", name);
  const std::pair<dev_t, ino_t> identity{st.st_dev, st.st_ino};
  for (const auto& open : open_argument_files)
    if (open == identity)
      args_fatal("Argument file %s names itself", name);
  open_argument_files.push_back(identity);

  std::string line;
  while (read_argument_line(file.get(), name, line))
    parse_option(keep_word(line), argv);
  if (std::ferror(file.get()))
    args_fatal("Can't open argument file %s", name);
  open_argument_files.pop_back();
}

// Appends the names that the wildcard word matches; false when none does.
bool expand_wildcard(const char* word, arg_vector& argv) {
  const char* const arg_base = basename(word);
  const std::string directory(word, arg_base);
  // As on DOS, "*" leaves out names beginning with "." unless the word's
  // last component asks for them.
  const bool dot_names_wanted = *arg_base == '.';
  bool matched = false;
  for (const std::string& name : host::find_all_entries(directory)) {
    if (name[0] == '.' && !dot_names_wanted)
      continue;
    const std::string path = directory + name;
    if (wild_match(path.c_str(), word)) {
      append_word(argv, keep_expanded_name(path));
      matched = true;
    }
  }
  return matched;
}

using text_ptr = const unsigned char*;

// Matches c against the set that starts at the "[" under p and moves p past
// the set (or to the end of an unclosed one).
bool match_set(text_ptr& p, unsigned char c) {
  ++p;
  const bool negated = *p == '!';
  if (negated)
    ++p;
  bool found = false;
  unsigned char before = 0;  // the character a "-" would start a range from
  while (*p && *p != ']') {
    if (*p != '-') {
      found = found || *p == c;
      before = *p++;
      continue;
    }
    if (!before) {  // a "-" with nothing before it is no member
      ++p;
      continue;
    }
    const unsigned char upper = p[1];
    if (!upper) {  // a range cut off by the end of the pattern
      ++p;
      break;
    }
    // The upper end is taken as it is, even a "]".
    found = found || (before <= c && c <= upper);
    before = upper;
    p += 2;
  }
  if (*p == ']')
    ++p;
  return found != negated;
}

int match_from(text_ptr t, text_ptr p);

// The rest of the pattern after a "*", tried at each position of the text
// from the current one up to and including its end.
int match_after_star(text_ptr t, text_ptr rest) {
  while (*rest == '*')
    ++rest;
  if (!*rest)
    return 1;
  for (;; ++t) {
    if (match_from(t, rest))
      return 1;
    if (!*t)
      return 0;
  }
}

int match_from(text_ptr t, text_ptr p) {
  while (*p) {
    switch (*p) {
      case '*':
        return match_after_star(t, p + 1);
      case '?':
        if (!*t)
          return 0;
        ++p;
        ++t;
        break;
      case '[':
        if (!*t || !match_set(p, *t))
          return 0;
        ++t;
        break;
      case '\\':
        // A backslash that ends the pattern stands for itself.
        if (p[1])
          ++p;
        [[fallthrough]];
      default:
        if (*t != *p)
          return 0;
        ++p;
        ++t;
        break;
    }
  }
  return *t == 0;
}

}  // namespace

void parse_option(char* line, arg_vector& argv) {
  char* p = line;
  while (p) {
    while (is_blank(*p))
      ++p;
    if (!*p)
      break;
    split_word split{};
    if (*p == '"')
      split = take_double_quoted(p);
    else if (*p == '\'')
      split = take_single_quoted(p);
    else
      split = take_plain(p);
    p = split.rest;
    check_file_option(split.word, argv);
  }
}

void check_file_option(char* word, arg_vector& argv) {
  if (word[0] == '@')
    read_argument_file(word + 1, argv);
  else
    add_arg(word, argv);
}

void add_arg(char* word, arg_vector& argv) {
  if (word[0] == '\'') {
    char* const literal = word + 1;
    // The closing quote is looked for from the second character on, so that
    // '' and ''' stand for a quote itself. A lone quote has no second
    // character to start from.
    if (char* close = *literal ? std::strchr(literal + 1, '\'') : nullptr)
      *close = 0;
    append_word(argv, literal);
    return;
  }
  if (!std::strpbrk(word, "?*[") || !expand_wildcard(word, argv))
    append_word(argv, word);
}

arg_vector expargs(int argc, char** argv) {
  arg_vector new_argv;
  if (argc < 1 || !argv[0]) {
    new_argv.push_back(nullptr);
    return new_argv;
  }
  char* const first = argv[0] + (basename(argv[0]) - argv[0]);
  for (char* c = first; *c; ++c)
    *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  tar = first;
  append_word(new_argv, first);
  for (int i = 1; i < argc; ++i)
    check_file_option(argv[i], new_argv);
  return new_argv;
}

const char* basename(const char* name) {
  const char* base = name;
  for (const char* p = name; *p; ++p)
    if (*p == '/' || *p == ':')
      base = p + 1;
  return base;
}

int wild_match(const char* text, const char* pattern) {
  return match_from(reinterpret_cast<text_ptr>(text), reinterpret_cast<text_ptr>(pattern));
}

void args_fatal(const char* format, ...) {
  std::fflush(msg_file);
  std::fputc('\n', stderr);
  if (tar && *tar)
    std::fprintf(stderr, "%s: ", tar);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  FakeExit(ex_usage);
}

char* keep_word(const std::string& text) {
  char* copy = static_cast<char*>(ck_malloc(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  kept_texts.emplace_back(copy);
  return copy;
}

}  // namespace kipo
