// What append, update and delete share of their scans over an archive: the
// results of read_header, the data records of the member in hand, passing
// over a member, and the report of a damaged region.
#pragma once

#include <cstdint>

#include "archive/buffer.h"
#include "archive/header.h"
#include "archive/sparse.h"
#include "archive/tar_header.h"
#include "core/port.h"
#include "core/tar.h"

namespace kipo::update_scan {

// read_header's results, and the scans' state before the first record.
inline constexpr int status_eof = -1;
inline constexpr int status_bad = 0;
inline constexpr int status_good = 1;
inline constexpr int status_zero = 2;
inline constexpr int status_start = 3;

inline constexpr auto record_bytes = static_cast<std::int64_t>(recordsize);

inline std::int64_t records_for(std::int64_t bytes) {
  return bytes > 0 ? (bytes + record_bytes - 1) / record_bytes : 0;
}

// The data records that the member in hand holds behind its header and
// extended records. A directory has none, whatever its size field says, as
// the reading loop sees it.
inline std::int64_t data_records_of(const record* header) {
  return header->header.typeflag == lf_dir ? 0 : records_for(hstat.st_size);
}

// A record that is no header: said, and counted as an error, once per
// damaged region.
inline void report_bad_record(int previous) {
  if (previous == status_start) msg("This doesn't look like a tar archive.");
  if (previous == status_start || previous == status_good || previous == status_zero) {
    msg("Skipping to next header");
    ++errors;
  }
}

// The member in hand is not touched: its header, extended records and data
// pass by, as the reading loop passes them by.
inline void pass_over_member() {
  const bool extended = announces_extended(head->header);
  const std::int64_t records = data_records_of(head);
  userec(head);
  if (extended) skip_extended_headers();
  // The member's own size: a volume change checks its continuation by it.
  skip_file(records == 0 ? 0 : hstat.st_size);
}

}  // namespace kipo::update_scan
