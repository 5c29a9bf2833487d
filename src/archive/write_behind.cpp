// Gathering member data into long writes (write_behind.h).
#include "archive/write_behind.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kipo {

namespace {

// The bytes of one run: enough blocks that the cost of a write call is
// small beside the copying, few enough to stay in the caches.
constexpr std::size_t run_bytes = 1 << 20;

write_behind* in_use = nullptr;

// The run's memory lives as long as the program, so that the exit can still
// write it after every other object is gone.
std::vector<char>& run_memory() {
  static std::vector<char> memory;
  return memory;
}

}  // namespace

write_behind::write_behind(int fd) : fd_(fd), run_(run_memory()) {
  static const bool registered = std::atexit(flush_pending) == 0;
  (void)registered;
  run_.reserve(run_bytes);
  run_.clear();
  in_use = this;
}

write_behind::~write_behind() {
  flush();
  if (in_use == this) in_use = nullptr;
}

void write_behind::flush_pending() {
  if (in_use) in_use->flush();
}

bool write_behind::write_run(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      failure_ = {done > 0 ? static_cast<std::int64_t>(done) : (n < 0 ? -1 : 0),
                  static_cast<std::int64_t>(size), n < 0 ? errno : 0};
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_behind::flush() {
  if (failed_) return false;
  if (run_.empty()) return true;
  const bool ok = write_run(run_.data(), run_.size());
  run_.clear();
  return ok;
}

bool write_behind::add(const char* data, std::size_t size) {
  // Runs are filled to the byte, so that every write but the last begins
  // and ends at a page of the file.
  while (!failed_ && size > 0) {
    const std::size_t taken = std::min(size, run_bytes - run_.size());
    run_.insert(run_.end(), data, data + taken);
    data += taken;
    size -= taken;
    if (run_.size() == run_bytes) flush();
  }
  return !failed_;
}

}  // namespace kipo
