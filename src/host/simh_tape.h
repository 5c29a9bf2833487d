// The tape image file behind the emulated drive, in the SIMH magnetic-tape
// format: 32-bit little-endian words, a data record being its length word,
// the data (one pad byte after an odd length) and the length word again; a
// word of 0 is a tape mark (our filemark). Erase gaps are passed over in
// both directions, and 0xFFFFFFFF or the end of the file is the end of the
// recorded data (EOD). A write at a position makes it the new end of the
// data, as a write in the middle of a real tape does: the file ends there
// once the tape is let go of, and until then the end-of-medium word marks
// it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kipo::host {

// What lies next to a position, read forward or backward.
enum class tape_object { record, mark, eod, malformed };

struct tape_step {
  tape_object kind = tape_object::eod;
  std::uint32_t length = 0;  // record: its data bytes
  bool flagged = false;      // record: the writer marked it bad
  std::int64_t data = 0;     // record: image offset of its data
  std::int64_t after = 0;    // position beyond the object in the direction read
};

class simh_tape {
 public:
  simh_tape() = default;
  simh_tape(const simh_tape&) = delete;
  simh_tape& operator=(const simh_tape&) = delete;
  ~simh_tape();

  // Holds the image at path, which need not exist (a blank tape: the file is
  // made at the first write). False with errno set when it exists but
  // cannot be opened.
  bool load(const std::string& path);
  // Lets go of the image.
  void unload();
  bool loaded() const { return held; }
  // The device and inode of the file held (0, 0 for a blank tape not yet
  // written), to tell a changed cartridge.
  std::uint64_t device() const { return dev; }
  std::uint64_t inode() const { return ino; }
  // Whether the file could be opened only for reading.
  bool read_only() const { return readonly; }

  // The object that begins at pos, passing over gaps.
  tape_step forward(std::int64_t pos);
  // The object that ends at pos; at 0 (BOT) the kind is eod.
  tape_step backward(std::int64_t pos);
  // Reads count bytes of record data at the image offset into buffer.
  bool read_data(std::int64_t offset, void* buffer, std::uint32_t count);
  // Reads up to count records that lie one after another at pos, each of
  // exactly length bytes and not flagged, their data one after another
  // into buffer, with one read of the image. Returns how many were such
  // records; the bytes of buffer beyond their data are undefined.
  std::uint32_t read_records(std::int64_t pos, std::uint8_t* buffer, std::uint32_t length,
                             std::uint32_t count);
  // Forgets the bytes read ahead: the file may have been changed in place
  // since (a tape reopened, or rewound).
  void forget_read_ahead() { window.clear(); }
  // The image offset of the end of the recorded data.
  std::int64_t end_of_data();

  // Writes at pos records of length bytes each from data (count of them),
  // or tape marks when data is null, which become the end of the data: what
  // lay behind pos is gone (the file is cut at unload at the latest).
  // Returns the new end of the data, or -1 with errno set.
  std::int64_t append(std::int64_t pos, const std::uint8_t* data, std::uint32_t length,
                      std::uint32_t count);

  // The image bytes one record of length bytes takes.
  static std::int64_t record_bytes(std::uint32_t length) {
    return 8 + static_cast<std::int64_t>(length) + (length & 1);
  }

 private:
  bool word_at(std::int64_t pos, std::uint32_t& word);
  // The count bytes of the image at pos, out of the window read ahead (read
  // afresh from pos when they lie outside it), or null where the file ends
  // first. Valid until the next call.
  const std::uint8_t* bytes_at(std::int64_t pos, std::size_t count);
  bool ensure_open_for_writing();

  std::string path;
  int fd = -1;
  bool held = false;
  bool readonly = false;
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0;     // the file's size as written through us
  std::int64_t cut_at = -1;  // where the file is to end at unload, or -1
  // Reading goes through a window of the image read ahead, so that a run
  // of records costs one read of the file, not one each; any write forgets it.
  static constexpr std::size_t read_ahead_bytes = 1 << 20;
  std::vector<std::uint8_t> window;
  std::int64_t window_at = 0;
};

}  // namespace kipo::host
