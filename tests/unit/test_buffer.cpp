// The record buffer over a test driver set in memory (short reads, read
// errors, a full medium at a chosen call) and over host files: re-blocking,
// short blocks, read-error retries and their limit, checkpoints, the turn
// from reading to writing, wantbytes, saverec, the refusals at open time, a
// sweep over blocking factors, and the bulk paths skip_data and
// copy_into_archive against the record-by-record result.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "archive/buffer.h"
#include "archive/header.h"
#include "archive_support.h"
#include "core/port.h"
#include "core/tar.h"
#include "devices/devices.h"

using namespace kipo;
using namespace kipo::testing_support;

namespace {

// Drives the archive's record buffer with findrec, which shows the record at hand, and userec,
// which takes it, over a memory device or files in a temporary directory. Records carry their own
// numbers, so a lost, repeated or misplaced one shows at once. The buffer lives in global
// variables: a test resets them, sets its options and the archive name, and only then opens the
// archive. Refusals that end the program run in a child process through EXPECT_EXIT, so the test's
// own globals stay as they were.
class Buffer : public ::testing::Test {
 protected:
  // Options and positions are globals that outlast a test, so they are cleared on both sides of
  // it. Tests that loop over cases call the same reset themselves.
  void SetUp() override { reset_archive_state(); }
  void TearDown() override { reset_archive_state(); }

  // The numbers of every record findrec hands out until the end.
  std::vector<int> read_all_numbers() {
    // The size of the list doubles as the expected position, so this helper must start at the
    // first record of the archive.
    std::vector<int> numbers;
    while (record* rec = findrec()) {
      EXPECT_EQ(current_record_number(), static_cast<std::int64_t>(numbers.size()));
      numbers.push_back(record_number_of(rec));
      // findrec does not move on by itself; without this call the loop would get the same record
      // for ever.
      userec(rec);
    }
    return numbers;
  }

  // Writes count numbered records (from first) record by record.
  static void write_numbered(int first, int count) {
    // Records are made from 0 on, so that number i lies at i * 512. For first 100 and count 3 the
    // bytes copied start at 51200 and end before 52736.
    const std::string bytes = numbered_records(first + count);
    for (int i = first; i < first + count; ++i) {
      record* rec = findrec();
      std::memcpy(rec, bytes.data() + static_cast<std::size_t>(i) * 512, 512);
      userec(rec);
    }
  }

  TempDir dir;
};

// count_up(11, 1) gives 1 to 11; the tests use such lists both as expected record numbers and as
// the numbers of the read calls that are to fail.
std::vector<int> count_up(int n, int from = 0) {
  std::vector<int> v;
  for (int i = from; i < from + n; ++i) v.push_back(i);
  return v;
}

// The bytes of the process's reads so far, as the kernel counts them.
long long bytes_read_by_process() {
  // rchar counts bytes returned by read calls whether or not they came from the page cache, so it
  // does not depend on what is cached. Data passed over with a seek is not in it.
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = -1;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

}  // namespace

TEST_F(Buffer, PartialRecordsAreCompletedUnderReblocking) {
  memory_device device;
  device.medium = numbered_records(60);
  // 700 is no multiple of 512, so reads end inside records. A block of 10240 bytes takes 15 of
  // them, 14 full ones for 9800 bytes and one for the last 440; two blocks alone need 30.
  device.read_limit = 700;
  f_reblock = 1;
  open_on_memory(device, ar_mode_read, dir);
  EXPECT_EQ(read_all_numbers(), count_up(60));
  EXPECT_GT(device.reads, 30);
}

TEST_F(Buffer, PartialRecordsWithoutReblockingEndTheRun) {
  memory_device device;
  device.medium = numbered_records(60);
  // The same device as above without f_reblock: now a read that ends inside a record cannot be
  // joined to the next one and is fatal.
  device.read_limit = 700;
  EXPECT_EXIT(
      {
        open_on_memory(device, ar_mode_read, dir);
        read_all_numbers();
      },
      ::testing::ExitedWithCode(3), "kipo: only read 700 bytes from archive .*first-block\n");
}

TEST_F(Buffer, PartialRecordAtTheEndUnderReblocking) {
  memory_device device;
  // Re-blocking joins short reads, but four bytes are left after the last whole record when the
  // data ends, and no further read can complete them.
  device.medium = numbered_records(30) + "tail";
  f_reblock = 1;
  EXPECT_EXIT(
      {
        open_on_memory(device, ar_mode_read, dir);
        read_all_numbers();
      },
      ::testing::ExitedWithCode(3), "kipo: archive .*first-block EOF not on block boundary\n");
}

TEST_F(Buffer, ShortBlocksOfWholeRecordsAreTakenAsTheyCome) {
  memory_device device;
  device.medium = numbered_records(61);
  // 1536 bytes are three whole records, so a block may be short without being broken.
  device.read_limit = 3 * 512;
  open_on_memory(device, ar_mode_read, dir);
  EXPECT_EQ(read_all_numbers(), count_up(61));
  // The base moves on by the records a block really brought. Steps of a full block of 20 could
  // never end at 61.
  EXPECT_EQ(baserec, 61);
}

TEST_F(Buffer, ShortFirstBlockIsReportedUnderVerboseOnly) {
  struct Case {
    int verbose;
    int reblock;
    const char* report;
  };
  // The size is reported only when verbose is on and re-blocking is off.
  const std::vector<Case> cases = {{1, 0, "kipo: Blocksize = 3 records\n"}, {0, 0, ""}, {1, 1, ""}};
  for (const Case& c : cases) {
    reset_archive_state();
    f_verbose = c.verbose;
    f_reblock = c.reblock;
    write_file(dir.file("short.tar"), numbered_records(3));
    set_archive_name(dir.file("short.tar"));
    testing::internal::CaptureStderr();
    // The capture is placed around the open because opening already reads the first block, and
    // with it learns the size.
    open_archive(ar_mode_read);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report);
    EXPECT_EQ(read_all_numbers(), count_up(3));
    close_archive();
  }
}

