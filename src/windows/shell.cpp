// The program shell. Between the host and the core entry main: the
// settings are read, the exit handler is registered, and the command line
// is built from the program's words, or typed at a prompt when there are
// none, before main runs it.
#include "windows/shell.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "core/frame.h"
#include "core/port.h"
#include "dos/dosargs.h"
#include "host/msgqueue.h"
#include "windows/kipo.h"
#include "windows/waits.h"

namespace kipo {

namespace {

constexpr const char* prompt = "Give ORV TAR arguments: ";

// The typed command line, kept for the whole run: the words point into it.
std::string typed_line;

// Reads the words typed at the prompt; the end of input ends the run.
void prompt_for_words(arg_vector& words) {
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  // One byte at a time, past the stream's buffer: whatever follows the
  // line on standard input may be the archive itself ("tf -"), and must
  // still be there when the archive is read.
  std::string line;
  char c = 0;
  ssize_t got;
  while ((got = wait_read(STDIN_FILENO, &c, 1)) == 1 && c != '\n')
    line.push_back(c);
  if (got != 1 && line.empty())
    FakeExit(ex_success);
  typed_line = szAppName;
  typed_line += ' ';
  typed_line += line;
  parse_option(typed_line.data(), words);
}

}  // namespace

int WinMain(int argc, char** argv) {
  install_new_handler();
  read_settings();
  std::atexit(ExitCleanUp);
  host::install_quit_signals();

  arg_vector words{nullptr};
  if (argc > 1) {
    // Each word of the host's argument vector is already split; it is
    // expanded exactly as a word split from a typed line would be.
    words.insert(words.end() - 1, keep_word(szAppName));
    for (int i = 1; i < argc; ++i)
      check_file_option(keep_word(argv[i]), words);
  } else {
    prompt_for_words(words);
  }
  main(static_cast<int>(words.size() - 1), words.data());
}

}  // namespace kipo
