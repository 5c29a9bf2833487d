// Command-line splitting and expansion.
#include "dos/dosargs.h"

#include <deque>

namespace kipo {

namespace {
std::deque<std::string> kept_words;
}

// FIXME: quotes, argument files and wildcards land with the expansion module.
void parse_option(char* line, arg_vector& argv) {
  char* p = line;
  while (*p) {
    while (*p == ' ')
      ++p;
    if (!*p)
      break;
    char* word = p;
    while (*p && *p != ' ')
      ++p;
    if (*p)
      *p++ = 0;
    check_file_option(word, argv);
  }
}

void check_file_option(char* word, arg_vector& argv) { add_arg(word, argv); }

void add_arg(char* word, arg_vector& argv) {
  if (argv.empty())
    argv.push_back(nullptr);
  argv.back() = word;
  argv.push_back(nullptr);
}

char* keep_word(const std::string& text) {
  kept_words.push_back(text);
  return kept_words.back().data();
}

}  // namespace kipo
