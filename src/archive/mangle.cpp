// Mangled-name members. Their data is a text of "Rename" lines; each one
// gives a file back the full name that its archive could not hold. The
// files named have been extracted before the member is reached, so the
// renames run as soon as the text has been read. The text comes from the
// archive: both names of a rename are walked like member names (no ".."
// and no symbolic link on the way without -P), a rename never replaces the
// archive nor makes a settings file, and a text too large to be a table of
// names is not held at all.
#include "archive/mangle.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "archive/buffer.h"
#include "archive/extract.h"
#include "archive/extract_dirs.h"
#include "archive/extract_path.h"
#include "archive/header.h"
#include "core/port.h"
#include "core/tar.h"
#include "windows/kipo.h"

namespace kipo {

namespace {

constexpr std::string_view rename_command = "Rename ";
constexpr std::string_view rename_separator = " to ";
// A table of renames is small; a member claiming more is not held whole.
constexpr std::int64_t most_text_bytes = std::int64_t{16} << 20;

std::string without_leading_slashes(std::string name) {
  if (f_absolute_paths)
    return name;
  const auto first = name.find_first_not_of('/');
  name.erase(0, first == std::string::npos ? name.size() : first);
  return name;
}

// The place of one name of a rename. Invalid after the message when the
// rename cannot be made.
path_place locate_rename_end(const std::string& name, const std::string& current,
                             const std::string& wanted) {
  path_place at = locate(name);
  if (at.ok())
    return at;
  if (!at.link.empty()) {
    msg("Can't rename %s to %s: %s is a symbolic link", current.c_str(), wanted.c_str(),
        at.link.c_str());
  } else {
    errno = at.error;
    msg_perror("Can't rename %s to %s", current.c_str(), wanted.c_str());
  }
  return at;
}

// Refuses a rename that the archive may not ask for. False after the
// message.
bool acceptable_rename(const std::string& current, const std::string& wanted) {
  if (f_absolute_paths)
    return true;
  if (climbs_above(current) || climbs_above(wanted)) {
    msg("Can't rename %s to %s: a name contains a \"..\" component", current.c_str(),
        wanted.c_str());
    return false;
  }
  if (names_settings_file(wanted)) {
    report_settings_file(wanted);
    return false;
  }
  return true;
}

// Renames current to wanted. False when it was refused or failed, after the
// message.
bool rename_file(std::string current, std::string wanted) {
  current = without_leading_slashes(std::move(current));
  wanted = without_leading_slashes(std::move(wanted));
  if (!acceptable_rename(current, wanted))
    return false;
  const path_place from = locate_rename_end(current, current, wanted);
  if (!from.ok())
    return false;
  const path_place to = locate_rename_end(wanted, current, wanted);
  if (!to.ok())
    return false;
  if (struct stat st {}; leaf_status(to, st) && is_the_archive(st)) {
    report_the_archive(wanted);
    return false;
  }
  if (rename_at(from, to) != 0) {
    msg_perror("Can't rename %s to %s", current.c_str(), wanted.c_str());
    return false;
  }
  rename_directory_statuses(current, wanted);
  if (f_verbose)
    msg("Renamed %s to %s", current.c_str(), wanted.c_str());
  return true;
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
  if (!rename_file(line.substr(from, blank - from), std::move(wanted)))
    ++errors;
}

}  // namespace

void extract_mangle(const record*) {
  if (hstat.st_size > most_text_bytes) {
    msg("%s: mangled names of %lld bytes are more than 16 MiB; not used",
        current_file_name.c_str(), static_cast<long long>(hstat.st_size));
    skip_file(hstat.st_size);
    ++errors;
    return;
  }
  std::string text;
  if (!read_member_text(hstat.st_size, text, static_cast<std::size_t>(most_text_bytes),
                        "Unexpected EOF in mangled names!"))
    FakeExit(ex_badarch);
  // The text ends at a NUL as it would in its buffer.
  if (const auto nul = text.find('\0'); nul != std::string::npos)
    text.resize(nul);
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