TEST_F(Buffer, ExactBlocksEndWithAnEmptyRead) {
  memory_device device;
  device.medium = numbered_records(40);
  open_on_memory(device, ar_mode_read, dir);
  EXPECT_EQ(read_all_numbers(), count_up(40));
  // Asking again after the end must give the same answer without touching the device, since a tape
  // might read on into the next file.
  EXPECT_EQ(findrec(), nullptr);
  EXPECT_EQ(device.reads, 2) << "the end is not read again once seen";
  EXPECT_EQ(eof_seen, 1);
}

TEST_F(Buffer, ReadErrorsOfOneBlockAreRetriedElevenTimes) {
  memory_device device;
  device.medium = numbered_records(80);
  // Eleven failures on the second block, eleven more on the fourth.
  device.read_errors = count_up(11, 1);
  for (int call = 14; call < 25; ++call) device.read_errors.push_back(call);
  open_on_memory(device, ar_mode_read, dir);
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_all_numbers(), count_up(80));
  const std::string errors = testing::internal::GetCapturedStderr();
  std::size_t count = 0;
  // The step at the end of each round moves past the match just found; otherwise find would return
  // it again.
  for (std::size_t at = 0; (at = errors.find("read error on", at)) != std::string::npos; ++at)
    ++count;
  EXPECT_EQ(count, 22u);
  EXPECT_NE(
      errors.find("kipo: read error on " + dir.file("first-block") + " : Input/output error\n"),
      std::string::npos);
}

TEST_F(Buffer, TwelfthReadErrorOfOneBlockEndsTheRun) {
  memory_device device;
  device.medium = numbered_records(80);
  // One failure more than a block is allowed: calls 1 to 12 all fall on the second block, and no
  // good read comes between them.
  device.read_errors = count_up(12, 1);
  EXPECT_EXIT(
      {
        open_on_memory(device, ar_mode_read, dir);
        read_all_numbers();
      },
      ::testing::ExitedWithCode(3),
      "^(kipo: read error on [^\n]*\n){12}kipo: Too many errors, quitting\\.\n$");
}

TEST_F(Buffer, ReadErrorInTheFirstBlockEndsTheRun) {
  set_archive_name(dir.file(""));  // a directory: it opens, but does not read
  // The pattern is anchored at both ends and has room for one message, so an error in the first
  // block is not retried as later ones are.
  EXPECT_EXIT(open_archive(ar_mode_read), ::testing::ExitedWithCode(3),
              "^kipo: read error on .* : Is a directory\n$");
}

TEST_F(Buffer, CheckpointsCountReadsAndWritesTogether) {
  f_checkpoint = 1;
  memory_device device;
  // 25 blocks give messages at 10 and 20 and leave the count at 25.
  device.medium = numbered_records(25 * 20);
  testing::internal::CaptureStderr();
  open_on_memory(device, ar_mode_read, dir);
  read_all_numbers();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kipo: Read checkpoint 10\n\nkipo: Read checkpoint 20\n\n");
  // The count goes on across the archive's change to writing.
  reset_eof();
  testing::internal::CaptureStderr();
  // Five blocks bring the count from 25 to 30, where the next message is due. The fifth goes out
  // at the close, because a full block waits until another record is asked for.
  write_numbered(0, 5 * 20);
  close_archive();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kipo: Write checkpoint 30\n\n");
}

TEST_F(Buffer, RecordPrefixCountsFromTheArchiveStart) {
  memory_device device;
  device.medium = numbered_records(45);
  f_sayblock = 1;
  open_on_memory(device, ar_mode_read, dir);
  // 42 records are two blocks of 20 and two more, so the prefix must add the records of earlier
  // blocks to the place in this one.
  for (int i = 0; i < 42; ++i) userec(findrec());
  testing::internal::CaptureStderr();
  msg("here");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kipo: rec 42: here\n");
}

