// The name list: the file names a command was given, on the command line or
// in a -T file, with the -C directory changes interleaved among them. Create
// takes them one by one; list, extract and compare match every member
// against them; update and delete look members up. In unsorted mode all
// names are held at once and any name may match any member; in sorted mode
// (-s) one name is held at a time and the names come in archive order. The
// module also reports the names never found and asks the -w question.
//
// A -C directory that cannot be entered stops the names there: the names
// after it belong to that directory, and handling them anywhere else would
// archive or extract the wrong files. The failure counts in errors, and
// every command ends as it ends after its last name.
#include "core/names.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/fnmatch.h"
#include "core/getopt.h"
#include "core/port.h"
#include "core/tar.h"
#include "dos/dosstat.h"
#include "windows/kipo.h"
#include "windows/waits.h"

namespace kipo {

name_entry* namelist = nullptr;
name_entry* namelast = nullptr;
name_entry* orv_list_name = nullptr;
bool (*archive_on_stdin_hook)() = nullptr;

namespace {

// The console device: answers cannot come from standard input while the
// archive itself arrives there.
constexpr const char* TTY_NAME = "/dev/tty";

// Entries are one allocation of the fixed fields and the name's text.
struct entry_free {
  void operator()(name_entry* entry) const noexcept {
    entry->~name_entry();
    std::free(entry);
  }
};

// Standard input is never closed through the name list.
struct stream_close {
  void operator()(std::FILE* stream) const noexcept {
    if (stream != stdin) std::fclose(stream);
  }
};
using stream_ptr = std::unique_ptr<std::FILE, stream_close>;

// Where name_next found a word.
enum class word_source { extra, file, command_line };

std::vector<std::unique_ptr<name_entry, entry_free>> entries;  // every entry addname made
std::deque<std::string> kept_dirs;  // -C directories the entries point at

std::vector<const char*> extra_names;  // names given with name_add
std::size_t extra_read = 0;            // next of extra_names to hand out
int names_argc = 0;                    // argument vector of name_init
char** names_argv = nullptr;
stream_ptr names_stream;     // the -T stream, or null
std::string name_buffer;     // the word read last from the -T stream
std::string next_text;       // the name name_next returned last
bool next_is_plain = false;  // it came from a -T file read under --null
bool names_ended = false;    // a name with an unknown escape ended the names
bool stopped = false;        // a -C directory could not be entered

const char* gather_chdir = nullptr;   // current -C directory of sorted gathering
const char* addname_chdir = nullptr;  // current -C directory of addname
name_entry sorted_entry;              // the one-name buffer of sorted mode
std::string sorted_name;              // its name's text

stream_ptr confirm_stream;  // answers of confirm, opened on first use

// The name of a -T file after the rules for lines: no trailing "/" (but "/"
// itself stays), nothing after an embedded NUL.
void tidy_file_name(std::string& name) {
  name.resize(std::strlen(name.c_str()));
  while (name.size() > 1 && name.back() == '/') name.pop_back();
}

// The next word of the name stream: the names given with name_add first,
// then the -T file (skipping empty lines) or else the command line.
const char* next_word(word_source& source) {
  if (extra_read < extra_names.size()) {
    source = word_source::extra;
    return extra_names[extra_read++];
  }
  if (names_stream) {
    source = word_source::file;
    while (read_name_from_file(name_buffer, names_stream.get())) {
      tidy_file_name(name_buffer);
      if (!name_buffer.empty()) return name_buffer.c_str();
    }
    return nullptr;
  }
  source = word_source::command_line;
  if (names_argv && optind < names_argc) return names_argv[optind++];
  return nullptr;
}

// Un-quotes a copy of word into next_text. Null after an unknown escape,
// which ends the names: what follows the bad name is not used.
const char* unquote_name(const char* word, word_source source) {
  next_text.assign(word);
  if (!un_quote_string(next_text.data())) {
    // Ending the list quietly would leave the later names out of an archive
    // with nobody told.
    msg("Bad escape in name %s: the names from here on are not used", word);
    ++errors;
    names_ended = true;
    return nullptr;
  }
  next_text.resize(std::strlen(next_text.c_str()));
  next_is_plain = source == word_source::file && filename_terminator == '\0';
  return next_text.c_str();
}

// True when name, just delivered by name_next(0), stands for a directory
// change: a "-C" line of a NUL-separated names file is an ordinary name.
bool is_chdir_word(const char* name) {
  if (std::strcmp(name, "-C") != 0) return false;
  return !(next_is_plain && name == next_text.c_str());
}

// True when extra_names holds anything besides "-C" and directory pairs.
bool has_plain_extra_names() {
  for (std::size_t i = 0; i < extra_names.size(); i += 2)
    if (std::strcmp(extra_names[i], "-C") != 0 || i + 1 == extra_names.size()) return true;
  return false;
}

// A copy of dir that lives as long as the name list.
const char* keep_dir(const char* dir) { return kept_dirs.emplace_back(dir).c_str(); }

// dir, relative to the current directory made absolute, kept.
const char* absolute_dir(const char* dir) {
  if (dir[0] == '/' || (std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':'))
    return keep_dir(dir);
  const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) {
    msg("Couldn't get current directory.");
    FakeExit(ex_system);
  }
  const std::unique_ptr<char, decltype(&std::free)> joined(new_name(cwd.get(), dir), &std::free);
  return keep_dir(joined.get());
}

// Reads the directory of a "-C" (and of any "-C" right behind it) and
// returns the name that follows, or null. The directory goes to *current.
const char* take_chdir_group(const char*& current, bool make_absolute) {
  const char* name = nullptr;
  do {
    const char* dir = name_next(0);
    if (!dir) {
      msg("Missing file name after -C");
      FakeExit(ex_usage);
    }
    current = make_absolute ? absolute_dir(dir) : keep_dir(dir);
    name = name_next(0);
  } while (name && is_chdir_word(name));
  return name;
}

// Sets the flags that depend on the name: patterns, and the quick test of
// the first character for names that begin with an ordinary character. A
// plain name is matched without the "/" that shell completion puts behind a
// directory ("/" itself stays), so that it takes the directory's members;
// the name itself keeps it, for messages and for adding it.
void classify(name_entry& entry) {
  entry.check_first_char = true;
  entry.is_pattern = false;
  if (std::strpbrk(entry.name, "*[?")) {
    entry.is_pattern = true;
    if (entry.name[0] && std::strchr("*[?", entry.name[0])) entry.check_first_char = false;
    return;
  }
  while (entry.length > 1 && entry.name[entry.length - 1] == '/') --entry.length;
}

// A new entry for name, or a chdir record when name is null.
name_entry* make_entry(const char* name) {
  const std::size_t length = name ? std::strlen(name) : 0;
  void* raw = std::malloc(sizeof(name_entry) + length + 1);
  if (!raw) {
    if (name)
      msg("cannot allocate mem for name '%s'.", name);
    else
      msg("cannot allocate mem for chdir record.");
    FakeExit(ex_system);
  }
  name_entry* entry = ::new (raw) name_entry{};
  entries.emplace_back(entry);
  entry->name = reinterpret_cast<char*>(entry + 1);
  if (length) std::memcpy(entry->name, name, length);
  entry->name[length] = 0;
  entry->length = static_cast<int>(length);
  entry->is_chdir_only = name == nullptr;
  entry->change_dir = addname_chdir;
  classify(*entry);
  return entry;
}

// Loads name (null: a chdir record) into the one-name buffer of sorted mode.
void load_sorted(const char* name) {
  sorted_name.assign(name ? name : "");
  sorted_entry.next = nullptr;
  sorted_entry.found = 0;
  sorted_entry.name = sorted_name.data();
  sorted_entry.length = static_cast<int>(sorted_name.size());
  sorted_entry.change_dir = gather_chdir;
  sorted_entry.dir_contents = nullptr;
  sorted_entry.is_chdir_only = name == nullptr;
  classify(sorted_entry);
  namelist = namelast = &sorted_entry;
}

void gather_sorted() {
  const char* name = name_next(0);
  bool saw_chdir = false;
  if (name && is_chdir_word(name)) {
    saw_chdir = true;
    name = take_chdir_group(gather_chdir, false);
  }
  if (name)
    load_sorted(name);
  else if (saw_chdir && !namelist)
    // "-C" and a directory alone: every member goes there, as in unsorted mode.
    load_sorted(nullptr);
}

// Changes to dir (when there is one). A failure is reported with format,
// counted, and stops the names. True when the directory is entered.
bool change_to(const char* dir, const char* format) {
  if (!dir || dos_chdir(dir) >= 0) return true;
  msg_perror(format, dir);
  ++errors;
  stopped = true;
  return false;
}

// True when entry asks for member. A plain name takes the member itself and
// everything below it: usr/lib takes usr/lib/x but not usr/library.
bool accepts(const name_entry& entry, const char* member) {
  if (entry.is_chdir_only) return false;
  if (entry.check_first_char && entry.name[0] != member[0]) return false;
  if (entry.is_pattern) return fnmatch(entry.name, member, FNM_LEADING_DIR) == 0;
  const std::size_t n = static_cast<std::size_t>(entry.length);
  return std::strncmp(member, entry.name, n) == 0 && (member[n] == 0 || member[n] == '/');
}

// The first entry of the list that asks for member, or null.
name_entry* find_accepting(const char* member) {
  for (name_entry* entry = namelist; entry; entry = entry->next)
    if (accepts(*entry, member)) return entry;
  return nullptr;
}

// Sorted mode, after member matched nothing: once the held name has been
// found, the next one is loaded. True when a new, unfound name is held.
bool advance_sorted() {
  if (!f_sorted_names || !namelist->found) return false;
  name_gather();
  return namelist && !namelist->found;
}

void report_not_found(const char* name) {
  msg("%s not found in archive", name);
  ++errors;
}

// True when the archive arrives on standard input.
bool archive_on_stdin() { return archive_on_stdin_hook && archive_on_stdin_hook(); }

void open_confirm_stream() {
  if (archive_on_stdin())
    confirm_stream.reset(std::fopen(TTY_NAME, "r"));
  else
    confirm_stream.reset(stdin);
  if (!confirm_stream) {
    msg("Can't read confirmation from user");
    FakeExit(ex_system);
  }
}

// The next character of a names file. The file may come through a pipe, and
// a read that a signal interrupts is no end of the names: the quit is taken
// there, or the read is made again.
int next_name_char(std::FILE* stream) {
  const int c = std::getc(stream);
  if (c != EOF || !std::ferror(stream) || errno != EINTR) return c;
  std::clearerr(stream);
  return wait_getc(stream);
}

}  // namespace

