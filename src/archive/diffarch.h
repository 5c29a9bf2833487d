// Comparing the archive with the file system (-d), and verifying after
// writing (-W). Differences are reported on msg_file; each one, and each file
// that cannot be looked at, counts in errors, the exit status.
#pragma once

#include <cstdint>

namespace kipo {

extern int now_verifying;  // 1 while verify_volume reads the archive back

// Allocates the comparison buffer of blocksize bytes, once for the run.
// When that fails: "could not allocate memory for diff buffer of %d bytes",
// ex_usage.
void diff_init();

// Compares the member whose header the reading loop has in hand (head,
// current_file_name, hstat.st_size) with the file of that name, reports and
// counts each difference and consumes the member's records (header,
// extended sparse records, data: a sparse member's data are its size rounded
// up to records, whatever its map says), so that the next header is read
// from the right place. An archive that ends inside the member is "Unexpected
// EOF on archive file" and ex_badarch. Precondition: diff_init has run.
void diff_archive();

// -W: rewinds the archive just written, reads it back from its start and
// compares every member (no name selection), reporting each run of invalid
// headers ("VERIFY FAILURE: %d invalid header%s detected!"), counted once in
// errors. Leaves the buffer out of reading mode; the caller closes the
// archive. A rewind that fails is reported ("Couldn't rewind archive file for
// verify"), counted, and nothing is verified.
void verify_volume();

// Frees the comparison buffer and resets the module state (unit tests).
void diffarch_reset_for_tests();

}  // namespace kipo