TEST_F(Buffer, FullMediumEndsWritingWithoutMultiVolume) {
  struct Case {
    long full_count;
    const char* message;
  };
  // The device can refuse a write outright with -1 or take only part of it. Both are fatal here,
  // but each has its own message.
  const std::vector<Case> cases = {
      {-1, "kipo: can't write to .*first-block : No space left on device\n"},
      {5120, "kipo: only wrote 5120 of 10240 bytes to .*first-block\n"},
  };
  for (const Case& c : cases) {
    memory_device device;
    device.full_at_write = 3;
    device.full_count = c.full_count;
    EXPECT_EXIT(
        {
          open_on_memory(device, ar_mode_write, dir);
          write_numbered(0, 100);
        },
        ::testing::ExitedWithCode(3), c.message);
  }
}

// -L 1440 with -b 20: 144 blocks fill the volume; the next one finds it full.
TEST_F(Buffer, TapeLengthFillsTheVolumeBeforeTheBlockAtTheLimit) {
  EXPECT_EXIT(
      {
        memory_device device;
        tape_length = 1440;
        open_on_memory(device, ar_mode_write, dir);
        write_numbered(0, 144 * 20 + 1);  // the 144th block goes out
        if (device.writes != 144 || volume_bytes_written != 1474560) std::_Exit(9);
        write_numbered(0, 20);
      },
      ::testing::ExitedWithCode(3), "^kipo: only wrote 0 of 10240 bytes to .*first-block\n$");
}

TEST_F(Buffer, WritesWholeBlocksAndCountsTotals) {
  memory_device device;
  f_totals = 1;
  // With four records to a block, the ten records and the 1024 zero bytes at the end make twelve
  // records, which is exactly three writes of 2048 bytes.
  set_blocking(4);
  open_on_memory(device, ar_mode_write, dir);
  write_numbered(0, 10);
  write_eot();
  close_archive();
  EXPECT_EQ(device.write_sizes, std::vector<long>(3, 2048));
  EXPECT_EQ(tot_written, 3u * 2048);
  EXPECT_EQ(device.medium.substr(0, 5120), numbered_records(10));
  EXPECT_EQ(device.medium.substr(5120), std::string(1024, '\0'));
  EXPECT_EQ(device.closes, 1);
}

TEST_F(Buffer, UpdateRewritesTheLastBlockReadInPlace) {
  for (const bool seek_fails : {false, true}) {
    SCOPED_TRACE(seek_fails);
    reset_archive_state();
    memory_device device;
    device.medium = numbered_records(40);
    open_on_memory(device, ar_mode_update, dir);
    for (int i = 0; i < 25; ++i) userec(findrec());
    // These two lines are how an update turns from reading to writing: the flag asks for the
    // change, and output_start marks where the new records begin. 25 records are used, so that is
    // the sixth record of the second block.
    time_to_start_writing = 1;
    output_start = ar_record;
    // Set only after the reading, so the failure hits the step back over the last block and
    // nothing earlier.
    device.seek_fails = seek_fails;
    testing::internal::CaptureStderr();
    write_numbered(100, 3);
    write_eot();
    close_archive();
    const std::string report = testing::internal::GetCapturedStderr();
    const std::string fresh = numbered_records(103).substr(100 * 512);
    if (!seek_fails) {
      EXPECT_EQ(report, "");
      // The size stays at 40 records because the second block is overwritten in place: five old
      // records, three new ones and twelve of zeros.
      ASSERT_EQ(device.medium.size(), 40u * 512);
      EXPECT_EQ(device.medium.substr(0, 25 * 512), numbered_records(25));
      EXPECT_EQ(device.medium.substr(25 * 512, 3 * 512), fresh);
      EXPECT_EQ(device.medium.substr(28 * 512), std::string(12 * 512, '\0'));
    } else {
      // The block goes where the archive stands; the old records in it
      // become zero records rather than copies.
      EXPECT_EQ(report,
                "kipo: Couldn't backspace archive file.  It may be unreadable without -i.\n");
      // Without the step back the block is added after the 40 records already there, which makes
      // 60.
      ASSERT_EQ(device.medium.size(), 60u * 512);
      EXPECT_EQ(device.medium.substr(40 * 512, 5 * 512), std::string(5 * 512, '\0'));
      EXPECT_EQ(device.medium.substr(45 * 512, 3 * 512), fresh);
    }
  }
}

