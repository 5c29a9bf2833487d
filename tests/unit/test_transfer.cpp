// The member in transfer that the volume change will read under -M: at
// every block the driver writes or reads, save_name, save_totsize and
// save_sizeleft say which member is cut there and how many of its bytes are
// not yet handed to the buffer (writing) or taken from it (reading), as the
// commands keep them through member_in_transfer and the buffer's loops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/buffer.h"
#include "archive/header.h"
#include "archive_support.h"

using namespace kipo;
using namespace kipo::testing_support;

namespace {

// What the buffer said of the member in transfer at one driver call.
struct seen {
  std::string name;  // empty: no member in transfer
  std::int64_t total;
  std::int64_t left;
  bool operator==(const seen&) const = default;
};

std::vector<seen> seen_at_calls;

seen now() {
  return save_name ? seen{save_name, save_totsize, save_sizeleft} : seen{"", 0, 0};
}

long noting_read(int handle, char* buffer, long count) {
  seen_at_calls.push_back(now());
  return memory_read(handle, buffer, count);
}

long noting_write(int handle, const char* buffer, long count) {
  seen_at_calls.push_back(now());
  return memory_write(handle, buffer, count);
}

const DeviceTable noting_devices = {
    .openptr = memory_open,
    .creatptr = memory_creat,
    .readptr = noting_read,
    .writeptr = noting_write,
    .closeptr = memory_close,
    .setmodeptr = nullfcn,
    .lseekptr = memory_lseek,
};

class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_archive_state();
    seen_at_calls.clear();
    f_multivol = 1;
    set_blocking(4);
  }
  void TearDown() override { reset_archive_state(); }

  void open(memory_device& device, int mode) {
    open_on_memory(device, mode, dir);
    device_table = noting_devices;
  }

  TempDir dir;
};

TEST_F(Transfer, WritingSaysTheBytesNotYetHandedToTheBuffer) {
  memory_device device;
  open(device, ar_mode_write);
  userec(findrec());  // a header in the first record
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ASSERT_EQ(::write(pipe_ends[1], std::string(5000, 'd').data(), 5000), 5000);
  ::close(pipe_ends[1]);
  {
    const member_in_transfer guard("f", 5000);
    EXPECT_EQ(copy_into_archive(pipe_ends[0], 5000).copied, 5000);
  }
  ::close(pipe_ends[0]);
  write_eot();
  close_archive();
  // Three records of the first block, then a whole block, then the rest.
  EXPECT_EQ(seen_at_calls,
            (std::vector<seen>{{"f", 5000, 5000 - 1536}, {"f", 5000, 5000 - 1536 - 2048}, {"", 0, 0}}));
}

TEST_F(Transfer, SkippingSaysTheBytesNotYetTaken) {
  memory_device device;
  device.medium = numbered_records(40);
  open(device, ar_mode_read);
  userec(findrec());
  {
    const member_in_transfer guard("m", 7000);
    skip_file(7000);
  }
  // The member's 14 records end inside the fourth block; the fifth is read
  // with no member in transfer.
  userec(findrec());
  userec(findrec());
  EXPECT_EQ(seen_at_calls, (std::vector<seen>{{"m", 7000, 7000 - 1536},
                                              {"m", 7000, 7000 - 1536 - 2048},
                                              {"m", 7000, 7000 - 1536 - 2 * 2048},
                                              {"", 0, 0}}));
}

TEST_F(Transfer, PiecesOfAMemberSayTheBytesLeft) {
  memory_device device;
  device.medium = numbered_records(40);
  open(device, ar_mode_read);
  userec(findrec());
  std::vector<std::int64_t> sizes;
  {
    const member_in_transfer guard("p", 6000);
    archive_pieces pieces(6000);
    while (pieces.next()) sizes.push_back(pieces.size());
    EXPECT_FALSE(pieces.ended());
  }
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{1536, 2048, 2048, 368}));
  EXPECT_EQ(seen_at_calls, (std::vector<seen>{{"p", 6000, 6000 - 1536},
                                              {"p", 6000, 6000 - 1536 - 2048},
                                              {"p", 6000, 6000 - 1536 - 2 * 2048}}));
  EXPECT_EQ(save_name, nullptr) << "the guard's end clears the member";
}

TEST_F(Transfer, NothingIsKeptWithoutMultiVolume) {
  f_multivol = 0;
  memory_device device;
  open(device, ar_mode_write);
  {
    const member_in_transfer guard("f", 5000);
    write_zero_records(10, 5000);
  }
  close_archive();
  for (const seen& s : seen_at_calls) EXPECT_EQ(s, (seen{"", 0, 0}));
  EXPECT_EQ(seen_at_calls.size(), 3u);
}

}  // namespace
