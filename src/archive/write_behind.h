// Member data on their way to a file when the archive comes one block per
// driver call (a tape, a floppy, a remote archive): the pieces are gathered
// into runs of many blocks and written with one call each, as the bulk
// paths write straight from a host file's read-ahead. A write per block
// costs the file system an update of the file's times and a partial page
// at either end, which made extraction from a device several times slower
// than from a file.
//
// What was read is written before the program ends: a run that ends inside
// the member (a fatal read error, a quit) writes the pieces still gathered
// on its way out, so the file holds everything read from the archive, as
// it does when each block is written at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kipo {

// Outcome of a write that did not take everything gathered.
struct write_behind_failure {
  std::int64_t written = 0;  // bytes of the run written, or -1 (errno says why)
  std::int64_t wanted = 0;   // bytes of the run
  int error = 0;             // errno of the write that failed, or 0 (none was set)
};

class write_behind {
 public:
  // Gathers for fd, which stays the caller's. Only one gathers at a time.
  explicit write_behind(int fd);
  // Writes what is still gathered (its failure is not reported: call
  // flush first where it matters).
  ~write_behind();
  write_behind(const write_behind&) = delete;
  write_behind& operator=(const write_behind&) = delete;

  // Takes the next size bytes of the data, writing each run as it fills.
  // False when a write failed: failure() says how, and nothing more is taken.
  bool add(const char* data, std::size_t size);
  // Writes what is gathered. False when that failed, as for add.
  bool flush();
  const write_behind_failure& failure() const { return failure_; }

  // Writes what the gatherer in use holds, ignoring failures (the exit).
  static void flush_pending();

 private:
  bool write_run(const char* data, std::size_t size);

  int fd_;
  std::vector<char>& run_;
  bool failed_ = false;
  write_behind_failure failure_;
};

}  // namespace kipo
