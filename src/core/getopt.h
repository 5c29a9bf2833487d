// The option scanner of the command line: the general scanner for dash
// letters and long options (getopt, getopt_long) and, in front of it,
// getoldopt, which also reads the old style: a first word of option letters
// without a dash whose arguments are the following words, taken in the order
// of the letters.
#pragma once

namespace kipo {

// One entry of a long-option table; a table ends with an entry whose name is
// null.
struct option {
  const char* name;  // the name after "--"
  int has_arg;       // no_argument or required_argument
  int* flag;         // receives val when the option is found, or null
  int val;           // returned (flag null) or stored (flag set)
};

inline constexpr int no_argument = 0;
inline constexpr int required_argument = 1;

extern char* optarg;  // argument of the option just returned, or the file name of code 1
extern int optind;    // index of the next word; 0 until scanning starts
extern int opterr;    // non-zero: the scanner writes its own messages
extern int optopt;    // the offending letter after an error

// The next option of the words argv[1..argc-1], scanning dash letters of
// optstring (a letter followed by ":" takes an argument). A leading "-" of
// optstring, seen on the first call, delivers file names in order (code 1
// with optarg set); otherwise the scan stops at the first word that is not
// an option. Returns the letter, '?' after a reported error (optopt set), 1
// for a file name, or -1 at the end (after "--", optind points past it).
int getopt(int argc, char** argv, const char* optstring);

// Like getopt, and words beginning with "--" are looked up in longopts:
// an exact name wins, otherwise a single entry that the text abbreviates
// (two or more candidates are ambiguous, even entries of the same name).
// The argument follows "=" or, when required, is the next word. When the
// entry's flag is set, val is stored there and 0 returned; otherwise val is
// returned. *longind (when longind is not null) receives the entry's index.
int getopt_long(int argc, char** argv, const char* optstring, const option* longopts,
                int* longind);

// The scanner behind getopt and getopt_long (longopts null: letters only).
int getopt_internal(int argc, char** argv, const char* optstring, const option* longopts,
                    int* longind);

// The program's scanner. The first call decides the style from argv[1] for
// the whole run: no words, the end at once; a word beginning with "-" or "+",
// every call goes to getopt_long; anything else is the old style, where
// argv[1] is a group of letters returned one per call, each argument letter
// taking the next unconsumed word (optind starts at 2), and -1 at the end of
// the group with optind at the first word not consumed. Old-style errors are
// reported with msg ("unknown option %c", "%c argument missing") and answered
// with '?'.
int getoldopt(int argc, char** argv, const char* optstring, const option* longopts,
              int* longind);

// Resets optarg, optind, opterr, optopt and the position inside the current
// word (unit tests; a run scans once).
void getopt_reset_for_tests();
// Forgets the style chosen by getoldopt (unit tests).
void getoldopt_reset_for_tests();

}  // namespace kipo
