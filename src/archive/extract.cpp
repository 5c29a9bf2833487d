// Extracting. The reading loop hands each selected member here with its
// header in hand; the member becomes a file, a directory, a hard link or a
// node again, and then gets the owner, times, mode and DOS attributes its
// header records. Whatever goes wrong with one member is reported and the
// member's remaining records are passed over, so that the next member is
// read from its header; nothing here changes the exit status.
#include "archive/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "archive/buffer.h"
#include "archive/header.h"
#include "archive/list.h"
#include "archive/mangle.h"
#include "archive/orv.h"
#include "archive/sparse.h"
#include "archive/tar_header.h"
#include "core/names.h"
#include "core/port.h"
#include "core/tar.h"
#include "dos/dosstat.h"

namespace kipo {

namespace {

constexpr auto record_bytes = static_cast<std::int64_t>(recordsize);
constexpr mode_t owner_read_write = 0600;
constexpr mode_t owner_write_search = 0300;

std::int64_t start_time = 0;    // when extr_init ran: the access time of extracted files
bool we_are_root = false;       // the effective user is the super-user
int leading_slash_notices = 0;  // members whose name lost a leading "/"

// The member in hand as extraction sees it. The header itself may move to
// the buffer's save area while data are read, so what is needed of it is
// copied here first.
struct member {
  std::string full_name;  // the name in the archive
  std::string name;       // the extraction name: full_name without leading "/" unless -P
  char type = lf_normal;
  bool has_extended = false;  // extended sparse records follow the header
  bool map_read = false;      // ... and have been consumed with the map
};

// Types that make something in the file system under their name.
bool creates_a_file(char type) {
  return type != lf_volhdr && type != lf_names && type != lf_multivol && type != lf_longname &&
         type != lf_longlink;
}

// The member's records behind its header, released unread. A directory
// member of type 5 has none, whatever its size says.
void pass_over_data(const member& m) {
  if (m.has_extended && !m.map_read)
    skip_extended_headers();
  if (m.type != lf_dir)
    skip_file(hstat.st_size);
}

std::string without_leading_slashes(const std::string& name, bool give_notice) {
  if (f_absolute_paths)
    return name;
  const std::size_t first = std::min(name.find_first_not_of('/'), name.size());
  if (first > 0 && give_notice && leading_slash_notices++ == 0)
    msg("Removing leading / from absolute path names in the archive.");
  return name.substr(first);
}

bool ends_with_dot_component(const std::string& name) {
  return name == "." || (name.size() >= 2 && name.compare(name.size() - 2, 2, "/.") == 0);
}

// Owner, times, mode and DOS attributes of an extracted file or node.
void set_file_status(const std::string& name) {
  const mode_t mode = hstat.st_mode;
  if (we_are_root || f_do_chown) {
    if (chown(name.c_str(), static_cast<int>(hstat.st_uid), static_cast<int>(hstat.st_gid)) < 0)
      msg_perror("cannot chown file %s to uid %d gid %d", name.c_str(),
                 static_cast<int>(hstat.st_uid), static_cast<int>(hstat.st_gid));
  }
  if (!f_modified) {
    struct timespec times[2] = {};
    times[0].tv_sec = f_orvdump ? hstat.st_atime : static_cast<time_t>(start_time);
    times[1].tv_sec = hstat.st_mtime;
    if (utime(name.c_str(), times) < 0)
      msg_perror("couldn't change access and modification times of %s", name.c_str());
  }
  // Under -k a file that the owner can read and write keeps the mode it was
  // created with.
  if (!(f_keep && (mode & owner_read_write) == owner_read_write)) {
    if (::chmod(name.c_str(), mode) < 0)
      msg_perror("cannot change mode of file %s to %ld", name.c_str(), static_cast<long>(mode));
  }
  if (f_reset_archive || f_use_protection)
    dos_fixmodes(name.c_str(), mode);
}

void report_short_write(const member& m, std::int64_t written, std::int64_t chunk) {
  if (written < 0)
    msg_perror("couldn't write to file %s", m.name.c_str());
  else
    msg("could only write %lld of %lld bytes to file %s", static_cast<long long>(written),
        static_cast<long long>(chunk), m.name.c_str());
}

// The data loop of a regular member: every piece up to the end of the block
// goes to fd, and whole blocks go many at a time where the archive allows.
// After a failed or short write the rest is passed over, so the archive
// stays at the next header.
void write_data(int fd, const member& m, file_owner owner) {
  std::int64_t left = hstat.st_size;
  if (f_multivol) {
    save_name = m.full_name.c_str();
    save_totsize = left;
  }
  bool in_bulk = true;
  while (left > 0) {
    if (f_multivol)
      save_sizeleft = left;
    if (in_bulk) {
      const bulk_outcome bulk = write_blocks(fd, left, owner);
      left -= bulk.used;
      if (bulk.cut >= 0) {
        report_short_write(m, bulk.cut, blocksize);
        skip_file(left);
        break;
      }
      in_bulk = !bulk.stopped;
      if (bulk.used > 0)
        continue;
    }
    record* const rec = findrec();
    if (!rec) {
      msg("Unexpected EOF on archive file");
      break;
    }
    const std::int64_t chunk = std::min((endofrecs() - rec) * record_bytes, left);
    errno = 0;
    const ssize_t written = ::write(fd, rec->charptr, static_cast<std::size_t>(chunk));
    userec(rec + (chunk - 1) / record_bytes);
    left -= chunk;
    if (written == chunk)
      continue;
    report_short_write(m, written, chunk);
    skip_file(left);
    break;
  }
}

// The data of a regular or sparse member, into fd.
void write_member_data(int fd, const member& m, file_owner owner) {
  if (m.type == lf_sparse) {
    const std::string name = m.name;  // a private copy for the messages
    std::int64_t left = hstat.st_size;
    extract_sparse_file(fd, left, hstat.st_size, name.c_str());
  } else {
    write_data(fd, m, owner);
  }
  if (f_multivol)
    save_name = nullptr;
}

// Opens the file of a regular member, making missing parent directories.
// Returns the descriptor, or -1 with errno.
int open_member_file(const member& m) {
  // Sparse members are written by seeking; the others only ever append.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (f_keep ? O_EXCL : O_TRUNC);
  if (m.type != lf_sparse)
    flags |= O_APPEND;
  const mode_t mode = (hstat.st_mode | owner_read_write) & 07777;
  for (;;) {
    const int fd = ::open(m.name.c_str(), flags, mode);
    if (fd >= 0 || !make_dirs(m.name))
      return fd;
  }
}

void extract_directory(member& m);

void extract_file(member& m) {
  if (!m.name.empty() && m.name.back() == '/') {
    extract_directory(m);
    return;
  }
  if (f_exstdout) {
    write_member_data(STDOUT_FILENO, m, file_owner::shared);
    return;
  }
  const int fd = open_member_file(m);
  if (fd < 0) {
    msg_perror("Could not create file %s", m.name.c_str());
    pass_over_data(m);
    return;
  }
  write_member_data(fd, m, file_owner::own);
  if (::close(fd) < 0)
    msg_perror("Error while closing %s", m.name.c_str());
  set_file_status(m.name);
}

// Reads the map of a sparse member, or of an unknown type read like one;
// the map consumes the extended records.
void read_map(member& m) {
  read_sparse_map(head->header, sparse_use::extracting);
  m.map_read = true;
}

void extract_link(const member& m) {
  const std::string target = without_leading_slashes(current_link_name, false);
  if (!f_absolute_paths && climbs_above(target)) {
    msg("%s: link target %s contains a \"..\" component; not extracted", m.full_name.c_str(),
        target.c_str());
    return;
  }
  while (link(target.c_str(), m.name.c_str()) != 0) {
    if (make_dirs(m.name))
      continue;
    const int error = errno;
    if (f_orvdump && error == EEXIST)
      return;
    // Extracting the same archive again finds the link already made.
    struct stat target_status {};
    struct stat name_status {};
    if (::stat(target.c_str(), &target_status) == 0 &&
        ::stat(m.name.c_str(), &name_status) == 0 && same_file(target_status, name_status))
      return;
    errno = error;
    msg_perror("Could not link %s to %s", m.name.c_str(), target.c_str());
    return;
  }
}

void extract_node(const member& m) {
  // Nodes have no data; a size that says otherwise is passed over as the
  // listing passes it over.
  if (hstat.st_size > 0)
    skip_file(hstat.st_size);
  mode_t mode = hstat.st_mode;
  unsigned device = static_cast<unsigned>(hstat.st_rdev);
  if (m.type == lf_chr) {
    mode |= S_IFCHR;
  } else if (m.type == lf_blk) {
    mode |= S_IFBLK;
  } else {
    mode |= S_IFIFO;
    device = 0;
  }
  while (mknod(m.name.c_str(), mode, device) != 0) {
    if (make_dirs(m.name))
      continue;
    msg_perror("Could not make %s", m.name.c_str());
    return;
  }
  set_file_status(m.name);
}

// Makes the directory of a member. Returns false when the member is done
// (it existed, or could not be made).
bool make_member_directory(const member& m, mode_t mode) {
  while (::mkdir(m.name.c_str(), mode) != 0) {
    if (make_dirs(m.name))
      continue;
    if (ends_with_dot_component(m.name))
      return true;
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::stat(m.name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return false;
    errno = error;
    msg_perror("Could not create directory %s", m.name.c_str());
    return false;
  }
  return true;
}

void extract_directory(member& m) {
  while (m.name.size() > 1 && m.name.back() == '/')
    m.name.pop_back();
  // "/" itself is the top of the extraction once its slash is gone.
  if (m.name.empty())
    m.name = ".";
  // Under -G/-g the member's data says what the directory held when it was
  // dumped. A directory of type 5 has no data; the others' size counts, as
  // listing counts it.
  if (f_orvdump)
    orv_restore(m.full_name.size() - without_leading_slashes(m.full_name, false).size());
  else if (m.type != lf_dir)
    skip_file(hstat.st_size);
  mode_t mode = hstat.st_mode;
  if (!make_member_directory(m, we_are_root ? mode : mode | owner_write_search))
    return;
  // A user who is not the super-user could not fill a directory he cannot
  // write or search.
  if (!we_are_root && (mode & owner_write_search) != owner_write_search) {
    mode |= owner_write_search;
    hstat.st_mode = mode;
    msg("Added write and execute permission to directory %s", m.name.c_str());
  }
  if (we_are_root || f_do_chown) {
    if (chown(m.name.c_str(), static_cast<int>(hstat.st_uid), static_cast<int>(hstat.st_gid)) < 0)
      msg_perror("cannot chown file %s to uid %d gid %d", m.name.c_str(),
                 static_cast<int>(hstat.st_uid), static_cast<int>(hstat.st_gid));
  }
  if (f_modified && !f_keep && m.type != lf_dir) {
    if (::chmod(m.name.c_str(), mode) < 0)
      msg_perror("cannot change mode of file %s to %ld", m.name.c_str(), static_cast<long>(mode));
  }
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
    case lf_chr:
    case lf_blk:
    case lf_fifo: extract_node(m); break;
    case lf_dir:
    case lf_dumpdir: extract_directory(m); break;
    case lf_volhdr:
      // Under -O standard output carries the data, so the line goes with
      // the other listing lines.
      if (f_verbose)
        std::fprintf(msg_file, "Reading %s\n", m.full_name.c_str());
      // A label has no data; a size that says otherwise is passed over as
      // the listing passes it over.
      skip_file(hstat.st_size);
      break;
    case lf_names: extract_mangle(head); break;
    case lf_multivol:
      msg("Can't extract '%s'--file is continued from another volume\n", m.full_name.c_str());
      skip_file(hstat.st_size);
      break;
    case lf_longname:
    case lf_longlink:
      msg("Visible long name error\n");
      skip_file(hstat.st_size);
      break;
    default:
      msg("Unknown file type '%c' for %s, extracted as normal file", m.type, m.name.c_str());
      read_map(m);
      free_sparse_map();
      extract_file(m);
  }
}

}  // namespace

void extr_init() {
  start_time = static_cast<std::int64_t>(std::time(nullptr));
  we_are_root = geteuid() == 0;
}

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
  // A name that climbs out of the extraction directory could write anywhere.
  if (!f_absolute_paths && creates_a_file(m.type) && climbs_above(m.name)) {
    msg("%s: member name contains a \"..\" component; not extracted", m.full_name.c_str());
    pass_over_data(m);
  } else {
    extract_by_type(m);
  }
  free_sparse_map();
  saverec(nullptr);
}

int make_dirs(const std::string& path) {
  const int saved = errno;
  if (saved != ENOENT)
    return 0;
  int made = 0;
  for (std::size_t i = 1; i < path.size(); ++i) {
    // Nothing to make before a leading "/", an empty component or ".".
    if (path[i] != '/' || path[i - 1] == '/' ||
        (path[i - 1] == '.' && (i == 1 || path[i - 2] == '/')))
      continue;
    const std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0777) == 0) {
      if (we_are_root &&
          chown(prefix.c_str(), static_cast<int>(hstat.st_uid), static_cast<int>(hstat.st_gid)) < 0)
        msg_perror("cannot change owner of %s to uid %d gid %d", prefix.c_str(),
                   static_cast<int>(hstat.st_uid), static_cast<int>(hstat.st_gid));
      pr_mkdir(path.c_str(), static_cast<int>(i), 0777);
      ++made;
    } else if (errno != EEXIST) {
      break;
    }
  }
  errno = saved;
  return made;
}

bool climbs_above(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..")
      return true;
    start = end + 1;
  }
  return false;
}

void extract_reset_for_tests() {
  start_time = 0;
  we_are_root = false;
  leading_slash_notices = 0;
}

}  // namespace kipo
