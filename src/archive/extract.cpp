// Extracting. The reading loop hands each selected member here with its
// header in hand; the member becomes a file, a directory, a hard link or a
// node again, and then gets the owner, times, mode and DOS attributes its
// header records. Whatever goes wrong with one member is reported, counted
// in errors, and the member's remaining records are passed over, so that the
// next member is read from its header.
//
// An archive is outside input: every name it holds is walked through the
// safe path layer (extract_path.h), so that without -P nothing is written
// through a symbolic link, nothing lands above the extraction directory, a
// settings file is never planted, and the archive being read is never the
// file written.
#include "archive/extract.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "archive/buffer.h"
#include "archive/extract_dirs.h"
#include "archive/extract_internal.h"
#include "archive/extract_path.h"
#include "archive/header.h"
#include "archive/list.h"
#include "archive/mangle.h"
#include "archive/orv.h"
#include "archive/sparse.h"
#include "archive/tar_header.h"
#include "archive/write_behind.h"
#include "core/names.h"
#include "core/port.h"
#include "core/tar.h"
#include "dos/dosstat.h"
#include "windows/kipo.h"

namespace kipo {

using namespace extraction;

namespace {

constexpr mode_t owner_read_write = 0600;
constexpr mode_t owner_write_search = 0300;
constexpr mode_t owner_all = 0700;
constexpr mode_t made_directory_mode = 0777;
constexpr const char* settings_file = "KIPO.INI";

std::int64_t start_time = 0;    // when extr_init ran: the access time of extracted files
mode_t run_umask = 0;           // the umask of the run, which directory modes go through without -p
int leading_slash_notices = 0;  // members whose name lost a leading "/"

// Types that make something in the file system under their name.
bool creates_a_file(char type) {
  return type != lf_volhdr && type != lf_names && type != lf_multivol && type != lf_longname &&
         type != lf_longlink;
}

// True when the member's data go to standard output under -O and nothing
// is made under its name.
bool goes_to_stdout(const member& m) {
  const bool regular = m.type != lf_link && m.type != lf_symlink && m.type != lf_chr &&
                       m.type != lf_blk && m.type != lf_fifo && m.type != lf_dir &&
                       m.type != lf_dumpdir;
  return f_exstdout && regular && (m.name.empty() || m.name.back() != '/');
}

// The member's records behind its header, released unread. A directory
// member of type 5 has none, whatever its size says.
void pass_over_data(const member& m) {
  if (m.has_extended && !m.map_read)
    skip_extended_headers();
  if (m.type != lf_dir)
    skip_file(hstat.st_size);
}

}  // namespace

namespace extraction {

bool we_are_root = false;

std::string without_leading_slashes(const std::string& name, bool give_notice) {
  if (f_absolute_paths)
    return name;
  const std::size_t first = std::min(name.find_first_not_of('/'), name.size());
  if (first > 0 && give_notice && leading_slash_notices++ == 0)
    msg("Removing leading / from absolute path names in the archive.");
  return name.substr(first);
}

// A directory the walk to a member made: the member's owner's for the
// super-user, listed under -vv.
void note_made_directory(const std::string& name, std::size_t length) {
  const std::string prefix = name.substr(0, length);
  if (we_are_root &&
      chown(prefix.c_str(), static_cast<int>(hstat.st_uid), static_cast<int>(hstat.st_gid)) < 0)
    msg_perror("cannot change owner of %s to uid %d gid %d", prefix.c_str(),
               static_cast<int>(hstat.st_uid), static_cast<int>(hstat.st_gid));
  pr_mkdir(name.c_str(), static_cast<int>(length), made_directory_mode);
}

void refuse_link_on_path(member& m, const std::string& link) {
  msg("%s: %s is a symbolic link; not extracted", m.name.c_str(), link.c_str());
  m.failed = true;
}

// Reports a walk to the member's name that failed: a symbolic link on the
// way refuses the member; any other failure is the creation's own, given as
// failure (a format with the extraction name).
void report_walk_failure(member& m, const path_place& at, const char* failure) {
  if (!at.link.empty()) {
    refuse_link_on_path(m, at.link);
    return;
  }
  errno = at.error;
  msg_perror(failure, m.name.c_str());
  m.failed = true;
}

void refuse_the_archive(member& m) {
  report_the_archive(m.name);
  m.failed = true;
}

// Clears the way for a new entry at the member's name: the archive is never
// replaced, and (without -P or -k) a symbolic link, FIFO, socket or device
// there is removed rather than opened or followed. When it cannot be
// removed, the creation that follows fails on it, following nothing. False
// when the member is not to be extracted, after the message.
bool make_room(member& m, const path_place& at) {
  struct stat st {};
  if (!leaf_status(at, st))
    return true;
  if (is_the_archive(st)) {
    refuse_the_archive(m);
    return false;
  }
  if (names_confined() && !f_keep && is_special_entry(st))
    unlink_at(at);
  return true;
}

// The access and modification times an extracted member gets.
void member_times(struct timespec (&times)[2]) {
  times[0] = {};
  times[1] = {};
  times[0].tv_sec = f_orvdump ? hstat.st_atime : static_cast<time_t>(start_time);
  times[1] = hstat.st_mtim;  // with the fraction an extended header gives
}

void report_chown_failure(const std::string& name) {
  msg_perror("cannot chown file %s to uid %d gid %d", name.c_str(),
             static_cast<int>(hstat.st_uid), static_cast<int>(hstat.st_gid));
}

// Owner, times, mode and DOS attributes of an extracted file or node. Only
// reported when they fail: the member itself is there.
void set_file_status(const std::string& name, const path_place& at) {
  const mode_t mode = hstat.st_mode;
  if (we_are_root || f_do_chown) {
    if (chown(name.c_str(), static_cast<int>(hstat.st_uid), static_cast<int>(hstat.st_gid)) < 0)
      report_chown_failure(name);
  }
  if (!f_modified) {
    struct timespec times[2];
    member_times(times);
    if (set_times_at(at, times) < 0)
      msg_perror("couldn't change access and modification times of %s", name.c_str());
  }
  // Under -k a file that the owner can read and write keeps the mode it was
  // created with.
  if (!(f_keep && (mode & owner_read_write) == owner_read_write)) {
    if (set_mode_at(at, mode) < 0)
      msg_perror("cannot change mode of file %s to %ld", name.c_str(), static_cast<long>(mode));
  }
  if (f_reset_archive || f_use_protection)
    dos_fixmodes(name.c_str(), mode);
}

}  // namespace extraction

namespace {

void report_short_write(const member& m, std::int64_t written, std::int64_t chunk) {
  if (written < 0)
    msg_perror("couldn't write to file %s", m.name.c_str());
  else
    msg("could only write %lld of %lld bytes to file %s", static_cast<long long>(written),
        static_cast<long long>(chunk), m.name.c_str());
}

// The data of a member from an archive that comes one block per call, to a
// file of our own: gathered into long writes (write_behind.h).
data_outcome write_gathered(int fd, const member& m) {
  archive_pieces pieces(hstat.st_size);
  write_behind out(fd);
  const auto report = [&] {
    errno = out.failure().error;
    report_short_write(m, out.failure().written, out.failure().wanted);
  };
  while (pieces.left() > 0) {
    const char* const data = pieces.next();
    if (!data) {
      // What was read is kept, as the archive ended.
      if (!out.flush()) report();
      return data_outcome::archive_ended;
    }
    const bool taken = out.add(data, static_cast<std::size_t>(pieces.size()));
    pieces.done();
    if (!taken) break;
  }
  if (out.flush())
    return data_outcome::written;
  report();
  skip_file(pieces.left());
  return data_outcome::failed;
}

// The data loop of a regular member: every piece up to the end of the block
// goes to fd, and whole blocks go many at a time where the archive allows.
// After a failed or short write the rest is passed over, so the archive
// stays at the next header.
data_outcome write_data(int fd, const member& m, file_owner owner) {
  if (owner == file_owner::own && !archive_moves_in_bulk() && hstat.st_size > blocksize)
    return write_gathered(fd, m);
  archive_pieces pieces(hstat.st_size);
  bool in_bulk = true;
  while (pieces.left() > 0) {
    if (in_bulk) {
      const bulk_outcome bulk = write_blocks(fd, pieces.left(), owner);
      pieces.moved(bulk.used);
      if (bulk.cut >= 0) {
        report_short_write(m, bulk.cut, blocksize);
        skip_file(pieces.left());
        return data_outcome::failed;
      }
      in_bulk = !bulk.stopped;
      if (bulk.used > 0)
        continue;
    }
    const char* const data = pieces.next();
    if (!data)
      return data_outcome::archive_ended;
    const std::int64_t chunk = pieces.size();
    errno = 0;
    const ssize_t written = ::write(fd, data, static_cast<std::size_t>(chunk));
    pieces.done();
    if (written == chunk)
      continue;
    report_short_write(m, written, chunk);
    skip_file(pieces.left());
    return data_outcome::failed;
  }
  return data_outcome::written;
}

// The data of a regular or sparse member, into fd.
data_outcome write_member_data(int fd, const member& m, file_owner owner) {
  const member_in_transfer guard(m.full_name.c_str(), hstat.st_size);
  data_outcome outcome = data_outcome::written;
  if (m.type == lf_sparse) {
    const std::string name = m.name;  // a private copy for the messages
    std::int64_t left = hstat.st_size;
    outcome = extract_sparse_file(fd, left, hstat.st_size, name.c_str());
  } else {
    outcome = write_data(fd, m, owner);
  }
  return outcome;
}

// Ends the run after the archive ended inside a member's data: nothing more
// can be read, and what was written is not the member. The directories
// extracted before it still get their times and modes.
[[noreturn]] void end_inside_member() {
  apply_directory_statuses();
  FakeExit(ex_badarch);
}

void extract_directory(member& m);

// Opens the file of a regular member at its place. Invalid after the
// message when it cannot be made.
unique_fd open_member_file(member& m, const path_place& at) {
  // Sparse members are written by seeking; the others only ever append.
  int flags = f_keep ? O_EXCL : 0;
  if (m.type != lf_sparse)
    flags |= O_APPEND;
  const mode_t mode = (hstat.st_mode | owner_read_write) & 07777;
  opened_file file = open_new_file(at, flags, mode);
  if (file.the_archive) {
    refuse_the_archive(m);
  } else if (!file.fd.valid()) {
    msg_perror("Could not create file %s", m.name.c_str());
    m.failed = true;
  }
  return std::move(file.fd);
}

void extract_file(member& m) {
  if (!m.name.empty() && m.name.back() == '/') {
    extract_directory(m);
    return;
  }
  if (f_exstdout) {
    const data_outcome outcome = write_member_data(STDOUT_FILENO, m, file_owner::shared);
    if (outcome == data_outcome::archive_ended)
      end_inside_member();
    m.failed = outcome == data_outcome::failed;
    return;
  }
  const path_place at = locate(m.name, note_made_directory);
  if (!at.ok())
    report_walk_failure(m, at, "Could not create file %s");
  unique_fd fd = at.ok() && make_room(m, at) ? open_member_file(m, at) : unique_fd();
  if (!fd.valid()) {
    pass_over_data(m);
    return;
  }
  const data_outcome outcome = write_member_data(fd.get(), m, file_owner::own);
  if (::close(fd.release()) < 0) {
    msg_perror("Error while closing %s", m.name.c_str());
    m.failed = true;
  }
  if (outcome == data_outcome::archive_ended)
    end_inside_member();
  if (outcome == data_outcome::failed)
    m.failed = true;
  set_file_status(m.name, at);
}

// Reads the map of a sparse member, or of an unknown type read like one;
// the map consumes the extended records.
void read_map(member& m) {
  if (!read_sparse_map(head->header, sparse_use::extracting))
    end_inside_member();
  m.map_read = true;
}

// What making a member's directory came to.
enum class made_directory { made, existed, failed };

// Makes the directory of a member, open to its owner while it is filled.
// A directory that is there already is taken as it is.
made_directory make_member_directory(member& m, const path_place& at, mode_t mode) {
  if (mkdir_at(at, (mode & 0777) | owner_all) == 0)
    return made_directory::made;
  const int error = errno;
  struct stat st {};
  if (at.leaf == "." || (error == EEXIST && leaf_status(at, st) && S_ISDIR(st.st_mode)))
    return made_directory::existed;
  errno = error;
  msg_perror("Could not create directory %s", m.name.c_str());
  m.failed = true;
  return made_directory::failed;
}

// The place of a directory member, checked before the restore looks into
// it. Invalid after the message when the member is not to be extracted.
path_place locate_member_directory(member& m) {
  path_place at = locate(m.name, note_made_directory);
  if (!at.ok()) {
    report_walk_failure(m, at, "Could not create directory %s");
    return at;
  }
  // The directory itself may not be a link either: a restore would delete
  // the entries of the directory it names, and the members below it would
  // be refused one by one.
  struct stat st {};
  if (names_confined() && leaf_status(at, st) && S_ISLNK(st.st_mode)) {
    refuse_link_on_path(m, m.name);
    return path_place();
  }
  if (!make_room(m, at))
    return path_place();
  return at;
}

// The mode a directory member ends with: exactly the member's under -p,
// else the member's through the umask, as a new file's would be. A user
// who is not the super-user keeps write and search permission without -p,
// so that he can still fill and remove the directory later.
mode_t final_directory_mode(const member& m) {
  if (f_use_protection)
    return hstat.st_mode & 07777;
  mode_t mode = hstat.st_mode & 07777 & ~run_umask;
  if (!we_are_root && (mode & owner_write_search) != owner_write_search) {
    mode |= owner_write_search;
    msg("Added write and execute permission to directory %s", m.name.c_str());
  }
  return mode;
}

// The directory's owner now; its mode and times once the archive has been
// read, when its contents are in. Under -k a directory that was there
// already keeps its mode and times.
void set_directory_status(const member& m, made_directory made) {
  if (made == made_directory::made && (we_are_root || f_do_chown)) {
    if (chown(m.name.c_str(), static_cast<int>(hstat.st_uid), static_cast<int>(hstat.st_gid)) < 0)
      report_chown_failure(m.name);
  }
  if (f_keep && made != made_directory::made)
    return;
  directory_status status;
  status.mode = final_directory_mode(m);
  status.set_mode = true;
  status.set_times = !f_modified;
  member_times(status.times);
  defer_directory_status(m.name, status);
}

void extract_directory(member& m) {
  while (m.name.size() > 1 && m.name.back() == '/')
    m.name.pop_back();
  // "/" itself is the top of the extraction once its slash is gone.
  if (m.name.empty())
    m.name = ".";
  const path_place at = locate_member_directory(m);
  if (!at.ok()) {
    pass_over_data(m);
    return;
  }
  // Under -G/-g the member's data says what the directory held when it was
  // dumped. A directory of type 5 has no data; the others' size counts, as
  // listing counts it.
  if (f_orvdump)
    orv_restore(m.full_name.size() - without_leading_slashes(m.full_name, false).size());
  else if (m.type != lf_dir)
    skip_file(hstat.st_size);
  const made_directory made = make_member_directory(m, at, hstat.st_mode);
  if (made != made_directory::failed)
    set_directory_status(m, made);
}

void extract_by_type(member& m) {
  switch (m.type) {
    case lf_oldnormal:
    case lf_normal:
    case lf_contig: extract_file(m); break;
    case lf_sparse:
      read_map(m);
      extract_file(m);
      break;
    case lf_link: extract_link(m); break;
    case lf_symlink: extract_symlink(m); break;
    case lf_chr:
    case lf_blk:
    case lf_fifo: extract_node(m); break;
    case lf_dir:
    case lf_dumpdir: extract_directory(m); break;
    case lf_volhdr:
      // Under -O standard output carries the data, so the line goes with
      // the other listing lines.
      if (f_verbose)
        std::fprintf(msg_file, "Reading %s\n", quote_name(m.full_name).c_str());
      // A label has no data; a size that says otherwise is passed over as
      // the listing passes it over.
      skip_file(hstat.st_size);
      break;
    case lf_names: extract_mangle(head); break;
    case lf_multivol:
      msg("Can't extract '%s'--file is continued from another volume\n", m.full_name.c_str());
      skip_file(hstat.st_size);
      m.failed = true;
      break;
    case lf_longname:
    case lf_longlink:
      msg("Visible long name error\n");
      skip_file(hstat.st_size);
      m.failed = true;
      break;
    default:
      msg("Unknown file type '%c' for %s, extracted as normal file", m.type, m.name.c_str());
      read_map(m);
      free_sparse_map();
      extract_file(m);
  }
}

// Refuses, before anything is made, a member whose name could reach above
// the extraction directory or plant a settings file. False after the
// message.
bool acceptable_name(member& m) {
  if (f_absolute_paths || !creates_a_file(m.type))
    return true;
  if (climbs_above(m.name)) {
    msg("%s: member name contains a \"..\" component; not extracted", m.full_name.c_str());
    return false;
  }
  if (!goes_to_stdout(m) && names_settings_file(m.name)) {
    report_settings_file(m.name);
    return false;
  }
  return true;
}

}  // namespace

void extr_init() {
  start_time = static_cast<std::int64_t>(std::time(nullptr));
  we_are_root = geteuid() == 0;
  run_umask = ::umask(0);
  ::umask(run_umask);
  forget_directory_statuses();
}

void extr_finish() { apply_directory_statuses(); }

void extract_archive() {
  saverec(&head);
  userec(head);
  decode_header(head, &hstat, &head_standard, 1);
  member m;
  m.full_name = current_file_name;
  m.type = head->header.typeflag;
  m.has_extended = announces_extended(head->header);
  if (f_confirm && !confirm("extract", m.full_name.c_str())) {
    pass_over_data(m);
    saverec(nullptr);
    return;
  }
  if (f_verbose)
    print_header();
  m.name = without_leading_slashes(m.full_name, true);
  if (acceptable_name(m)) {
    extract_by_type(m);
  } else {
    pass_over_data(m);
    m.failed = true;
  }
  if (m.failed)
    ++errors;
  free_sparse_map();
  saverec(nullptr);
}

int make_dirs(const std::string& path) {
  const int saved = errno;
  if (saved != ENOENT)
    return 0;
  const path_place at = locate(path, note_made_directory);
  errno = saved;
  return at.made;
}

bool names_settings_file(std::string_view name) {
  while (!name.empty() && name.back() == '/')
    name.remove_suffix(1);
  const std::size_t slash = name.rfind('/');
  const std::string last(slash == std::string_view::npos ? name : name.substr(slash + 1));
  return ::strcasecmp(last.c_str(), settings_file) == 0;
}

void report_settings_file(const std::string& name) {
  msg("%s: not extracted: a settings file from an archive would change later runs in this "
      "directory; use -P",
      name.c_str());
}

void report_the_archive(const std::string& name) {
  msg("%s is the archive; not extracted", name.c_str());
}

void extract_reset_for_tests() {
  start_time = 0;
  we_are_root = false;
  run_umask = 0;
  forget_directory_statuses();
  leading_slash_notices = 0;
}

}  // namespace kipo
