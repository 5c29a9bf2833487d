// Extracting the members that are links or nodes: hard links (both names
// walked safely), symbolic links (a target that would lead outside the
// extraction directory refused without -P) and device and FIFO nodes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "archive/buffer.h"
#include "archive/extract.h"
#include "archive/extract_internal.h"
#include "archive/extract_path.h"
#include "archive/header.h"
#include "core/port.h"
#include "core/tar.h"
#include "dos/dosstat.h"

namespace kipo::extraction {

namespace {

// The two names of a hard link.
enum class link_end { name, target };

// The place of one name of a hard link; missing directories are made for
// its own name only. Invalid after the message when the link cannot be made.
path_place locate_link_end(member& m, const std::string& target, link_end end) {
  path_place at = end == link_end::target ? locate(target) : locate(m.name, note_made_directory);
  if (at.ok())
    return at;
  if (at.link.empty()) {
    errno = at.error;
    msg_perror("Could not link %s to %s", m.name.c_str(), target.c_str());
    m.failed = true;
  } else if (end == link_end::target) {
    msg("%s: link target %s: %s is a symbolic link; not extracted", m.name.c_str(),
        target.c_str(), at.link.c_str());
    m.failed = true;
  } else {
    refuse_link_on_path(m, at.link);
  }
  return at;
}

// Clears the way for a symbolic link at the member's name: unless -k, what
// stands there is replaced, as a file member replaces a file; a directory
// stays, and the link then cannot be made. The archive is never removed.
// False after the message when the member is not to be extracted.
bool clear_for_symlink(member& m, const path_place& at) {
  struct stat st {};
  if (!entry_status(at, st))
    return true;
  if (is_the_archive(st)) {
    refuse_the_archive(m);
    return false;
  }
  if (!f_keep && !S_ISDIR(st.st_mode))
    unlink_at(at);
  return true;
}

// The owner and times of the link itself; a link has no mode of its own.
void set_symlink_status(const member& m, const path_place& at) {
  if ((we_are_root || f_do_chown) && set_entry_owner_at(at, hstat.st_uid, hstat.st_gid) < 0)
    report_chown_failure(m.name);
  if (!f_modified) {
    struct timespec times[2];
    member_times(times);
    if (set_entry_times_at(at, times) < 0)
      msg_perror("couldn't change access and modification times of %s", m.name.c_str());
  }
}

}  // namespace

void extract_link(member& m) {
  const std::string target = without_leading_slashes(current_link_name, false);
  if (!f_absolute_paths && climbs_above(target)) {
    msg("%s: link target %s contains a \"..\" component; not extracted", m.full_name.c_str(),
        target.c_str());
    m.failed = true;
    return;
  }
  const path_place at = locate_link_end(m, target, link_end::name);
  if (!at.ok())
    return;
  const path_place from = locate_link_end(m, target, link_end::target);
  if (!from.ok() || !make_room(m, at))
    return;
  if (link_at(from, at, target, m.name) == 0)
    return;
  const int error = errno;
  if (f_orvdump && error == EEXIST)
    return;
  // Extracting the same archive again finds the link already made.
  struct stat target_status {};
  struct stat name_status {};
  if (leaf_status(from, target_status) && leaf_status(at, name_status) &&
      same_file(target_status, name_status))
    return;
  errno = error;
  msg_perror("Could not link %s to %s", m.name.c_str(), target.c_str());
  m.failed = true;
}

// A symbolic-link member: the link itself, made relative to the directory
// the safe walk reaches. Without -P a target that leads outside the
// extraction directory is refused before anything is made.
void extract_symlink(member& m) {
  // A link has no data; a size that says otherwise is passed over as the
  // listing passes it over.
  if (hstat.st_size > 0)
    skip_file(hstat.st_size);
  const std::string target = current_link_name;
  if (names_confined() && link_target_leaves(m.name, target)) {
    msg("%s: symbolic link target %s leads outside the extraction directory; not extracted",
        m.full_name.c_str(), target.c_str());
    m.failed = true;
    return;
  }
  const path_place at = locate(m.name, note_made_directory);
  if (!at.ok()) {
    report_walk_failure(m, at, "Could not create symbolic link %s");
    return;
  }
  if (!clear_for_symlink(m, at))
    return;
  if (symlink_at(target, at) != 0) {
    msg_perror("Could not create symbolic link %s", m.name.c_str());
    m.failed = true;
    return;
  }
  set_symlink_status(m, at);
}

void extract_node(member& m) {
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
  if (const path_place at = locate(m.name); !at.link.empty()) {
    refuse_link_on_path(m, at.link);
    return;
  }
  // The host makes no nodes (its mknod always fails), so nothing can be
  // created through a link here, and an entry in the way stays as it is.
  while (mknod(m.name.c_str(), mode, device) != 0) {
    if (make_dirs(m.name))
      continue;
    msg_perror("Could not make %s", m.name.c_str());
    m.failed = true;
    return;
  }
  if (const path_place at = locate(m.name); at.ok())
    set_file_status(m.name, at);
}

}  // namespace kipo::extraction
