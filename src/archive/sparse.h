// Sparse members: the map that says where each stored fragment belongs in
// the file, read from the header and the extended sparse records that
// follow it, and the writing of the fragments back at their offsets on
// extraction. Compare reads the same map through fill_in_sparse_array.
// Offsets, counts and sizes are held at full width, so members of many
// gigabytes work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/tar_header.h"

namespace kipo {

// One fragment of a sparse member.
struct sparse {
  std::int64_t offset;    // where its bytes go, from the file's start; -1 when malformed
  std::int64_t numbytes;  // bytes stored in the archive; -1 when malformed
};

extern std::vector<sparse> sparsearray;  // the map of the member in hand, in archive order
extern std::size_t sp_array_size;        // its capacity in entries: 10 at each reading, doubled

// How much of the header's map is taken.
enum class sparse_use {
  extracting,  // the header's entries up to and including the first one of 0 bytes
  comparing,   // all four entries of the header
};

// True when extended sparse records follow header: its is_extended byte is
// set and it is a sparse member, or of a type that no command knows (those
// are read like sparse members). In the headers of the other types, and in
// every header of the later standard format (where the byte lies in the
// name prefix), the byte may belong to something else.
bool announces_extended(const header_record& header);

// Reads the map of a sparse member whose header record has just been
// released (userec): the header's entries (see sparse_use), then, when it
// announces them (announces_extended), every extended sparse record, all 21 entries of
// each stored from index 4 on. Leaves the archive at the member's first data
// record. Returns false after "Unexpected EOF on archive file" when the
// archive ends among the extended records (the entries read so far are kept).
bool read_sparse_map(const header_record& header, sparse_use use);

// The comparing reading of the map of the header in hand (head), for
// diff_sparse_files. Same result as read_sparse_map.
bool fill_in_sparse_array();

// How the data of a member came out.
enum class data_outcome {
  written,        // every record taken and every byte written
  failed,         // a write failed or the map did not describe the data (after a
                  // message); the member's records are taken all the same
  archive_ended,  // the archive ended inside the data, after "Unexpected EOF on
                  // archive file"
};

// Writes the data of the sparse member whose map was read last to fd: each
// fragment at its offset (by seeking, so the gaps stay holes; on an output
// that cannot seek, such as a pipe under -O, the gaps are written as zeros),
// and the file is then made as long as the header's real size says.
// sizeleft (bytes of data not yet taken) starts at the member's size and is
// 0 on return unless the archive ended first; name is used in messages.
// The member's data are exactly its size rounded up to whole records, as
// the listing passes them over: each fragment takes at most the records
// still left, so a map that claims more than the member holds is cut where
// the records end; a map that ends (or is damaged) before the records do has
// the rest passed over with "Sparse map of %s does not describe its data;
// the rest is passed over". A write that fails or comes out short is
// reported, and the rest of the member's data is passed over without
// writing. The map is freed at the end.
data_outcome extract_sparse_file(int fd, std::int64_t& sizeleft, std::int64_t totalsize,
                                 const char* name);

// Forgets the map (it is freed when the member is done).
void free_sparse_map();

// Resets the map state (unit tests).
void sparse_reset_for_tests();

}  // namespace kipo
