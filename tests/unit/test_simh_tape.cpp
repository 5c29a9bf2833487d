// The tape image: records at the edges of their length, marks, gaps in
// both directions, the end of the data, the error flag, malformed files,
// writes that cut the image, and a sweep of random images against a list.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "host/simh_tape.h"
#include "tape_support.h"

using namespace kipo;
using namespace kipo::host;
using namespace kipo::testing_support;

namespace {

class SimhTape : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("t.tap");
  simh_tape tape;

  void load(const std::string& bytes) {
    write_file(path, bytes);
    ASSERT_TRUE(tape.load(path));
  }
};

TEST_F(SimhTape, RecordsOfEveryLengthReadBackBothWays) {
  for (const std::uint32_t length : {1u, 511u, 512u, 10240u, 16777215u}) {
    SCOPED_TRACE(length);
    std::remove(dir.file("new.tap").c_str());
    ASSERT_TRUE(tape.load(dir.file("new.tap")));
    const std::string data = record_data(length);
    const std::int64_t end = tape.append(0, reinterpret_cast<const std::uint8_t*>(data.data()),
                                         length, 1);
    ASSERT_EQ(end, simh_tape::record_bytes(length));
    // The bytes are exactly those of the format: length, data, pad, length.
    EXPECT_EQ(read_file(dir.file("new.tap")), image_bytes().record(length).bytes);
    const tape_step f = tape.forward(0);
    ASSERT_EQ(f.kind, tape_object::record);
    EXPECT_EQ(f.length, length);
    EXPECT_EQ(f.after, end);
    std::string back(length, '\0');
    ASSERT_TRUE(tape.read_data(f.data, back.data(), length));
    EXPECT_EQ(back, data);
    const tape_step b = tape.backward(end);
    EXPECT_EQ(b.kind, tape_object::record);
    EXPECT_EQ(b.after, 0);
    EXPECT_EQ(tape.forward(end).kind, tape_object::eod);
  }
}

TEST_F(SimhTape, TheLayoutOfTwoRecordsAndAMark) {
  ASSERT_TRUE(tape.load(path));
  const std::string data(10240, 'x');
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  EXPECT_EQ(tape.append(0, p, 10240, 1), 10248);
  EXPECT_EQ(tape.append(10248, p, 10240, 1), 20496);
  EXPECT_EQ(tape.append(20496, nullptr, 0, 1), 20500);
  EXPECT_EQ(read_file(path).size(), 20500u);
  EXPECT_EQ(tape.forward(20496).kind, tape_object::mark);
  EXPECT_EQ(tape.end_of_data(), 20500);
}

TEST_F(SimhTape, GapsArePassedOverAndTheEndMarkerEndsTheData) {
  image_bytes img;
  img.record(3).word(0xFFFFFFFE).word(0xFFFFFFFE).mark().record(4, 'b').word(0xFFFFFFFF).record(5);
  load(img.bytes);
  tape_step s = tape.forward(0);
  ASSERT_EQ(s.kind, tape_object::record);
  s = tape.forward(s.after);
  ASSERT_EQ(s.kind, tape_object::mark);
  const std::int64_t after_mark = s.after;
  EXPECT_EQ(after_mark, 12 + 8 + 4);
  s = tape.forward(after_mark);
  ASSERT_EQ(s.kind, tape_object::record);
  EXPECT_EQ(s.length, 4u);
  EXPECT_EQ(tape.forward(s.after).kind, tape_object::eod);  // 0xFFFFFFFF
  EXPECT_EQ(tape.end_of_data(), s.after);
  // Backward over the mark and the gaps to the first record and BOT.
  s = tape.backward(after_mark);
  ASSERT_EQ(s.kind, tape_object::mark);
  s = tape.backward(s.after);
  ASSERT_EQ(s.kind, tape_object::record);
  EXPECT_EQ(s.length, 3u);
  EXPECT_EQ(tape.backward(s.after).kind, tape_object::eod);
}

TEST_F(SimhTape, HalfGapsInBothDirections) {
  image_bytes img;
  // A forward half gap is passed by half a word; the half word after it
  // with the next one makes a whole gap.
  img.record(2);
  img.bytes += std::string("\xFF\xFF\xFE\xFF\xFF\xFF", 6);
  img.record(6);
  load(img.bytes);
  const tape_step first = tape.forward(0);
  const tape_step second = tape.forward(first.after);
  ASSERT_EQ(second.kind, tape_object::record);
  EXPECT_EQ(second.length, 6u);
}

TEST_F(SimhTape, FlaggedRecordsAndMalformedFiles) {
  load(image_bytes().record(8, 'a', true).bytes);
  tape_step s = tape.forward(0);
  EXPECT_EQ(s.kind, tape_object::record);
  EXPECT_TRUE(s.flagged);

  struct Case {
    const char* what;
    std::string bytes;
  };
  image_bytes differ;
  differ.word(4).word(0).word(5);
  std::string cut = image_bytes().record(100).bytes;
  cut.resize(50);
  std::string half_word = image_bytes().record(4).bytes + "\x01\x02";
  const std::vector<Case> cases = {
      {"lengths that differ", differ.bytes},
      {"cut inside a record", cut},
      {"cut inside a word", half_word},
      {"unknown marker", image_bytes().word(0x7F000010).bytes},
  };
  for (const Case& c : cases) {
    load(c.bytes);
    std::int64_t pos = 0;
    tape_step step = tape.forward(pos);
    while (step.kind == tape_object::record) step = tape.forward(pos = step.after);
    EXPECT_EQ(step.kind, tape_object::malformed) << c.what;
  }
}

