// Command-line splitting and expansion: words split with two kinds of
// quotes, "@" argument files read recursively, and wildcard words replaced by
// the names of the files they match.
//
// An argument vector is a std::vector<char*> whose last entry is always a
// null pointer; the count of words is size() - 1. Words live for the whole
// run (the option state points into them).
#pragma once

#include <string>
#include <vector>

namespace kipo {

using arg_vector = std::vector<char*>;

// Splits line (modified in place; it must outlive the run) into words and
// hands each to check_file_option, appending to argv.
void parse_option(char* line, arg_vector& argv);

// A word beginning with "@" names an argument file whose lines are split with
// parse_option; any other word goes to add_arg.
void check_file_option(char* word, arg_vector& argv);

// Appends the word, or the names of the files it matches.
void add_arg(char* word, arg_vector& argv);

// The second pass: entry 0 becomes its basename in lower case (and the
// program name `tar`); every further word goes through check_file_option.
arg_vector expargs(int argc, char** argv);

// The part of name after its last ":" or "/", or name itself.
const char* basename(const char* name);

// 1 when text matches pattern completely, else 0.
int wild_match(const char* text, const char* pattern);

// Writes "\n[tar: ]message\n" to stderr and ends the program with ex_usage.
[[noreturn]] void args_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A copy of text that lives until the program ends.
char* keep_word(const std::string& text);

}  // namespace kipo