void name_add(const char* name) { extra_names.push_back(name); }

void name_init(int argc, char** argv) {
  names_argc = argc;
  names_argv = argv;
  if (!f_namefile) return;
  // Names given in order reach the list through name_add, so they count as
  // much as the words left behind the options. "-C" pairs are kept: they
  // apply to the names of the file.
  if (optind < argc || has_plain_extra_names()) {
    msg("too many args with -T option");
    FakeExit(ex_usage);
  }
  if (std::strcmp(name_file, "-") == 0) {
    names_stream.reset(stdin);
    return;
  }
  names_stream.reset(std::fopen(name_file, "r"));
  if (!names_stream) {
    msg_perror("can't open file %s", name_file);
    FakeExit(ex_badfile);
  }
}

const char* read_name_from_file(std::string& buffer, std::FILE* stream) {
  buffer.clear();
  const int terminator = static_cast<unsigned char>(filename_terminator);
  int c = 0;
  while ((c = next_name_char(stream)) != EOF && c != terminator)
    buffer.push_back(static_cast<char>(c));
  if (c == EOF && buffer.empty()) return nullptr;
  return buffer.c_str();
}

const char* name_next(int do_chdirs) {
  bool chdir_waiting = false;
  for (;;) {
    if (names_ended || stopped) return nullptr;
    word_source source = word_source::command_line;
    const char* word = next_word(source);
    if (!word) {
      // A names file may end on "-C"; the command line may not.
      if (chdir_waiting && source != word_source::file) msg("Missing filename after -C");
      return nullptr;
    }
    if (chdir_waiting) {
      if (!change_to(word, source == word_source::file ? "Can't change to directory %s"
                                                       : "Can't chdir to %s"))
        return nullptr;
      chdir_waiting = false;
      continue;
    }
    // A NUL-separated names file holds names only.
    const bool plain = source == word_source::file && filename_terminator == '\0';
    if (do_chdirs && !plain && std::strcmp(word, "-C") == 0) {
      chdir_waiting = true;
      continue;
    }
    return unquote_name(word, source);
  }
}