// Regression: new records written into a short last block were followed by
// stale bytes of an older block, and the block went back a whole block size.
TEST_F(Buffer, UpdateIntoAShortLastBlockWritesNothingStale) {
  // The short block ends at record 30 and writing starts at 25. Eight new records reach 33, past
  // the old end; two stop at 27, with old records 27 to 29 still behind them to be cleared.
  for (const int fresh : {8, 2}) {  // beyond the short block's end, and within it
    SCOPED_TRACE(fresh);
    reset_archive_state();
    memory_device device;
    device.medium = numbered_records(30);  // the second block holds 10 records
    open_on_memory(device, ar_mode_update, dir);
    for (int i = 0; i < 25; ++i) userec(findrec());
    time_to_start_writing = 1;
    output_start = ar_record;
    write_numbered(100, fresh);
    write_eot();
    close_archive();
    // The step back has to be the ten records that were read, to record 20, and the block then
    // goes out whole: 20 + 20 = 40. A step of a full block would land at record 10 and destroy
    // good data.
    ASSERT_EQ(device.medium.size(), 40u * 512);
    EXPECT_EQ(device.medium.substr(0, 25 * 512), numbered_records(25));
    EXPECT_EQ(device.medium.substr(25 * 512, static_cast<std::size_t>(fresh) * 512),
              numbered_records(100 + fresh).substr(100 * 512));
    EXPECT_EQ(device.medium.substr(static_cast<std::size_t>(25 + fresh) * 512),
              std::string(static_cast<std::size_t>(15 - fresh) * 512, '\0'));
  }
}

TEST_F(Buffer, ResetEofWritesOnFromTheEnd) {
  memory_device device;
  device.medium = numbered_records(40);
  open_on_memory(device, ar_mode_update, dir);
  read_all_numbers();
  // Turns a reader that has met the end into a writer. Both flags must change, or findrec would go
  // on reporting the end and give no room for new records.
  reset_eof();
  EXPECT_EQ(ar_reading, 0);
  EXPECT_EQ(eof_seen, 0);
  write_numbered(200, 2);
  write_eot();
  close_archive();
  // The last block read was full, so the new records start a block of their own after it, and the
  // old 40 stay untouched.
  ASSERT_EQ(device.medium.size(), 60u * 512);
  EXPECT_EQ(device.medium.substr(0, 40 * 512), numbered_records(40));
  EXPECT_EQ(device.medium.substr(40 * 512, 1024), numbered_records(202).substr(200 * 512));
}

