// Sparse members. A sparse member stores only the fragments of a file that
// hold data; its map (four entries in the header, 21 in each extended sparse
// record after it) says where each fragment goes. Each fragment's bytes
// begin at a fresh record, so the fragments are taken from the archive one
// after the other, each padded to whole records, but never more records
// than the member's size rounds up to: every command must end the member
// where the listing ends it, whatever its map says. Extraction seeks to every
// fragment's offset, so the gaps between fragments are never written and
// stay holes in the extracted file.
#include "archive/sparse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "archive/buffer.h"
#include "archive/header.h"
#include "core/port.h"

namespace kipo {

std::vector<sparse> sparsearray;
std::size_t sp_array_size = 0;

namespace {

constexpr std::size_t initial_map_entries = 10;
constexpr auto record_bytes = static_cast<std::int64_t>(recordsize);

// The real size of the member whose map was read last; -1 when the header's
// field is blank or malformed.
std::int64_t map_real_size = -1;

// An entry whose numbers cannot be read has them as -1, which extraction
// refuses as a damaged map.
sparse decode_entry(const sparse_entry& entry) {
  return sparse{get_number(entry.sparse_offset).value_or(-1),
                get_number(entry.sparse_length).value_or(-1)};
}

// Stores entry at index; the map doubles whenever the index would pass its
// end. Entries skipped over (a header map that ended early) stay empty.
void store_entry(std::size_t index, const sparse& entry) {
  while (index >= sp_array_size) {
    sp_array_size *= 2;
    sparsearray.reserve(sp_array_size);
  }
  if (sparsearray.size() <= index)
    sparsearray.resize(index + 1, sparse{0, 0});
  sparsearray[index] = entry;
}

// Where the fragments of one member go: a file, or standard output under -O.
// A regular file is written by seeking; any other output (a pipe, a
// terminal, a file opened for appending) only goes forward, so its gaps are
// written as zeros to keep every fragment at its place.
class sparse_writer {
 public:
  sparse_writer(int fd, const char* name) : fd_(fd), name_(name) {
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    base_ = ::lseek(fd, 0, SEEK_CUR);
    seekable_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 &&
                (flags & O_APPEND) == 0 && base_ >= 0;
    if (!seekable_)
      base_ = 0;
  }

  bool failed() const { return failed_; }

  // Moves the output to offset (from the start of this member's data).
  void place(std::int64_t offset) {
    if (failed_ || offset == position_)
      return;
    if (!seekable_) {
      if (offset < position_) {
        msg("%s: sparse fragments out of order cannot be written to a stream", name_);
        failed_ = true;
        return;
      }
      put_zeros(offset - position_);
      return;
    }
    if (::lseek(fd_, base_ + offset, SEEK_SET) < 0) {
      msg_perror("couldn't write to file %s", name_);
      failed_ = true;
      return;
    }
    position_ = offset;
  }

  // Writes count bytes at the current place; after a failure, nothing.
  void put(const char* data, std::int64_t count) {
    if (failed_ || count <= 0)
      return;
    errno = 0;
    const ssize_t written = ::write(fd_, data, static_cast<std::size_t>(count));
    if (written < 0) {
      msg_perror("couldn't write to file %s", name_);
      failed_ = true;
    } else if (written != count) {
      msg("could only write %lld of %lld bytes to file %s", static_cast<long long>(written),
          static_cast<long long>(count), name_);
      failed_ = true;
    }
    if (written > 0)
      position_ += written;
  }

  // A file whose last bytes are a hole ends with its last fragment; the
  // header's real size says how long the file was.
  void finish(std::int64_t real_size) {
    if (failed_ || real_size <= position_)
      return;
    if (!seekable_) {
      put_zeros(real_size - position_);
      return;
    }
    struct stat st {};
    const std::int64_t end = base_ + real_size;
    if (::fstat(fd_, &st) == 0 && st.st_size < end && ::ftruncate(fd_, end) < 0) {
      msg_perror("couldn't write to file %s", name_);
      failed_ = true;
      return;
    }
    ::lseek(fd_, end, SEEK_SET);  // a later member on the same output goes on behind it
    position_ = real_size;
  }

 private:
  void put_zeros(std::int64_t count) {
    static const std::array<char, 64 * 1024> zeros{};
    while (count > 0 && !failed_) {
      const std::int64_t piece = std::min<std::int64_t>(count, zeros.size());
      put(zeros.data(), piece);
      count -= piece;
    }
  }

