// Command-line splitting and expansion: words split with two kinds of
// quotes, "@" argument files read recursively, and wildcard words replaced by
// the names of the files they match.
//
// An argument vector is a std::vector<char*> whose last entry is always a
// null pointer; the count of words is size() - 1. An empty vector counts as
// one without words. Words live for the whole run (the option state points
// into them).
#pragma once

#include <string>
#include <vector>

namespace kipo {

using arg_vector = std::vector<char*>;

// Splits line (modified in place; it must outlive the run) into words and
// hands each to check_file_option, appending to argv. White space separates
// words. A word in double quotes runs to the next double quote (blanks
// included) and loses its quotes; a word in single quotes keeps them until
// add_arg. Text glued to a closing quote starts a new word.
void parse_option(char* line, arg_vector& argv);

// A word beginning with "@" names an argument file whose lines are split with
// parse_option, at this point of argv and to any depth of nesting; any other
// word goes to add_arg. Ends the program through args_fatal when the file
// cannot be opened or read, when one of its lines holds 1023 characters or
// more (newline included), or when it names itself through its own lines.
void check_file_option(char* word, arg_vector& argv);

// Appends the word, or the names of the files it matches. A word beginning
// with a single quote is appended literally, without its quotes (word is
// modified in place; the closing quote is looked for from the second
// character after the opening one, so '' gives a quote). A word holding
// "?", "*" or "[" is matched against the entries of its directory part as
// the host reports them, in that order;
// names beginning with "." only when the word's last component does.
// Without a match the word itself is appended.
void add_arg(char* word, arg_vector& argv);

// The second pass: entry 0 becomes its basename, lower-cased in place, and
// the program name `tar`; every further word goes through check_file_option.
// Returns the new vector.
arg_vector expargs(int argc, char** argv);

// The part of name after its last ":" or "/" (a backslash does not count),
// or name itself.
const char* basename(const char* name);

// 1 when text matches pattern completely, else 0. "?" is any character, "*"
// any sequence (both also "/"), "[...]" a set with "!" negation and "a-z"
// ranges, a backslash takes the next character literally; case counts.
int wild_match(const char* text, const char* pattern);

// Writes "\n[tar: ]message\n" to stderr and ends the program with ex_usage.
[[noreturn]] void args_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A copy of text that lives until the program ends (ck_malloc: a failure
// ends the program with ex_nomem).
char* keep_word(const std::string& text);

}  // namespace kipo
