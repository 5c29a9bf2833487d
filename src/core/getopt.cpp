// The general option scanner: dash letters, grouped or separate, with their
// arguments in the same word or the next, and the long options of
// getopt_long. The archiver asks for in-order delivery, so file names come
// back one by one between the options and keep their place relative to "-C".
//
// Permutation (options first, file names moved behind them) and the
// POSIXLY_CORRECT switch are not built: an option string without a leading
// "-" or "+" stops at the first file name, as POSIXLY_CORRECT would. Optional
// arguments ("::") and the long-only variant are not built either; nothing in
// the program asks for them.
#include "core/getopt.h"

#include <cstdio>
#include <cstring>

namespace kipo {

char* optarg = nullptr;
int optind = 0;
int opterr = 1;
int optopt = '?';

namespace {

enum class ordering { require_order, return_in_order };

char* nextchar = nullptr;               // rest of the letter group being scanned
ordering order = ordering::require_order;  // chosen by the first call

// The first call (optind 0) fixes the ordering for the whole scan.
void initialize(const char* optstring) {
  optind = 1;
  nextchar = nullptr;
  order = optstring[0] == '-' ? ordering::return_in_order : ordering::require_order;
}

// The entry named by text (length bytes), or null; *ambiguous is set when
// text abbreviates more than one entry and none is exact.
const option* find_long(const option* longopts, const char* text, std::size_t length,
                        bool* ambiguous) {
  const option* found = nullptr;
  *ambiguous = false;
  for (const option* p = longopts; p->name; ++p) {
    if (std::strncmp(p->name, text, length) != 0)
      continue;
    if (std::strlen(p->name) == length) {
      *ambiguous = false;
      return p;
    }
    // A name listed twice is still two candidates: only the whole name
    // selects it.
    if (found)
      *ambiguous = true;
    else
      found = p;
  }
  return *ambiguous ? nullptr : found;
}

// Scans the long option in argv[optind] (which begins with "--").
int scan_long(int argc, char** argv, const option* longopts, int* longind) {
  char* const word = argv[optind];
  char* const name = word + 2;
  char* const equals = std::strchr(name, '=');
  const std::size_t length = equals ? static_cast<std::size_t>(equals - name) : std::strlen(name);
  nextchar = nullptr;
  ++optind;

  bool ambiguous = false;
  const option* found = find_long(longopts, name, length, &ambiguous);
  if (ambiguous) {
    if (opterr)
      std::fprintf(stderr, "%s: option `%s' is ambiguous\n", argv[0], word);
    optopt = 0;
    return '?';
  }
  if (!found) {
    if (opterr)
      std::fprintf(stderr, "%s: unrecognized option `--%s'\n", argv[0], name);
    optopt = 0;
    return '?';
  }
  if (equals) {
    if (found->has_arg == no_argument) {
      if (opterr)
        std::fprintf(stderr, "%s: option `--%s' doesn't allow an argument\n", argv[0],
                     found->name);
      optopt = found->val;
      return '?';
    }
    optarg = equals + 1;
  } else if (found->has_arg == required_argument) {
    if (optind >= argc) {
      if (opterr)
        std::fprintf(stderr, "%s: option `%s' requires an argument\n", argv[0], word);
      optopt = found->val;
      return '?';
    }
    optarg = argv[optind++];
  }
  if (longind)
    *longind = static_cast<int>(found - longopts);
  if (found->flag) {
    *found->flag = found->val;
    return 0;
  }
  return found->val;
}

// Takes the next letter of the group at nextchar.
int scan_short(int argc, char** argv, const char* optstring) {
  const char c = *nextchar++;
  const char* const entry = std::strchr(optstring, c);
  if (*nextchar == '\0')
    ++optind;
  if (!entry || c == ':') {
    if (opterr)
      std::fprintf(stderr, "%s: illegal option -- %c\n", argv[0], c);
    optopt = c;
    return '?';
  }
  if (entry[1] == ':') {
    if (*nextchar != '\0') {
      optarg = nextchar;
      ++optind;
    } else if (optind >= argc) {
      if (opterr)
        std::fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
      optopt = c;
      nextchar = nullptr;
      return '?';
    } else {
      optarg = argv[optind++];
    }
    nextchar = nullptr;
  }
  return c;
}

}  // namespace

int getopt_internal(int argc, char** argv, const char* optstring, const option* longopts,
                    int* longind) {
  optarg = nullptr;
  if (optind == 0)
    initialize(optstring);
  if (optstring[0] == '-' || optstring[0] == '+')
    ++optstring;

  if (nextchar == nullptr || *nextchar == '\0') {
    if (optind >= argc)
      return -1;
    char* const word = argv[optind];
    if (std::strcmp(word, "--") == 0) {
      ++optind;
      return -1;
    }
    if (word[0] != '-' || word[1] == '\0') {
      if (order != ordering::return_in_order)
        return -1;
      optarg = word;
      ++optind;
      return 1;
    }
    if (longopts && word[1] == '-')
      return scan_long(argc, argv, longopts, longind);
    nextchar = word + 1;
  }
  return scan_short(argc, argv, optstring);
}

int getopt(int argc, char** argv, const char* optstring) {
  return getopt_internal(argc, argv, optstring, nullptr, nullptr);
}

void getopt_reset_for_tests() {
  optarg = nullptr;
  optind = 0;
  opterr = 1;
  optopt = '?';
  nextchar = nullptr;
  order = ordering::require_order;
}

}  // namespace kipo
