// Incremental dumps. Before an incremental create writes anything, the name
// list is expanded here: every directory below the names gets an entry of
// its own carrying its contents text, which says for each name whether the
// dump archives it ('Y'), leaves it out ('N') or holds it as a subdirectory
// ('D'). The snapshot file of -g carries the run time and the directories
// met from one run to the next, so that the next run archives only what
// changed, and everything below a directory it has never seen. On
// extraction the contents text of a 'D' member tells which of the
// directory's present entries had been removed before the dump was made
// (orv_restore.cpp).
#include "archive/orv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/exclude.h"
#include "core/names.h"
#include "core/port.h"
#include "core/tar.h"
#include "dos/dosstat.h"
#include "dos/msd_dir.h"

namespace kipo {

std::forward_list<dir_record> dir_list;
std::int64_t this_time = 0;

namespace {

struct file_close {
  void operator()(std::FILE* stream) const noexcept { std::fclose(stream); }
};
using file_ptr = std::unique_ptr<std::FILE, file_close>;

struct free_deleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// A directory as the file system knows it, whatever name it goes by.
struct dir_id {
  std::uint64_t dev;
  std::uint64_t ino;
  bool operator==(const dir_id&) const = default;
};

// The newest record of each name: get_dir runs once per directory met, and
// a search of the whole list each time would make big trees slow.
std::unordered_map<std::string, dir_record*> dir_index;

// The contents texts the name-list entries point at; they live as long as
// the name list.
std::deque<std::string> contents_texts;

// Contents of the directories already expanded, by directory change and
// name: a directory named twice must get the same contents both times, for
// an empty text on its second 'D' member would have extraction delete
// everything in it.
std::unordered_map<std::string, const char*> expanded;

// The directories being expanded, outermost first. Symbolic links are
// followed, so a link back to an ancestor would otherwise recurse forever.
std::vector<dir_id> walking;

// The start directory, for names without a directory change once others
// have one.
std::string start_directory;

dir_id id_of(const struct stat& st) {
  return dir_id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// dir followed by exactly the "/" that separates it from an entry name.
std::string directory_part(const char* dir) {
  std::string part(dir);
  if (part.empty() || part.back() != '/') part += '/';
  return part;
}

void report_open_failure(const char* dir) {
  if (errno != 0)
    msg_perror("can't open directory %s", dir);
  else
    msg("error opening directory %s", dir);
}

// The entry names of an open directory stream, without "." and "..".
std::vector<std::string> entry_names(DIR& stream) {
  std::vector<std::string> names;
  while (const dir_entry* entry = readdir(stream))
    if (!is_dot_or_dotdot(entry->d_name.c_str())) names.push_back(entry->d_name);
  return names;
}

// Records a subdirectory met while reading its parent: a new one, or one
// that now has another device or inode number (renamed, or replaced), is
// archived whole, and so is every directory below an all-new one.
void note_directory(const std::string& path, const struct stat& st, bool parent_all_new) {
  const dir_id id = id_of(st);
  dir_record* record = get_dir(path.c_str());
  if (record) {
    if (record->dev != id.dev || record->ino != id.ino) {
      if (f_verbose) msg("directory %s has been renamed.", path.c_str());
      record->all_new = 1;
      record->dev = id.dev;
      record->ino = id.ino;
    }
    record->dir_text.emplace();
  } else {
    if (f_verbose) msg("Directory %s is new", path.c_str());
    record = &add_dir(path.c_str(), id.dev, id.ino, std::string());
    record->all_new = 1;
  }
  if (parent_all_new) record->all_new = 1;
}

// True when the reference time leaves the file out: modified before it and,
// unless only modification times count (--newer-mtime), changed before it.
bool unchanged_since_new_time(const struct stat& st) {
  if (!f_new_files || static_cast<std::int64_t>(st.st_mtime) >= new_time) return false;
  return f_new_files > 1 || static_cast<std::int64_t>(st.st_ctime) < new_time;
}

// The flag of one directory entry.
char entry_flag(const std::string& path, const struct stat& st, std::int64_t device,
                bool parent_all_new) {
  if (f_local_filesys && device != 0 && static_cast<std::int64_t>(st.st_dev) != device) return 'N';
  if (f_exclude && check_exclude(path.c_str())) return 'N';
  if (S_ISDIR(st.st_mode)) {
    note_directory(path, st, parent_all_new);
    return 'D';
  }
  if (f_archive && get_archive_bit(path.c_str()) == 0) return 'N';
  if (!parent_all_new && unchanged_since_new_time(st)) return 'N';
  return 'Y';
}

// Keeps text for the name list and returns the pointer an entry holds.
const char* keep_contents(std::string text) {
  return contents_texts.emplace_back(std::move(text)).c_str();
}

std::string expanded_key(const name_entry& entry) {
  std::string key = entry.change_dir ? entry.change_dir : "";
  key += '\0';
  key += entry.name;
  return key;
}

// The first name-list entry named name, or null.
name_entry* find_entry(const char* name) {
  for (name_entry* entry = namelist; entry; entry = entry->next)
    if (!entry->is_chdir_only && std::strcmp(entry->name, name) == 0) return entry;
  return nullptr;
}

// True when the directory at path may be expanded below the walk in
// progress; a directory already on it is reported and left alone.
bool may_enter(const std::string& path, dir_id& id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    msg_perror("can't stat %s", path.c_str());
    return false;
  }
  id = id_of(st);
  if (std::find(walking.begin(), walking.end(), id) == walking.end()) return true;
  msg("%s: is a directory already being archived; not entered again", path.c_str());
  return false;
}

// Gives entry, the directory id, its contents text, and every subdirectory
// an entry of its own with the same directory change, depth first.
void expand_directory(name_entry& entry, std::int64_t device, dir_id id) {
  std::optional<std::string> contents = get_dir_contents(entry.name, device);
  const bool has_entries = contents.has_value();
  entry.dir_contents = keep_contents(has_entries ? std::move(*contents) : std::string());
  expanded.emplace(expanded_key(entry), entry.dir_contents);
  if (!has_entries) return;
  walking.push_back(id);
  std::string path = directory_part(entry.name);
  const std::size_t dir_length = path.size();
  for (const char* p = entry.dir_contents; *p; p += std::strlen(p) + 1) {
    if (*p != 'D') continue;
    path.resize(dir_length);
    path += p + 1;
    dir_id sub_id{};
    if (!may_enter(path, sub_id)) continue;
    name_entry* const sub = addname(path.c_str());
    // The names of a -C directory stay below it, whatever -C came last.
    sub->change_dir = entry.change_dir;
    expand_directory(*sub, device, sub_id);
  }
  walking.pop_back();
}

// Once some names come with a directory change, the names without one must
// be taken from the start directory: the walks change directories as they
// go, and the list is sorted across the changes.
void pin_start_directory() {
  bool any_change = false;
  for (const name_entry* entry = namelist; entry; entry = entry->next)
    any_change = any_change || entry->change_dir;
  if (!any_change) return;
  (void)resetcwd();
  const std::unique_ptr<char, free_deleter> cwd(::getcwd(nullptr, 0));
  if (!cwd) return;
  start_directory = cwd.get();
  for (name_entry* entry = namelist; entry; entry = entry->next)
    if (!entry->change_dir) entry->change_dir = start_directory.c_str();
}

// Collection step for one name given by the user: a directory gets its
// contents and entries for everything below it.
void collect_name(name_entry& entry) {
  if (entry.change_dir && dos_chdir(entry.change_dir) < 0) {
    msg_perror("can't chdir to %s", entry.change_dir);
    return;
  }
  struct stat st {};
  if (dos_stat(entry.name, &st) < 0) {
    msg_perror("can't stat %s", entry.name);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  entry.found = 1;
  if (const auto known = expanded.find(expanded_key(entry)); known != expanded.end()) {
    entry.dir_contents = known->second;
    return;
  }
  expand_directory(entry, static_cast<std::int64_t>(st.st_dev), id_of(st));
}

void sort_name_list() {
  std::size_t count = 0;
  for (const name_entry* entry = namelist; entry; entry = entry->next) ++count;
  namelist = merge_sort(namelist, count, &name_entry::next, name_cmp);
  namelast = nullptr;
  for (name_entry* entry = namelist; entry; entry = entry->next) {
    entry->found = 0;
    namelast = entry;
  }
}

// The first copy of the snapshot would already hold this run's time while
// the archive is still unwritten: a dump that then fails would make the next
// run skip every change made before it. So only the chance to write it is
// tried here, keeping the old snapshot until the archive is complete.
void check_dir_file() {
  (void)resetcwd();
  file_ptr stream(std::fopen(orv_dumpfile, "a"));
  if (!stream) msg_perror("Can't write to %s", orv_dumpfile);
}

// A line of the stream without its newline; false at the end.
bool read_line(std::FILE* stream, std::string& line) {
  line.clear();
  int c = 0;
  while ((c = std::getc(stream)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  return c != EOF || !line.empty();
}

std::uint64_t read_number(const char*& p) {
  std::uint64_t value = 0;
  while (std::isdigit(static_cast<unsigned char>(*p)))
    value = value * 10 + static_cast<std::uint64_t>(*p++ - '0');
  return value;
}

// One directory line of the snapshot: device, inode number, one separator
// and the (quoted) name, which may itself begin with blanks or digits.
void read_dir_line(const std::string& line) {
  const char* p = line.c_str();
  const std::uint64_t dev = read_number(p);
  while (*p == ' ' || *p == '\t') ++p;
  const std::uint64_t ino = read_number(p);
  if (*p) ++p;
  std::string name(p);
  if (!un_quote_string(name.data())) {
    // Without its record the directory counts as new and is dumped whole.
    msg("%s: bad escape in the directory name %s", orv_dumpfile, p);
    return;
  }
  name.resize(std::strlen(name.c_str()));
  if (!name.empty()) add_dir(name.c_str(), dev, ino, std::nullopt);
}

}  // namespace

dir_record& add_dir(const char* name, std::uint64_t dev, std::uint64_t ino,
                    std::optional<std::string> text) {
  dir_record& record = dir_list.emplace_front();
  record.name = name;
  record.dir_text = std::move(text);
  record.dev = dev;
  record.ino = ino;
  dir_index[record.name] = &record;
  return record;
}

dir_record* get_dir(const char* name) {
  const auto found = dir_index.find(name);
  return found == dir_index.end() ? nullptr : found->second;
}

std::optional<std::string> get_dir_contents(const char* dir, std::int64_t device) {
  errno = 0;
  std::unique_ptr<DIR> stream = opendir(dir);
  if (!stream) {
    report_open_failure(dir);
    return std::nullopt;
  }
  const std::vector<std::string> names = entry_names(*stream);
  closedir(std::move(stream));
  const dir_record* const own = get_dir(dir);
  const bool parent_all_new = own && own->all_new;
  std::string path = directory_part(dir);
  const std::size_t dir_length = path.size();
  std::vector<std::string> entries;
  entries.reserve(names.size());
  for (const std::string& name : names) {
    path.resize(dir_length);
    path += name;
    struct stat st {};
    if (dos_stat(path.c_str(), &st) < 0) {
      msg_perror("can't stat %s", path.c_str());
      continue;
    }
    entries.push_back(entry_flag(path, st, device, parent_all_new) + name);
  }
  if (entries.empty()) return std::nullopt;
  std::sort(entries.begin(), entries.end(),
            [](const std::string& a, const std::string& b) { return dirent_cmp(a, b) < 0; });
  std::string text;
  for (const std::string& entry : entries) {
    text += entry;
    text += '\0';
  }
  text += '\0';
  return text;
}

void add_dir_entries(const char* dir, std::int64_t device) {
  name_entry* const entry = find_entry(dir);
  if (!entry) return;
  struct stat st {};
  const dir_id id = ::stat(dir, &st) == 0 ? id_of(st) : dir_id{};
  expand_directory(*entry, device, id);
}

void collect_and_sort_names() {
  // FIXME: under -s name_gather holds one name at a time, so an incremental
  // create with -s dumps only the first name.
  name_gather();
  if (orv_dumpfile) read_dir_file();
  if (!namelist) addname(".");
  pin_start_directory();
  // The list grows behind the cursor; the entries added carry their
  // contents already and are passed over.
  for (name_entry* entry = namelist; entry; entry = entry->next) {
    if (entry->found || entry->dir_contents || entry->is_pattern || entry->is_chdir_only) continue;
    collect_name(*entry);
  }
  sort_name_list();
  if (orv_dumpfile) check_dir_file();
}

void read_dir_file() {
  this_time = static_cast<std::int64_t>(std::time(nullptr));
  (void)resetcwd();
  errno = 0;
  const file_ptr stream(std::fopen(orv_dumpfile, "r"));
  if (!stream) {
    // No snapshot yet: the first dump, and everything in it is new.
    if (errno != ENOENT) msg_perror("Can't open %s", orv_dumpfile);
    return;
  }
  std::string line;
  if (read_line(stream.get(), line) && !f_new_files) {
    f_new_files = 1;
    new_time = std::strtoll(line.c_str(), nullptr, 10);
  }
  while (read_line(stream.get(), line)) read_dir_line(line);
  if (std::ferror(stream.get())) msg_perror("Can't open %s", orv_dumpfile);
}

void write_dir_file() {
  (void)resetcwd();
  file_ptr stream(std::fopen(orv_dumpfile, "w"));
  if (!stream) {
    msg_perror("Can't write to %s", orv_dumpfile);
    return;
  }
  std::FILE* const out = stream.get();
  std::fprintf(out, "%llu\n", static_cast<unsigned long long>(this_time));
  for (const dir_record& record : dir_list) {
    if (!record.dir_text) continue;
    const std::optional<std::string> quoted = quote_copy_string(record.name);
    std::fprintf(out, "%llu %llu %s\n", static_cast<unsigned long long>(record.dev),
                 static_cast<unsigned long long>(record.ino),
                 quoted ? quoted->c_str() : record.name.c_str());
  }
  const bool failed = std::ferror(out) != 0;
  if (std::fclose(stream.release()) != 0 || failed) msg_perror("Can't write to %s", orv_dumpfile);
}

int name_cmp(const name_entry* a, const name_entry* b) {
  if ((a->found != 0) != (b->found != 0)) return a->found ? -1 : 1;
  return std::strcmp(a->name, b->name);
}

int dirent_cmp(std::string_view a, std::string_view b) {
  return a.substr(std::min<std::size_t>(1, a.size()))
      .compare(b.substr(std::min<std::size_t>(1, b.size())));
}

int is_dot_or_dotdot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ? 1 : 0;
}

void orv_reset_for_tests() {
  dir_list.clear();
  dir_index.clear();
  contents_texts.clear();
  expanded.clear();
  walking.clear();
  start_directory.clear();
  this_time = 0;
}

}  // namespace kipo
