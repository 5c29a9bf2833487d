// The data of one member as the record buffer moves it: the pieces of a
// byte count (each up to the end of the block in hand), the reading of a
// member's text, passing over a member's records, and the member in
// transfer that the volume change needs under -M. Every reader that takes a
// member's bytes goes through the one loop here, so that the end of the
// archive inside a member is met and reported in one place, and the member
// in transfer is kept up to date in one place.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "archive/buffer.h"
#include "archive/buffer_internal.h"
#include "archive/header.h"
#include "core/port.h"
#include "core/tar.h"
#include "windows/kipo.h"

namespace kipo {

namespace {

constexpr auto record_bytes = static_cast<std::int64_t>(recordsize);

// The guard in force, if any.
const member_in_transfer* in_transfer = nullptr;

// The serial of the guard in force under -M, and the last one given.
std::uint64_t serial_in_force = 0;
std::uint64_t last_serial = 0;

}  // namespace

std::uint64_t member_transfer_serial() { return serial_in_force; }

void note_bytes_left(std::int64_t bytes) {
  if (f_multivol && in_transfer) save_sizeleft = bytes;
}

member_in_transfer::member_in_transfer(const char* name, std::int64_t size) {
  in_transfer = this;
  if (!f_multivol) return;
  serial_in_force = ++last_serial;
  save_name = name;
  save_totsize = save_sizeleft = size;
}

member_in_transfer::~member_in_transfer() {
  if (in_transfer == this) in_transfer = nullptr;
  serial_in_force = 0;
  if (f_multivol) save_name = nullptr;
}

void report_unexpected_eof() { msg_text(unexpected_eof); }

archive_pieces::archive_pieces(std::int64_t count, const char* end_message)
    : left_(std::max<std::int64_t>(count, 0)), end_message_(end_message) {}

char* archive_pieces::next(std::int64_t most) {
  done();
  if (left_ <= 0 || ended_) return nullptr;
  note_bytes_left(left_);
  record* const rec = findrec();
  if (!rec) {
    ended_ = true;
    if (end_message_) msg_text(end_message_);
    return nullptr;
  }
  rec_ = rec;
  piece_ = std::min({(endofrecs() - rec) * record_bytes, left_, std::max<std::int64_t>(most, 1)});
  left_ -= piece_;
  return rec->charptr;
}

void archive_pieces::done() {
  if (!rec_) return;
  userec(rec_ + (piece_ - 1) / record_bytes);
  rec_ = nullptr;
}

bool archive_pieces::pass_over_rest() {
  done();
  const std::int64_t rest = left_;
  left_ = 0;
  if (ended_ || skip_data(rest)) return !ended_;
  ended_ = true;
  if (end_message_) msg_text(end_message_);
  return false;
}

bool read_member_text(std::int64_t size, std::string& text, std::size_t keep,
                      const char* end_message) {
  archive_pieces pieces(size, end_message);
  while (const char* data = pieces.next()) {
    const std::size_t room = keep > text.size() ? keep - text.size() : 0;
    text.append(data, std::min(room, static_cast<std::size_t>(pieces.size())));
  }
  return !pieces.ended();
}

void skip_file(std::int64_t size) {
  // Under -M a member passed over is in transfer as much as one read: a
  // volume may end inside it (skip_data notes what is left before each
  // block).
  std::optional<member_in_transfer> passed_over;
  if (f_multivol && !in_transfer) passed_over.emplace(current_file_name.c_str(), size);
  if (!skip_data(size)) {
    report_unexpected_eof();
    FakeExit(ex_badarch);
  }
}

void skip_extended_headers() {
  for (;;) {
    record* const rec = findrec();
    if (!rec) return;
    userec(rec);
    if (!rec->ext_hdr.is_extended) return;
  }
}

void write_zero_records(std::int64_t count, std::int64_t left) {
  while (count > 0) {
    note_bytes_left(left);
    record* const rec = findrec();
    const std::int64_t run = std::min<std::int64_t>(endofrecs() - rec, count);
    std::memset(rec->charptr, 0, static_cast<std::size_t>(run * record_bytes));
    userec(rec + run - 1);
    count -= run;
    left = std::max<std::int64_t>(left - run * record_bytes, 0);
  }
}

int wantbytes(std::int64_t count, want_function function) {
  archive_pieces pieces(count);
  while (char* data = pieces.next()) {
    if (function(static_cast<long>(pieces.size()), data) == 0) continue;
    // The rest is passed over without the function.
    return pieces.pass_over_rest() ? 0 : -1;
  }
  return pieces.ended() ? -1 : 0;
}

int no_op(long, char*) { return 0; }

}  // namespace kipo
