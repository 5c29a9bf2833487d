// Creating archives. The create command feeds every name of the name list to
// dump_file; append and update feed it single names. dump_file turns a path
// into members: the header from the file's status, then the data, read
// straight into the archive's block (or moved by the kernel on a file
// archive). Whatever goes wrong with a file after its header was written,
// the member still gets exactly the records its size promises, padded with
// zeros, so that the archive stays readable behind it.
#include "archive/create.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/buffer.h"
#include "archive/header.h"
#include "archive/orv.h"
#include "archive/tar_header.h"
#include "core/exclude.h"
#include "core/names.h"
#include "core/port.h"
#include "core/tar.h"
#include "dos/dosstat.h"
#include "dos/msd_dir.h"
#include "windows/kipo.h"

namespace kipo {

namespace {

constexpr auto record_bytes = static_cast<std::int64_t>(recordsize);

// A file of the file system, as device and inode number.
struct file_id {
  dev_t device;
  ino_t inode;
  bool operator==(const file_id&) const = default;
};

struct file_id_hash {
  std::size_t operator()(const file_id& id) const {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.inode) * 31 +
                                      static_cast<std::uint64_t>(id.device));
  }
};

// Multiply linked files already archived in this run, each with its path as
// it was given to dump_file: later names of the same file become link
// members pointing there. Shared by create, append and update; never shrinks.
std::unordered_map<file_id, std::string, file_id_hash> linklist;

// How often a leading "/" was removed from a link name; the notice is given
// only the first time.
int absolute_link_notices = 0;

// The directories being walked, outermost first. Symbolic links are
// followed, so a link back to an ancestor would otherwise recurse forever.
std::vector<file_id> walking;

// The access and modification times a file had before it was archived.
struct saved_times {
  struct timespec times[2];
};

saved_times save_times(const struct stat& st) { return saved_times{{st.st_atim, st.st_mtim}}; }

file_id id_of(const struct stat& st) { return file_id{st.st_dev, st.st_ino}; }

std::int64_t records_for(std::int64_t bytes) { return (bytes + record_bytes - 1) / record_bytes; }

// A file that could not be read is an error unless the user said such
// files do not matter.
void count_failed_read() {
  if (!f_ignore_failed_read)
    ++errors;
}

void restore_times(const char* path, const saved_times& saved) {
  if (f_atime_preserve)
    utime(path, saved.times);
}

void remove_archived(const char* path) {
  if (f_remove_files && ::unlink(path) != 0)
    msg_perror("cannot remove %s", path);
}

// True when the -N or --newer-mtime date leaves the file out. Directories
// always pass, so that newer files below them are still found.
bool older_than_new_time(const struct stat& st) {
  if (!f_new_files || f_orvdump || S_ISDIR(st.st_mode))
    return false;
  if (new_time <= static_cast<std::int64_t>(st.st_mtime))
    return false;
  return f_new_files > 1 || new_time > static_cast<std::int64_t>(st.st_ctime);
}

// The link target as stored: without leading "/" unless -P.
std::string_view stored_link_name(std::string_view target) {
  if (f_absolute_paths)
    return target;
  while (!target.empty() && target.front() == '/') {
    target.remove_prefix(1);
    if (absolute_link_notices++ == 0)
      msg("Removing leading / from absolute links");
  }
  return target;
}

// Writes the link member of path, a later name of the file archived as
// target.
void dump_link(const char* path, const std::string& target) {
  const std::string link_name(stored_link_name(target));
  hstat.st_size = 0;
  // A record announcing a long link name is never left without the header
  // it belongs to: it would give its name to the next link member.
  if (link_name.size() >= namsiz) {
    if (!status_fits(hstat)) {
      start_header(path, hstat);  // names the field that does not fit
      ++errors;
      return;
    }
    if (!write_long(link_name, lf_longlink)) {
      ++errors;
      return;
    }
  }
  current_link_name = link_name;
  record* const header = start_header(path, hstat);
  if (!header) {
    ++errors;
    return;
  }
  put_text(header->header.linkname, link_name);
  header->header.linkname[namsiz - 1] = '\0';
  header->header.typeflag = lf_link;
  finish_header(header);
  remove_archived(path);
}