void name_close() { names_stream.reset(); }

void name_gather() {
  if (f_sorted_names) {
    gather_sorted();
    return;
  }
  while (const char* name = name_next(0)) addname(name);
}

name_entry* addname(const char* name) {
  if (name && is_chdir_word(name)) name = take_chdir_group(addname_chdir, true);
  name_entry* entry = make_entry(name);
  if (namelast) namelast->next = entry;
  namelast = entry;
  if (!namelist) namelist = entry;
  return entry;
}

int name_match(const char* member) {
  for (;;) {
    if (!namelist) return 1;
    // "-C" and a directory with no names: the whole archive goes there.
    if (namelist->is_chdir_only) {
      if (!change_to(namelist->change_dir, "Can't change to directory %s")) return 0;
      namelist = nullptr;
      return 1;
    }
    if (name_entry* entry = find_accepting(member)) {
      if (!change_to(entry->change_dir, "Can't change to directory %s")) return 0;
      entry->found = 1;
      // --starting-file: from the first match on, every member is taken.
      if (f_startfile) namelist = nullptr;
      return 1;
    }
    if (!advance_sorted()) return 0;
  }
}

void names_notfound() {
  // After a stop the reading ended early: a name not met may well be in the
  // rest of the archive.
  for (const name_entry* entry = namelist; entry && !stopped; entry = entry->next)
    if (!entry->found && !entry->is_chdir_only) report_not_found(entry->name);
  namelist = nullptr;
  namelast = nullptr;
  if (f_sorted_names)
    while (const char* name = name_next(1)) report_not_found(name);
}

