// The archiver's own scanner in front of the general one. Besides the dash
// and long options it reads the traditional first word of option letters
// without a dash ("cvfb x.tar 20"), where each letter that takes an argument
// takes the next word not yet consumed, in the order of the letters, and the
// words left over are the file names.
#include <cstring>

#include "core/getopt.h"
#include "core/port.h"

namespace kipo {

namespace {

enum class style { undecided, none, dash, old };

style chosen = style::undecided;  // fixed by the first call for the whole run
const char* key = nullptr;        // next letter of the old-style group

style choose_style(int argc, char** argv) {
  if (argc < 2)
    return style::none;
  if (argv[1][0] == '-' || argv[1][0] == '+')
    return style::dash;
  key = argv[1];
  optind = 2;
  return style::old;
}

// The next letter of the old-style group.
int next_old_letter(int argc, char** argv, const char* optstring) {
  optarg = nullptr;
  const char c = *key;
  if (c == '\0')
    return -1;
  ++key;
  // The leading "-" asks for in-order delivery; it is not an option letter.
  const char* const letters = optstring[0] == '-' || optstring[0] == '+' ? optstring + 1
                                                                          : optstring;
  const char* const entry = std::strchr(letters, c);
  if (!entry || c == ':') {
    msg("unknown option %c", c);
    return '?';
  }
  if (entry[1] == ':') {
    if (optind >= argc) {
      msg("%c argument missing", c);
      return '?';
    }
    optarg = argv[optind++];
  }
  return c;
}

}  // namespace

int getoldopt(int argc, char** argv, const char* optstring, const option* longopts,
              int* longind) {
  if (chosen == style::undecided)
    chosen = choose_style(argc, argv);
  switch (chosen) {
    case style::dash:
      return getopt_long(argc, argv, optstring, longopts, longind);
    case style::old:
      return next_old_letter(argc, argv, optstring);
    default:
      return -1;
  }
}

void getoldopt_reset_for_tests() {
  chosen = style::undecided;
  key = nullptr;
}

}  // namespace kipo