// Completes a member whose data ended early: the records still missing
// after `copied` of `size` bytes become zero records.
void pad_member(std::int64_t size, std::int64_t copied) {
  // The zeros that ended the last record written count as missing bytes too.
  write_zero_records(records_for(size) - records_for(copied),
                     std::max<std::int64_t>(size - records_for(copied) * record_bytes, 0));
}

// The open file of a regular file member; closed when the member is done.
class member_file {
 public:
  member_file() = default;
  member_file(const member_file&) = delete;
  member_file& operator=(const member_file&) = delete;
  ~member_file() { close(); }
  bool open(const char* path) {
    do
      fd_ = ::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    while (fd_ < 0 && errno == EINTR);
    return fd_ >= 0;
  }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Reads the data of a regular file member into the archive. Returns true
// when all of it came; otherwise the member has been completed with zeros
// after a message.
bool copy_member_data(const char* path, int fd, std::int64_t size) {
  const member_in_transfer guard(path, size);
  const copy_outcome out = fd >= 0 ? copy_into_archive(fd, size) : copy_outcome{};
  if (out.copied == size)
    return true;
  if (out.error != 0) {
    errno = out.error;
    msg_perror("read error at byte %lld, reading %ld bytes, in file %s",
               static_cast<long long>(out.copied), out.room, path);
    // The member now holds zeros where the file's data should be.
    count_failed_read();
  } else {
    msg("file %s shrunk by %lld bytes, padding with zeros.", path,
        static_cast<long long>(size - out.copied));
  }
  pad_member(size, out.copied);
  return false;
}

// Writes the member of a regular file. Returns true when its header was
// written.
bool dump_regular(const char* path, const saved_times& saved) {
  const std::int64_t size = hstat.st_size;
  member_file file;
  // An empty file that anyone may read has nothing to read: it is not opened.
  const bool needs_open = size != 0 || (hstat.st_mode & 0444) != 0444;
  if (needs_open && !file.open(path)) {
    msg_perror("can't add file %s", path);
    count_failed_read();
    return false;
  }
  record* const header = start_header(path, hstat);
  if (!header) {
    ++errors;
    return false;
  }
  finish_header(header);
  const bool complete = copy_member_data(path, file.fd(), size);
  file.close();
  if (complete) {
    if (f_reset_archive)
      reset_archive(path);
    remove_archived(path);
  }
  restore_times(path, saved);
  return true;
}

// Writes the member of a character device, block device or FIFO. Returns
// true when its header was written.
bool dump_special(const char* path, char type) {
  if (f_oldarch) {
    msg("%s: Unknown file type; file ignored.", path);
    return false;
  }
  const header_record fields{};
  const auto major_number = static_cast<std::int64_t>(major(hstat.st_rdev));
  const auto minor_number = static_cast<std::int64_t>(minor(hstat.st_rdev));
  if (type != lf_fifo && (!field_holds<sizeof fields.devmajor>(major_number) ||
                          !field_holds<sizeof fields.devminor>(minor_number))) {
    msg("%s: device number %lld,%lld does not fit in the archive header; not dumped", path,
        static_cast<long long>(major_number), static_cast<long long>(minor_number));
    ++errors;
    return false;
  }
  hstat.st_size = 0;
  record* const header = start_header(path, hstat);
  if (!header) {
    ++errors;
    return false;
  }
  header->header.typeflag = type;
  if (type != lf_fifo) {
    (void)put_field(header->header.devmajor, major_number);  // checked above
    (void)put_field(header->header.devminor, minor_number);
  }
  finish_header(header);
  remove_archived(path);
  return true;
}

// The length of a directory-contents text: its strings with their NULs and
// the empty string that ends it.
std::size_t contents_length(const char* contents) {
  if (!contents)
    return 1;
  const char* p = contents;
  while (*p)
    p += std::strlen(p) + 1;
  return static_cast<std::size_t>(p - contents) + 1;
}

// Copies the bytes of a dump-directory member into the records that follow
// its header, zero-padding the last.
void copy_contents_text(const char* path, const char* data, std::int64_t size) {
  const member_in_transfer guard(path, size);
  archive_pieces pieces(size);
  while (char* const bytes = pieces.next()) {
    const std::int64_t piece = pieces.size();
    std::memcpy(bytes, data, static_cast<std::size_t>(piece));
    const std::int64_t used = records_for(piece);
    std::memset(bytes + piece, 0, static_cast<std::size_t>(used * record_bytes - piece));
    data += piece;
  }
}

// Finishes the dump-directory member of an incremental dump, whose data is
// the directory's contents text from the incremental name list.
void finish_dumpdir_member(const char* path, record* header) {
  static constexpr char no_contents[1] = {'\0'};
  const char* contents = orv_list_name ? orv_list_name->dir_contents : nullptr;
  const std::size_t length = contents_length(contents);
  if (!put_field(header->header.size, static_cast<std::int64_t>(length))) {
    // A long name may already stand before the header, so the header is
    // finished, holding no data, rather than dropped or cut.
    msg("%s: directory contents too long; not dumped", path);
    ++errors;
    (void)put_octal(header->header.size, 0);
    finish_header(header);
    return;
  }
  finish_header(header);
  copy_contents_text(path, contents ? contents : no_contents, static_cast<std::int64_t>(length));
}

// The directory's path with its trailing slashes replaced by exactly one.
std::string directory_prefix(const char* path) {
  std::string prefix(path);
  while (!prefix.empty() && prefix.back() == '/')
    prefix.pop_back();
  prefix += '/';
  return prefix;
}

// Starts the directory's own member: a plain directory member, or under
// -G/-g a dump-directory member whose data is still to come. Returns null
// after a refusal (counted) and in the old format, which has no directory
// members.
record* start_directory_member(const std::string& name) {
  if (f_oldarch)
    return nullptr;
  hstat.st_size = 0;
  record* const header = start_header(name.c_str(), hstat);
  if (!header) {
    ++errors;
    return nullptr;
  }
  header->header.typeflag = f_orvdump ? lf_dumpdir : lf_dir;
  return header;
}

// Archives every entry of the directory at path, named below prefix.
void walk_directory(const char* path, std::string prefix, std::int64_t device) {
  errno = 0;
  std::unique_ptr<DIR> dir = opendir(path);
  if (!dir) {
    if (errno != 0)
      msg_perror("can't open directory %s", path);
    else
      msg("error opening directory %s", path);
    // Everything below the directory is missing from the archive.
    count_failed_read();
    return;
  }
  if (prefix == "./")
    prefix.clear();
  const std::size_t prefix_length = prefix.size();
  while (const dir_entry* entry = readdir(*dir)) {
    if (entry->d_name == "." || entry->d_name == "..")
      continue;
    prefix.resize(prefix_length);
    prefix += entry->d_name;
    if (f_exclude && check_exclude(prefix.c_str()))
      continue;
    dump_file(prefix.c_str(), device, 0);
  }
  closedir(std::move(dir));
}

void dump_directory(const char* path, std::int64_t parent_device, int top_level,
                    const saved_times& saved) {
  const file_id id = id_of(hstat);
  const auto device = static_cast<std::int64_t>(hstat.st_dev);
  const std::string prefix = directory_prefix(path);
  record* const header = start_directory_member(prefix);
  if (f_orvdump) {
    // The incremental dump names the directory's contents in the member's
    // data; the files themselves come in a later pass.
    if (header)
      finish_dumpdir_member(path, header);
    restore_times(path, saved);
    return;
  }
  // A refused directory member still leaves the files below it wanted.
  if (header)
    finish_header(header);
  if (f_local_filesys && !top_level && parent_device != device) {
    if (f_verbose)
      msg("%s: is on a different filesystem; not dumped", path);
    return;
  }
  if (std::find(walking.begin(), walking.end(), id) != walking.end()) {
    msg("%s: is a directory already being archived; not entered again", path);
    return;
  }
  walking.push_back(id);
  walk_directory(path, prefix, device);
  walking.pop_back();
  restore_times(path, saved);
}

// The type character of a device or FIFO, or 0 for a type that has none.
char special_type(mode_t mode) {
  if (S_ISCHR(mode))
    return lf_chr;
  if (S_ISBLK(mode))
    return lf_blk;
  if (S_ISFIFO(mode))
    return lf_fifo;
  return '\0';
}

// True for the types whose later names become link members.
bool may_be_link(const struct stat& st) {
  return st.st_nlink > 1 && (S_ISREG(st.st_mode) || special_type(st.st_mode) != '\0');
}

// Status and selection of dump_file. Returns true when the path is to be
// archived, with its status in hstat.
bool select_for_dump(const char* path, std::int64_t parent_device) {
  if (f_confirm && !confirm("add", path))
    return false;
  const int status = dos_stat(path, &hstat);
  if (f_archive && status == 0) {
    if (f_verbose > 1)
      msg("%s: is unchanged; not dumped", path);
    return false;
  }
  if (status < 0) {
    msg_perror("can't add file %s", path);
    count_failed_read();
    return false;
  }
  // The archive being written would be stored torn, or as nothing: not an
  // error, the run does what was asked.
  if (is_the_archive(hstat)) {
    msg("%s is the archive; not dumped", quote_name(path).c_str());
    return false;
  }
  if (older_than_new_time(hstat)) {
    if (parent_device == no_parent_device)
      msg("%s: is unchanged; not dumped", path);
    return false;
  }
  return true;
}

// The incremental dump over the prepared name list: every name once, each
// directory as its contents member without descending, then the files that
// the contents texts mark as changed.
void dump_incremental() {
  collect_and_sort_names();
  while (const char* path = name_from_list())
    dump_file(path, no_parent_device, 1);
  blank_name_list();
  std::string path;
  while (const char* dir = name_from_list()) {
    path = dir;
    if (path.empty() || path.back() != '/')
      path += '/';
    const std::size_t dir_length = path.size();
    for (const char* entry = orv_list_name->dir_contents; entry && *entry;
         entry += std::strlen(entry) + 1) {
      if (*entry != 'Y')
        continue;
      path.resize(dir_length);
      path += entry + 1;
      // A file that became a directory since the collection has no
      // contents of its own; it must not be given those of its parent.
      name_entry* const cursor = orv_list_name;
      orv_list_name = nullptr;
      dump_file(path.c_str(), no_parent_device, 1);
      orv_list_name = cursor;
    }
  }
}

}  // namespace