TEST_F(Buffer, WantbytesHandsPiecesUpToTheBlockEnd) {
  memory_device device;
  device.medium = numbered_records(60);
  open_on_memory(device, ar_mode_read, dir);
  for (int i = 0; i < 15; ++i) userec(findrec());
  // wantbytes takes a plain function pointer. A lambda converts to one only if it captures
  // nothing, so what it needs has to be static.
  static std::vector<long> pieces;
  static std::vector<int> first_records;
  static int stop_after;
  const auto take = [](long size, char* data) {
    pieces.push_back(size);
    first_records.push_back(record_number_of(reinterpret_cast<record*>(data)));
    return static_cast<int>(pieces.size()) >= stop_after ? 1 : 0;
  };
  pieces.clear();
  first_records.clear();
  stop_after = 100;
  EXPECT_EQ(wantbytes(12000, take), 0);
  // Fifteen records are used, so the first piece is the five left in the block, 2560 bytes. The
  // other 9440 fit in the next block and come as one piece.
  EXPECT_EQ(pieces, (std::vector<long>{5 * 512, 12000 - 5 * 512}));
  EXPECT_EQ(first_records, (std::vector<int>{15, 20}));
  EXPECT_EQ(record_number_of(findrec()), 39) << "12000 bytes end inside record 38";
  // After a non-zero answer the rest is passed over without the function.
  pieces.clear();
  stop_after = 1;
  // Record 39 is the last of its block, so 21 records are that one and the whole block of 20 after
  // it. The function ends its part with the first piece, yet the position still moves over
  // everything asked for, and the result is 0 as for a full read.
  EXPECT_EQ(wantbytes(21 * 512, take), 0);
  EXPECT_EQ(pieces.size(), 1u);
  EXPECT_EQ(findrec(), nullptr) << "the last block was passed over";
  testing::internal::CaptureStderr();
  EXPECT_EQ(wantbytes(1 << 20, take), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kipo: Unexpected EOF on archive file\n");
}

TEST_F(Buffer, SavedHeaderSurvivesTheNextBlock) {
  memory_device device;
  device.medium = numbered_records(40);
  open_on_memory(device, ar_mode_read, dir);
  // The header is then record 19, the last of its block, so the next findrec has to replace the
  // buffer under it.
  for (int i = 0; i < 19; ++i) userec(findrec());
  record* header = findrec();
  // The address of the pointer is handed over, not the pointer itself: when the block is about to
  // be replaced, the record is copied to the save area and the caller's pointer is moved to the
  // copy.
  saverec(&header);
  userec(header);
  EXPECT_EQ(record_number_of(findrec()), 20);
  EXPECT_EQ(header, &record_save_area);
  EXPECT_EQ(record_number_of(header), 19);
  // The buffer still holds the address of a local variable, so this must be withdrawn before the
  // function returns.
  saverec(nullptr);
}

// Blocks taken many at a time from the read-ahead are numbered and used as
// findrec would hand them out, and a header saved before them survives the
// read-ahead being filled again over it.
TEST_F(Buffer, BlocksTakenInBulkKeepNumbersAndTheSavedHeader) {
  for (const int factor : {1, 7, 20}) {
    SCOPED_TRACE(factor);
    reset_archive_state();
    // The factors give blocks of one record, of an odd number of records and of the usual size.
    set_blocking(factor);
    const int total = 12000;
    write_file(dir.file("bulk.tar"), numbered_records(total));
    set_archive_name(dir.file("bulk.tar"));
    open_archive(ar_mode_read);
    // Fifty blocks one record at a time: the read-ahead has grown and holds
    // blocks beyond the header's.
    const int header_number = 50 * factor - 1;
    for (int i = 0; i < header_number; ++i) userec(findrec());
    record* header = findrec();
    saverec(&header);
    userec(header);
    int next = header_number + 1;
    // The requests change between small and large. With a factor of 20 the archive has only 600
    // blocks, so 1000 cannot be given.
    for (const std::int64_t want : {1LL, 3LL, 1000LL, 2LL, 400LL}) {
      char* data = nullptr;
      // The answer may be shorter than the request, but it has to be at least one block and always
      // whole blocks. Looking does not take anything; only use_blocks moves the position.
      const std::int64_t bytes = peek_blocks(want * blocksize, &data);
      ASSERT_GT(bytes, 0);
      EXPECT_EQ(bytes % blocksize, 0);
      EXPECT_EQ(record_number_of(reinterpret_cast<record*>(data)), next);
      // Half of them are used; findrec hands out the rest.
      const std::int64_t used = (bytes / blocksize + 1) / 2 * blocksize;
      use_blocks(used);
      next += static_cast<int>(used / 512);
      EXPECT_EQ(current_record_number(), next);
      // Thirty blocks record by record fill the read-ahead anew.
      for (int i = 0; i < 30 * factor; ++i, ++next) {
        record* const rec = findrec();
        ASSERT_EQ(record_number_of(rec), next);
        userec(rec);
      }
      // Checked after each refill, as that is when the header's old place is overwritten.
      EXPECT_EQ(record_number_of(header), header_number);
    }
    // A block begun with findrec, then many passed over to its end.
    EXPECT_EQ(record_number_of(findrec()), next);
    ASSERT_TRUE(skip_data(std::int64_t{blocksize} * 90));
    next += 90 * factor;
    EXPECT_EQ(record_number_of(header), header_number);
    EXPECT_EQ(record_number_of(findrec()), next);
    EXPECT_EQ(current_record_number(), next);
    // The saved pointer is local to this round of the loop, so it is withdrawn before the next
    // one.
    saverec(nullptr);
    close_archive();
  }
}

TEST_F(Buffer, BlockingFactorSweepOverHostFiles) {
  for (int factor = 1; factor <= 127; ++factor) {
    SCOPED_TRACE(factor);
    reset_archive_state();
    set_blocking(factor);
    set_archive_name(dir.file("sweep.tar"));
    // Three full blocks and part of a fourth, or all of it for the smallest factors: a factor of 7
    // gives 25 records, four of them in the last block.
    const int records = 3 * factor + factor / 2 + 1;
    open_archive(ar_mode_write);
    write_numbered(0, records);
    close_archive();
    const std::string bytes = read_file(dir.file("sweep.tar"));
    ASSERT_EQ(bytes.size() % (static_cast<std::size_t>(factor) * 512), 0u);
    EXPECT_EQ(bytes.substr(0, static_cast<std::size_t>(records) * 512), numbered_records(records));
    // Read back with its own factor and with another one.
    for (const int reading : {factor, factor % 127 + 1}) {
      reset_archive_state();
      set_blocking(reading);
      set_archive_name(dir.file("sweep.tar"));
      open_archive(ar_mode_read);
      const std::vector<int> got = read_all_numbers();
      close_archive();
      // At least, not exactly: the zero records that fill up the last block are handed out as
      // well.
      ASSERT_GE(got.size(), static_cast<std::size_t>(records));
      EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + records), count_up(records));
    }
  }
}