  int fd_;
  const char* name_;
  bool seekable_ = false;
  std::int64_t base_ = 0;      // offset of the member's byte 0 in the output
  std::int64_t position_ = 0;  // where the next byte goes, from base_
  bool failed_ = false;
};

// Takes one fragment's records from the archive and writes them, a record
// per write, so that a short write reports the count of that record. A
// fragment takes at most the records the member has left: the records
// behind them belong to the next member. Returns false when the archive
// ends first.
bool copy_fragment(sparse_writer& out, const sparse& fragment, std::int64_t& records_left) {
  out.place(fragment.offset);
  archive_pieces pieces(std::min(fragment.numbytes, records_left * record_bytes));
  while (const char* const data = pieces.next(record_bytes)) {
    out.put(data, pieces.size());
    --records_left;
  }
  return !pieces.ended();
}

}  // namespace

bool announces_extended(const header_record& header) {
  // In the later standard format the byte is part of the name prefix.
  if (header.is_extended == 0 || has_posix_magic(header))
    return false;
  switch (header.typeflag) {
    case lf_oldnormal:
    case lf_normal:
    case lf_link:
    case lf_chr:
    case lf_blk:
    case lf_dir:
    case lf_fifo:
    case lf_contig:
    case lf_dumpdir:
    case lf_longlink:
    case lf_longname:
    case lf_multivol:
    case lf_names:
    case lf_volhdr: return false;
    default: return true;  // lf_sparse and the unknown types
  }
}

bool read_sparse_map(const header_record& header, sparse_use use) {
  // A copy: reading the extended records may replace the block that holds
  // the header.
  const header_record h = header;
  sparsearray.clear();
  sp_array_size = initial_map_entries;
  sparsearray.reserve(sp_array_size);
  map_real_size = get_number(h.real_size).value_or(-1);
  for (std::size_t i = 0; i < sparses_in_hdr; ++i) {
    const sparse entry = decode_entry(h.sparse_map[i]);
    store_entry(i, entry);
    if (use == sparse_use::extracting && entry.numbytes == 0)
      break;
  }
  if (!announces_extended(h))
    return true;
  std::size_t index = sparses_in_hdr;
  for (;;) {
    record* const rec = findrec();
    if (!rec) {
      report_unexpected_eof();
      return false;
    }
    for (const sparse_entry& entry : rec->ext_hdr.sparse_map)
      store_entry(index++, decode_entry(entry));
    const bool more = rec->ext_hdr.is_extended != 0;
    userec(rec);
    if (!more)
      return true;
  }
}

bool fill_in_sparse_array() { return read_sparse_map(head->header, sparse_use::comparing); }

data_outcome extract_sparse_file(int fd, std::int64_t& sizeleft, std::int64_t, const char* name) {
  sparse_writer out(fd, name);
  // A fragment of a few bytes still takes a whole record; counting bytes
  // instead would let a map of many small fragments read past the member.
  std::int64_t records_left = (sizeleft + record_bytes - 1) / record_bytes;
  std::size_t index = 0;
  data_outcome outcome = data_outcome::written;
  while (records_left > 0 && outcome == data_outcome::written) {
    // An empty entry stores no record; the map goes on behind it.
    while (index < sparsearray.size() && sparsearray[index].numbytes == 0)
      ++index;
    if (index == sparsearray.size() || sparsearray[index].offset < 0 ||
        sparsearray[index].numbytes < 0) {
      // A damaged map must not send the data anywhere it names.
      msg("Sparse map of %s does not describe its data; the rest is passed over", name);
      skip_file(records_left * record_bytes);
      records_left = 0;
      outcome = data_outcome::failed;
    } else if (!copy_fragment(out, sparsearray[index++], records_left)) {
      outcome = data_outcome::archive_ended;
    }
  }
  sizeleft = records_left > 0 ? std::min(sizeleft, records_left * record_bytes) : 0;
  if (outcome == data_outcome::written)
    out.finish(map_real_size);
  free_sparse_map();
  if (outcome == data_outcome::written && out.failed())
    outcome = data_outcome::failed;
  return outcome;
}

void free_sparse_map() {
  sparsearray.clear();
  sparsearray.shrink_to_fit();
  sp_array_size = 0;
}

void sparse_reset_for_tests() {
  free_sparse_map();
  map_real_size = -1;
}

}  // namespace kipo