void dump_file(const char* path, std::int64_t parent_device, int top_level) {
  if (!select_for_dump(path, parent_device))
    return;
  // Behind an archive's data, a member cut short by an early end goes whole.
  note_member_start();
  const saved_times saved = save_times(hstat);
  const bool multiply_linked = may_be_link(hstat);
  if (multiply_linked) {
    if (const auto found = linklist.find(id_of(hstat)); found != linklist.end()) {
      dump_link(path, found->second);
      return;
    }
  }
  const file_id id = id_of(hstat);
  bool written = false;
  if (S_ISREG(hstat.st_mode)) {
    written = dump_regular(path, saved);
  } else if (S_ISDIR(hstat.st_mode)) {
    dump_directory(path, parent_device, top_level, saved);
  } else if (const char type = special_type(hstat.st_mode)) {
    written = dump_special(path, type);
  } else {
    msg("%s: Unknown file type; file ignored.", path);
  }
  // Only a name whose member exists may be the target of later link members.
  if (multiply_linked && written)
    linklist.emplace(id, path);
}

void create_archive() {
  open_archive(ar_mode_write);
  if (f_orvdump) {
    dump_incremental();
  } else {
    while (const char* path = name_next(1))
      dump_file(path, no_parent_device, 1);
  }
  write_eot();
  close_archive();
  // Only a complete archive may move the reference time of the next run.
  if (f_orvdump && orv_dumpfile)
    write_dir_file();
  name_close();
}

void create_reset_for_tests() {
  linklist.clear();
  absolute_link_notices = 0;
  walking.clear();
}

}  // namespace kipo
