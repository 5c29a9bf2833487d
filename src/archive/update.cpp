// Appending, updating and concatenating: the commands that add behind an
// archive's data. They read to the end of the archive's data, turn the
// record buffer from reading to writing there and add behind the last
// member; the block in which the end was found goes back to its place with
// the new records after the old ones (an early end cuts the archive back
// after its last complete member, buffer_tail.cpp). Delete, the other
// command that changes an archive in place, is in delete.cpp.
#include "archive/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "archive/buffer.h"
#include "archive/create.h"
#include "archive/header.h"
#include "archive/update_scan.h"
#include "core/names.h"
#include "core/port.h"
#include "core/tar.h"
#include "windows/kipo.h"

namespace kipo {

namespace {

using namespace update_scan;

// A zero record ends the archive's data. Under -i it does so only when
// nothing but zeros follows it: between concatenated archives it is passed
// over, as the reading loop passes over it, so that new members never
// overwrite a later archive.
bool zero_record_ends_archive() { return !f_ignorez || only_zeros_from(head); }

// Under -u, a member as new as its file or newer leaves the file out.
void note_current_copy() {
  name_entry* const entry = name_scan(current_file_name.c_str());
  if (!entry) return;
  decode_header(head, &hstat, &head_standard, 0);
  struct stat file {};
  if (::stat(current_file_name.c_str(), &file) != 0) {
    msg_perror("can't stat %s:", current_file_name.c_str());
    return;
  }
  if (hstat.st_mtime >= file.st_mtime) ++entry->found;
}

// Reads to the end of the archive's data and leaves ar_record at the
// record where writing begins (or the buffer at the end of the data).
void scan_to_end() {
  int previous = status_start;
  for (;;) {
    const int status = read_header();
    if (status == status_eof) return;
    if (status == status_zero) {
      // The zero record in hand is where writing begins.
      if (zero_record_ends_archive()) return;
      userec(head);
    } else if (status == status_bad) {
      userec(head);
      report_bad_record(previous);
    } else {
      if (cmd_mode == mode_update) note_current_copy();
      pass_over_member();
    }
    previous = status;
  }
}

void add_names() {
  while (const char* name = name_from_list()) {
    if (f_confirm && !confirm("add", name)) continue;
    if (cmd_mode == mode_catenate)
      append_file(name);
    else
      dump_file(name, no_parent_device, 1);
  }
}

}  // namespace

void update_archive() {
  name_gather();
  if (cmd_mode == mode_update) name_expand();
  open_archive(ar_mode_update);
  scan_to_end();
  reset_eof();
  start_writing_here();
  begin_tail();
  add_names();
  // The end records come behind the last member, which is complete now.
  note_member_start();
  write_eot();
  close_archive();
  end_tail();
  names_notfound();
}

void append_file(const char* path) {
  struct stat st {};
  const bool found = ::stat(path, &st) == 0;
  // A copy of the archive onto itself would read the blocks it writes.
  if (found && is_the_archive(st)) {
    msg("%s is the archive; not dumped", quote_name(path).c_str());
    ++errors;
    return;
  }
  const int fd = found ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    msg_perror("can't open file %s", path);
    ++errors;
    return;
  }
  // A copy that ends early is cut away whole.
  note_member_start();
  const copy_outcome out = copy_into_archive(fd, st.st_size);
  if (out.error != 0) {
    errno = out.error;
    msg_perror("read error at byte %lld reading %ld bytes in file %s",
               static_cast<long long>(out.copied), out.room, path);
    FakeExit(ex_usage);
  }
  if (out.copied < st.st_size) {
    msg("%s: file shrunk by %lld bytes, yark!", path,
        static_cast<long long>(st.st_size - out.copied));
    FakeExit(ex_badarch);
  }
  ::close(fd);
}

}  // namespace kipo
