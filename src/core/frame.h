// The command frame: the core entry main, which runs one command, and the
// option parser that fills the option state (core/tar.h) from the command
// line. The frame sits above the archive operations it dispatches to.
#pragma once

#include <cstdint>

#include "core/getopt.h"

namespace kipo {

extern const char* const version_string;  // the banner of --version
extern const option long_options[];        // the long options, ended by a null name

// The core entry: expands the words, parses the options, runs the command
// and ends through FakeExit. Never returns.
[[noreturn]] void main(int argc, char** argv);

// Parses the whole command line into the option state; any error is
// reported and ends the program with ex_usage.
void options(int argc, char** argv);

// Writes the option summary of --help to standard output.
void describe();

// Converts a numeric option argument (strtol base 0, optional suffix b, k, m
// or r) to number * multiplier / unit; a bad number, or one whose value does
// not fit 32 bits, ends with "Invalid number '%s' specified" and ex_usage.
std::int32_t intconv(const char* text, std::int32_t unit);

}  // namespace kipo
