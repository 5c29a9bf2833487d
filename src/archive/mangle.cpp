// Mangled-name members. Their data is a text of "Rename" lines; each one
// gives a file back the full name that its archive could not hold. The
// files named have been extracted before the member is reached, so the
// renames run as soon as the text has been read.
#include "archive/mangle.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "archive/buffer.h"
#include "archive/extract.h"
#include "archive/header.h"
#include "core/port.h"
#include "core/tar.h"

namespace kipo {

namespace {

constexpr std::string_view rename_command = "Rename ";
constexpr std::string_view rename_separator = " to ";
constexpr auto record_bytes = static_cast<std::int64_t>(recordsize);

// Copies size bytes of member data into text; the text grows only as the
// archive delivers it, so a damaged size cannot claim memory the archive
// does not hold. False when the archive ends first.
bool read_text(std::int64_t size, std::string& text) {
  while (size > 0) {
    record* const rec = findrec();
    if (!rec)
      return false;
    const std::int64_t avail = (endofrecs() - rec) * record_bytes;
    const std::int64_t piece = std::min(avail, size);
    text.append(rec->charptr, static_cast<std::size_t>(piece));
    userec(rec + (piece - 1) / record_bytes);
    size -= piece;
  }
  // The text ends at a NUL as it would in its buffer.
  if (const auto nul = text.find('\0'); nul != std::string::npos)
    text.resize(nul);
  return true;
}

std::string without_leading_slashes(std::string name) {
  if (f_absolute_paths)
    return name;
  const auto first = name.find_first_not_of('/');
  name.erase(0, first == std::string::npos ? name.size() : first);
  return name;
}

void rename_file(std::string current, std::string wanted) {
  current = without_leading_slashes(std::move(current));
  wanted = without_leading_slashes(std::move(wanted));
  if (!f_absolute_paths && (climbs_above(current) || climbs_above(wanted))) {
    msg("Can't rename %s to %s: a name contains a \"..\" component", current.c_str(),
        wanted.c_str());
    return;
  }
  if (std::rename(current.c_str(), wanted.c_str()) != 0) {
    msg_perror("Can't rename %s to %s", current.c_str(), wanted.c_str());
    return;
  }
  if (f_verbose)
    msg("Renamed %s to %s", current.c_str(), wanted.c_str());
}

// One line of the text, without its newline.
void carry_out(const std::string& line) {
  if (!line.starts_with(rename_command)) {
    msg("Unknown demangling command %s", line.c_str());
    return;
  }
  // The current name may hold blanks: it ends at the first " to ".
  const std::size_t from = rename_command.size();
  std::size_t blank = line.find(' ', from);
  while (blank != std::string::npos &&
         line.compare(blank, rename_separator.size(), rename_separator) != 0)
    blank = line.find(' ', blank + 1);
  if (blank == std::string::npos) {
    msg("Unknown demangling command %s", line.c_str());
    return;
  }
  std::string wanted = line.substr(blank + rename_separator.size());
  if (!wanted.empty() && wanted.back() == '/')
    wanted.pop_back();
  // An escape the quoting does not know stays as it was written.
  un_quote_string(wanted.data());
  wanted.resize(std::strlen(wanted.c_str()));
  rename_file(line.substr(from, blank - from), std::move(wanted));
}

}  // namespace

void extract_mangle(const record*) {
  std::string text;
  if (!read_text(hstat.st_size, text)) {
    msg("Unexpected EOF in mangled names!");
    return;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    // A last line without its newline ends with the text.
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    carry_out(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace kipo