TEST_F(Buffer, BlockMustFitSixteenBits) {
  struct Case {
    int factor;
    int multivol;
    bool accepted;
  };
  // 127 * 512 = 65024 still fits in 16 bits, while 128 * 512 = 65536 does not. Multi-volume
  // archives stop earlier, at 125, and a factor of 0 is refused too.
  const std::vector<Case> cases = {{127, 0, true}, {128, 0, false}, {129, 0, false},
                                   {125, 1, true}, {126, 1, false}, {0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    reset_archive_state();
    set_blocking(c.factor);
    f_multivol = c.multivol;
    set_archive_name(dir.file("b.tar"));
    if (c.accepted) {
      open_archive(ar_mode_write);
      close_archive();
      // No record was written, yet the closed archive is one full block long.
      EXPECT_EQ(read_file(dir.file("b.tar")).size(), static_cast<std::size_t>(c.factor) * 512);
    } else {
      EXPECT_EXIT(open_archive(ar_mode_write), ::testing::ExitedWithCode(1),
                  "^kipo: invalid value for blocksize\n$");
    }
  }
  // A factor whose block wrapped to a small size is refused as well.
  reset_archive_state();
  // Set directly, so that the two values disagree: 129 * 512 = 66048 becomes 512 in 16 bits, which
  // would pass for a block of one record. The refusal must therefore come from the factor itself.
  blocking = 129;
  blocksize = (129 * 512) & 0xffff;
  set_archive_name(dir.file("b.tar"));
  EXPECT_EXIT(open_archive(ar_mode_read), ::testing::ExitedWithCode(1),
              "invalid value for blocksize");
}

TEST_F(Buffer, RefusalsAtOpenTime) {
  struct Case {
    const char* name;
    int mode;
    std::function<void()> setup;
    int status;
    const char* message;
  };
  const std::string missing = dir.file("no/such/dir/a.tar");
  // The setups are functions because the options are globals that the reset before each case would
  // wipe out.
  const std::vector<Case> cases = {
      {"no name", ar_mode_read, [] { n_ar_files = 0; }, 3,
       "^kipo: No archive name given, what should I do\\?\n$"},
      {"compress update", ar_mode_update, [] { f_compressprog = "gzip"; }, 1,
       "^kipo: cannot update or verify compressed archives\n$"},
      {"compress verify", ar_mode_write,
       [] {
         f_compressprog = "gzip";
         f_verify = 1;
       },
       1, "^kipo: cannot update or verify compressed archives\n$"},
      {"compress multivol", ar_mode_write,
       [] {
         f_compressprog = "compress";
         f_multivol = 1;
       },
       1, "^kipo: cannot use multi-volume compressed archives\n$"},
      {"compress", ar_mode_read, [] { f_compressprog = "gzip"; }, 1,
       "^MS-DOS kipo can't use compressed or remote archives\n$"},
      {"multivol verify", ar_mode_write,
       [] {
         f_multivol = 1;
         f_verify = 1;
       },
       1, "^kipo: cannot verify multi-volume archives\n$"},
      {"stdin verify", ar_mode_write,
       [] {
         set_archive_name("-");
         f_verify = 1;
       },
       1, "^kipo: can't verify stdin/stdout archive\n$"},
      {"cannot open", ar_mode_read, [&] { set_archive_name(missing); }, 3,
       "^kipo: can't open .*/no/such/dir/a.tar : No such file or directory\n$"},
      {"label too long", ar_mode_write,
       [] {
         f_volhdr =
             "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234"
             "567890123456789";
       },
       1, "is longer than 99 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_archive_state();
    set_archive_name(dir.file("a.tar"));
    // Runs after the name is set, since some cases replace or remove that name.
    c.setup();
    // The program ends inside the open, so it runs in a child; the options set in the parent are
    // carried over to it.
    EXPECT_EXIT(open_archive(c.mode), ::testing::ExitedWithCode(c.status), c.message);
  }
}

TEST_F(Buffer, VolumeLabelIsWrittenAndChecked) {
  f_volhdr = "lab";
  set_archive_name(dir.file("v.tar"));
  open_archive(ar_mode_write);
  write_numbered(0, 2);
  write_eot();
  close_archive();
  const std::string bytes = read_file(dir.file("v.tar"));
  // The label is the name field of the first record. Building the string from a plain pointer
  // stops at the first zero byte and so cuts off the rest of the archive.
  EXPECT_EQ(std::string(bytes.data()), "lab");
  struct Case {
    const char* label;
    int multivol;
    int status;  // -1: accepted
    const char* message;
  };
  // In multi-volume mode the text compared has the volume number added, so the plain label no
  // longer matches even though the same one was given.
  const std::vector<Case> cases = {
      {"lab", 0, -1, ""},
      {"other", 0, 5, "^kipo: Volume mismatch!  other!=lab\n$"},
      {"lab", 1, 5, "^kipo: Volume mismatch!  lab Volume 1!=lab\n$"},
  };
  for (const Case& c : cases) {
    reset_archive_state();
    f_volhdr = c.label;
    f_multivol = c.multivol;
    set_archive_name(dir.file("v.tar"));
    if (c.status < 0) {
      open_archive(ar_mode_read);
      // The open has read the label to check it but leaves it as the first record, so the reader
      // still meets it.
      EXPECT_EQ(findrec(), ar_block) << "the label is not consumed";
      close_archive();
    } else {
      EXPECT_EXIT(open_archive(ar_mode_read), ::testing::ExitedWithCode(c.status), c.message);
    }
  }
  reset_archive_state();
  f_volhdr = "lab";
  // An empty file has no first record to compare, which counts as a missing label and not as the
  // end of an archive.
  write_file(dir.file("empty.tar"), "");
  set_archive_name(dir.file("empty.tar"));
  EXPECT_EXIT(open_archive(ar_mode_read), ::testing::ExitedWithCode(5),
              "^kipo: Archive not labelled to match lab\n$");
}

TEST_F(Buffer, DeleteCutsTheArchiveAfterTheLastBlock) {
  write_file(dir.file("d.tar"), numbered_records(60));
  set_archive_name(dir.file("d.tar"));
  // In this mode the close cuts the file after the block at hand; a plain update would leave the
  // old records beyond it.
  cmd_mode = mode_delete;
  open_archive(ar_mode_update);
  userec(findrec());
  close_archive();
  // One record was used, but the cut is at the end of its block, so 20 of the 60 records stay.
  EXPECT_EQ(read_file(dir.file("d.tar")), numbered_records(20));
}

// Creating with -W opens the archive for reading back; an older, longer
// file of the same name must not leave its tail behind the new end.
TEST_F(Buffer, CreateForVerifyingTruncatesTheOldArchive) {
  write_file(dir.file("w.tar"), numbered_records(100));
  set_archive_name(dir.file("w.tar"));
  f_verify = 1;
  open_archive(ar_mode_write);
  // Checked before anything is written: the cut belongs to the open and not to the close.
  EXPECT_EQ(read_file(dir.file("w.tar")).size(), 0u);
}

TEST_F(Buffer, SkipDataMatchesTheRecordPathAndSeeksOverBlocks) {
  const int total = 400;
  write_file(dir.file("s.tar"), numbered_records(total));
  struct Case {
    int start;
    std::int64_t bytes;
  };
  std::vector<Case> cases;
  // The starts are a block's first record, its second and its last, and the same places one block
  // on. The lengths lie just around a record and a block, and 361 records from record 39 end
  // exactly at the archive's last one.
  for (const int start : {0, 1, 19, 20, 39})
    for (const std::int64_t bytes : {0LL, 1LL, 511LL, 512LL, 513LL, 10239LL, 10240LL, 10241LL,
                                     20480LL * 3 + 7, 150LL * 512, 361LL * 512})
      cases.push_back({start, bytes});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.bytes));
    // Data fills whole records, so the skip rounds up: 513 bytes pass over 2 records, 61447 bytes
    // over 121.
    const std::int64_t records = (c.bytes + 511) / 512;
    const bool fits = c.start + records <= total;
    // Each case runs on a real file and on the memory device, and both must end at the position
    // worked out from the record count.
    for (const bool regular : {true, false}) {
      reset_archive_state();
      memory_device device;
      device.medium = numbered_records(total);
      if (regular) {
        set_archive_name(dir.file("s.tar"));
        open_archive(ar_mode_read);
      } else {
        open_on_memory(device, ar_mode_read, dir);
      }
      for (int i = 0; i < c.start; ++i) userec(findrec());
      EXPECT_EQ(skip_data(c.bytes), fits);
      if (fits) {
        record* next = findrec();
        const std::int64_t expected = c.start + records;
        // Where the skip ends at the end of the archive there is no next record, and the total is
        // used in its place.
        EXPECT_EQ(next ? record_number_of(next) : total, expected);
        EXPECT_EQ(current_record_number(), expected);
      }
      close_archive();
    }
  }
  // A long skip on the regular file reads no member data.
  reset_archive_state();
  set_archive_name(dir.file("s.tar"));
  open_archive(ar_mode_read);
  // Taken after the open, so the first block is not in the difference.
  const long long before = bytes_read_by_process();
  if (before < 0) GTEST_SKIP() << "no /proc/self/io";
  ASSERT_TRUE(skip_data(380LL * 512));
  // The 380 records hold 194560 bytes, so a skip that read them would go far beyond this limit of
  // 30720. The limit leaves room for the block it lands in and for reading the counter itself.
  EXPECT_LT(bytes_read_by_process() - before, 3 * 10240);
  EXPECT_EQ(record_number_of(findrec()), 380);
  close_archive();
}

