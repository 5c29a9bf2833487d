// Mangled-name members: a text of commands, written by an archive writer
// that had to store some files under substitute names, that renames the
// extracted substitutes to their full names.
#pragma once

#include "archive/tar_header.h"

namespace kipo {

// Reads the text of the mangled-name member in hand (its header already
// released; the size comes from hstat) and carries out its commands in
// order: each line "Rename CURRENT to NEW" renames CURRENT to NEW, NEW in
// the quoted form (backslash escapes), without a last "/". Unless -P, both
// names lose their leading "/", and a command is refused whose names hold a
// ".." component or a symbolic link on the way, or whose NEW is a settings
// file (see names_settings_file); NEW is never the archive being read. A
// refused or failed rename is reported, counted in errors, and the next
// line carried out. A text of more than 16 MiB is not read: it is passed
// over after a message and counted. When the archive ends inside the text,
// "Unexpected EOF in mangled names!", nothing is renamed and the run ends
// with ex_badarch. The header is not otherwise used.
void extract_mangle(const record* header);

}  // namespace kipo