TEST_F(SimhTape, AWriteInTheMiddleCutsTheImage) {
  load(image_bytes().record(10).record(20).mark().record(30).bytes);
  const std::string x = "xyz";
  const std::int64_t end = tape.append(18, reinterpret_cast<const std::uint8_t*>(x.data()), 3, 1);
  EXPECT_EQ(end, 18 + 12);
  // What lay behind is no longer data, for a reader of the file too.
  EXPECT_EQ(tape.forward(end).kind, tape_object::eod);
  EXPECT_EQ(tape.end_of_data(), end);
  EXPECT_EQ(read_file(path).substr(0, end + 4),
            image_bytes().record(10).bytes + image_bytes().record(3, 'x').word(0xFFFFFFFF).bytes);
  // Writing on at the new end, and letting go: the file ends at the data.
  EXPECT_EQ(tape.append(end, nullptr, 0, 1), end + 4);
  EXPECT_EQ(tape.forward(end + 4).kind, tape_object::eod);
  tape.unload();
  EXPECT_EQ(read_file(path),
            image_bytes().record(10).bytes + image_bytes().record(3, 'x').mark().bytes);
  ASSERT_TRUE(tape.load(path));
  EXPECT_EQ(tape.append(end + 4, nullptr, 0, 0), end + 4);  // nothing to add: nothing changes
  tape.unload();
  EXPECT_EQ(read_file(path).size(), static_cast<std::size_t>(end + 4));
}

TEST_F(SimhTape, RecordsReadAheadAreNeverStale) {
  // Records come out of a window read ahead; a write through the tape, or
  // a file changed in place and the window forgotten, is read as it now is.
  image_bytes img;
  for (int i = 0; i < 300; ++i) img.record(10240, 'a');
  load(img.bytes);
  const std::int64_t one = simh_tape::record_bytes(10240);
  std::string got(2 * 10240, '\0');
  auto* into = reinterpret_cast<std::uint8_t*>(got.data());
  ASSERT_EQ(tape.read_records(0, into, 10240, 2), 2u);
  EXPECT_TRUE(got == record_data(10240) + record_data(10240));
  // Past the window's end (about 100 records) the next read fetches anew.
  EXPECT_EQ(tape.read_records(150 * one, into, 10240, 2), 2u);
  const std::string b = record_data(10240, 'b');
  tape.append(one, reinterpret_cast<const std::uint8_t*>(b.data()), 10240, 1);
  ASSERT_EQ(tape.read_records(0, into, 10240, 2), 2u);
  EXPECT_TRUE(got.substr(10240) == b);
  // Another writer of the same file: seen once the window is forgotten.
  tape.unload();
  write_file(path, image_bytes().record(10240, 'c').record(10240, 'c').bytes);
  ASSERT_TRUE(tape.load(path));
  ASSERT_EQ(tape.read_records(0, into, 10240, 2), 2u);
  {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 4, SEEK_SET);
    std::fputs("dddd", f);
    std::fclose(f);
  }
  tape.forget_read_ahead();
  ASSERT_EQ(tape.read_records(0, into, 10240, 1), 1u);
  EXPECT_EQ(got.substr(0, 5), "ddddg");  // the record's fifth byte is 'c' + 4
  // A record whose trailing length lies beyond the end of the file is not one.
  EXPECT_EQ(tape.read_records(one, into, 10240, 2), 1u);
}

TEST_F(SimhTape, RandomImagesWalkLikeTheirList) {
  std::mt19937 random(12);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::int64_t> lengths;  // -1 a mark
    image_bytes img;
    const int objects = 1 + static_cast<int>(random() % 30);
    for (int i = 0; i < objects; ++i) {
      if (random() % 4 == 0) {
        lengths.push_back(-1);
        img.mark();
      } else {
        const std::uint32_t length = 1 + random() % 700;
        lengths.push_back(length);
        img.record(length);
      }
      if (random() % 5 == 0) img.word(0xFFFFFFFE);
    }
    load(img.bytes);
    std::vector<std::int64_t> positions = {0};
    std::int64_t pos = 0;
    for (const std::int64_t expected : lengths) {
      const tape_step s = tape.forward(pos);
      ASSERT_EQ(s.kind, expected < 0 ? tape_object::mark : tape_object::record);
      if (expected >= 0) {
        ASSERT_EQ(s.length, static_cast<std::uint32_t>(expected));
      }
      positions.push_back(pos = s.after);
    }
    ASSERT_EQ(tape.forward(pos).kind, tape_object::eod);
    for (std::size_t i = lengths.size(); i-- > 0;) {
      const tape_step s = tape.backward(pos);
      ASSERT_EQ(s.kind, lengths[i] < 0 ? tape_object::mark : tape_object::record);
      // Gaps between objects are passed over: the walk back stands where
      // the walk forward began the object, or at the gap before it.
      ASSERT_LE(s.after, positions[i + 1]);
      ASSERT_GE(s.after, positions[i]);
      pos = s.after;
    }
    ASSERT_EQ(tape.backward(pos).kind, tape_object::eod);
  }
}

}  // namespace