TEST_F(Buffer, CopyIntoArchiveMatchesTheRecordPath) {
  // The letters shift every 509 bytes, a step that does not fall in with records or blocks, so a
  // piece copied from the wrong place is unlikely to match.
  std::string data(700000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>('a' + (i * 7 + i / 509) % 26);
  write_file(dir.file("source"), data);
  struct Case {
    int used;             // records already taken in the block
    std::int64_t count;   // bytes asked for
    std::int64_t copied;  // bytes expected
  };
  std::vector<Case> cases;
  // The copy starts at a block's beginning, one record into it, or with only its last record free.
  for (const int used : {0, 1, 19})
    for (const std::int64_t count :
         {0LL, 1LL, 511LL, 512LL, 10239LL, 10240LL, 10241LL, 35000LL, 650000LL})
      cases.push_back({used, count, count});
  cases.push_back({0, 700000 + 3000, 700000});  // the file is shorter than its header says
  cases.push_back({3, 700000 + 3000, 700000});
  for (const Case& c : cases) {
    for (const bool regular : {true, false}) {
      SCOPED_TRACE(std::to_string(c.used) + " " + std::to_string(c.count) +
                   (regular ? " file" : " memory"));
      reset_archive_state();
      f_totals = 1;
      memory_device device;
      if (regular) {
        set_archive_name(dir.file("c.tar"));
        open_archive(ar_mode_write);
      } else {
        open_on_memory(device, ar_mode_write, dir);
      }
      // Puts the copy's start at the wanted place in the block. For 0 it writes nothing.
      write_numbered(0, c.used);
      const int fd = ::open(dir.file("source").c_str(), O_RDONLY);
      const copy_outcome out = copy_into_archive(fd, c.count);
      ::close(fd);
      // A source that ends early is no error: the count copied is what the file had, and the
      // caller can see the difference.
      EXPECT_EQ(out.copied, c.copied);
      EXPECT_EQ(out.error, 0);
      const std::int64_t records = (c.copied + 511) / 512;
      // The last record is taken whole: 700000 bytes need 1368 records, with 416 zero bytes at the
      // end.
      EXPECT_EQ(current_record_number(), c.used + records);
      write_eot();
      close_archive();
      const std::string bytes = regular ? read_file(dir.file("c.tar")) : device.medium;
      std::string expected =
          numbered_records(c.used) + data.substr(0, static_cast<std::size_t>(c.copied));
      expected.resize(expected.size() + static_cast<std::size_t>(records * 512 - c.copied), '\0');
      // The end of the archive takes at least one zero record, so data that fills its block
      // exactly gets another block: 10240 becomes 20480, while 9728 becomes 10240.
      expected.resize((expected.size() / 10240 + 1) * 10240, '\0');
      EXPECT_EQ(bytes.size(), expected.size());
      EXPECT_TRUE(bytes == expected);
      EXPECT_EQ(tot_written, bytes.size());
    }
  }
}

TEST_F(Buffer, CopyIntoArchiveReportsAReadFailureAndTakesPipes) {
  set_archive_name(dir.file("c.tar"));
  open_archive(ar_mode_write);
  write_file(dir.file("source"), std::string(30000, 's'));
  // Opened for writing only, so the file exists and has data, but the first read fails with EBADF.
  const int unreadable = ::open(dir.file("source").c_str(), O_WRONLY);
  copy_outcome out = copy_into_archive(unreadable, 30000);
  ::close(unreadable);
  EXPECT_EQ(out.copied, 0);
  EXPECT_EQ(out.error, EBADF);
  // Nothing had been taken yet, so the room is one whole empty block.
  EXPECT_EQ(out.room, 10240);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // Nobody reads the pipe yet, so the data has to fit into it. 30000 bytes are below the usual
  // Linux capacity of 65536, and the write does not block.
  ASSERT_EQ(::write(pipe_ends[1], std::string(30000, 'p').data(), 30000), 30000);
  ::close(pipe_ends[1]);
  // The same archive is used on after the failure. The pipe's bytes are later found at its very
  // start, which shows that the failed copy took up no record.
  out = copy_into_archive(pipe_ends[0], 30000);
  ::close(pipe_ends[0]);
  EXPECT_EQ(out.copied, 30000);
  close_archive();
  EXPECT_EQ(read_file(dir.file("c.tar")).substr(0, 30000), std::string(30000, 'p'));
}

namespace {

// In a child with standard input and output on files: an update of the
// archive "-" reads to its end record and writes the new records.
[[noreturn]] void update_standard_input(const std::string& in, const std::string& out) {
  // This replaces the process's own standard input and output, which is why it must run in a child
  // and never return.
  const int input = ::open(in.c_str(), O_RDONLY);
  const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(input, 0);
  ::dup2(output, 1);
  set_archive_name("-");
  open_archive(ar_mode_update);
  // Two whole blocks and five records of the third, so writing starts in the middle of a block.
  for (int i = 0; i < 45; ++i) userec(findrec());
  time_to_start_writing = 1;
  output_start = ar_record;
  const std::string fresh = numbered_records(203).substr(200 * 512);
  for (int i = 0; i < 3; ++i) {
    record* rec = findrec();
    std::memcpy(rec, fresh.data() + i * 512, 512);
    userec(rec);
  }
  write_eot();
  close_archive();
  // Leaves at once, without the test framework's or the library's cleanup in the child, so that
  // nothing more is printed.
  std::_Exit(0);
}

}  // namespace

// Regression: an update of standard input wrote its new blocks to standard
// input; what was read goes on to standard output, so the rest goes there.
TEST_F(Buffer, UpdateOfStandardInputWritesOnToStandardOutput) {
  write_file(dir.file("in"), numbered_records(60));
  EXPECT_EXIT(update_standard_input(dir.file("in"), dir.file("out")), ::testing::ExitedWithCode(0),
              "^$");
  const std::string out = read_file(dir.file("out"));
  // Still 60 records: the first two blocks are passed on as read, and the third goes out once,
  // with five old records, three new ones and twelve of zeros. Had it also been passed on in its
  // old form, there would be 80.
  ASSERT_EQ(out.size(), 60u * 512);
  EXPECT_EQ(out.substr(0, 45 * 512), numbered_records(45));
  EXPECT_EQ(out.substr(45 * 512, 3 * 512), numbered_records(203).substr(200 * 512));
  EXPECT_EQ(out.substr(48 * 512), std::string(12 * 512, '\0'));
  EXPECT_EQ(read_file(dir.file("in")), numbered_records(60)) << "standard input is left alone";
}