bool names_stopped() { return stopped; }

void name_expand() {}

name_entry* name_scan(const char* member) {
  for (;;) {
    if (!namelist) return nullptr;
    if (name_entry* entry = find_accepting(member)) return entry;
    if (!advance_sorted()) return nullptr;
  }
}

const char* name_from_list() {
  if (!orv_list_name) orv_list_name = namelist;
  // A chdir record has no name to hand out.
  while (orv_list_name && (orv_list_name->found || orv_list_name->is_chdir_only))
    orv_list_name = orv_list_name->next;
  if (!orv_list_name || stopped) return nullptr;
  ++orv_list_name->found;
  if (!change_to(orv_list_name->change_dir, "can't chdir to %s")) return nullptr;
  return orv_list_name->name;
}

void blank_name_list() {
  orv_list_name = nullptr;
  for (name_entry* entry = namelist; entry; entry = entry->next) entry->found = 0;
}

char* new_name(const char* dir, const char* name) {
  const std::size_t size = std::strlen(dir) + std::strlen(name) + 2;
  char* joined = static_cast<char*>(std::malloc(size));
  if (!joined) {
    msg("Can't allocate memory for name '%s/%s", dir, name);
    FakeExit(ex_system);
  }
  std::snprintf(joined, size, "%s/%s", dir, name);
  return joined;
}

int confirm(const char* action, const char* name) {
  std::fprintf(msg_file, "%s %s?", action, quote_name(name).c_str());
  std::fflush(msg_file);
  if (!confirm_stream) open_confirm_stream();
  std::FILE* const answers = confirm_stream.get();
  // A quit ends the wait for the answer.
  const int first = wait_getc(answers);
  for (int c = first; c != EOF && c != '\n';) c = wait_getc(answers);
  return first == 'y' || first == 'Y' ? 1 : 0;
}

void names_reset_for_tests() {
  namelist = nullptr;
  namelast = nullptr;
  orv_list_name = nullptr;
  entries.clear();
  kept_dirs.clear();
  extra_names.clear();
  extra_read = 0;
  names_argc = 0;
  names_argv = nullptr;
  names_stream.reset();
  name_buffer.clear();
  next_text.clear();
  next_is_plain = false;
  names_ended = false;
  stopped = false;
  gather_chdir = nullptr;
  addname_chdir = nullptr;
  sorted_entry = name_entry{};
  sorted_name.clear();
  confirm_stream.reset();
}

}  // namespace kipo
