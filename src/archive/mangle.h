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
// names lose their leading "/", and a command whose names hold a ".."
// component is refused. A failed rename is reported and the next line
// carried out. When the archive ends inside the text, "Unexpected EOF in
// mangled names!" and nothing is renamed. The header is not otherwise used.
void extract_mangle(const record* header);

}  // namespace kipo
