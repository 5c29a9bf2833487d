// Every command through a driver set without bulk capability, as a tape's
// will be: create, list, extract, compare, append and delete run as whole
// commands (in a child process each) once on a host file and once on a
// medium in memory reached by its name, and must come out the same: the
// archive's bytes, what they write, their statuses. On the memory driver
// every block is exactly one driver call of one block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_support.h"
#include "core/frame.h"
#include "core/tar.h"
#include "memory_volumes.h"

using namespace kipo;
using namespace kipo::testing_support;

namespace {

struct outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs kipo's main with words in a child process in cwd, its standard
// output and error in files.
outcome run_words(const std::string& cwd, const std::vector<std::string>& words,
                  const TempDir& dir) {
  const std::string out = dir.file("stdout"), err = dir.file("stderr");
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(98);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<std::string> copies = words;
    copies.insert(copies.begin(), "kipo");
    std::vector<char*> argv;
    for (std::string& w : copies) argv.push_back(w.data());
    argv.push_back(nullptr);
    kipo::main(static_cast<int>(copies.size()), argv.data());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 200, read_file(out), read_file(err)};
}

// A tree of files around the ends of blocks and records, a long name, a
// directory, fixed times.
void make_tree(const std::string& root) {
  std::filesystem::create_directories(root + "/sub");
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"empty", 0},      {"one", 1},        {"rec", 511},     {"record", 512},
      {"block", 10240},  {"more", 30001},   {"large", 200000},
      {"sub/" + std::string(120, 'n'), 777},
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string data(files[i].second, '\0');
    for (std::size_t b = 0; b < data.size(); ++b) data[b] = static_cast<char>('a' + (b * 7 + i) % 26);
    const std::string path = root + "/" + files[i].first;
    write_file(path, data);
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
}

class Drivers : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_archive_state();
    use_memory_volumes();
    ASSERT_NE(shared_volumes, nullptr);
    make_tree(dir.file("src"));
    std::filesystem::create_directories(dir.file("host-out"));
    std::filesystem::create_directories(dir.file("mem-out"));
    write_file(dir.file("extra"), std::string(5000, 'x'));
  }
  void TearDown() override { reset_archive_state(); }

  // The memory volume's calls since the last look, checked to be one block
  // each (a write of nothing cuts the medium); their number.
  struct calls {
    int reads = 0;
    int writes = 0;
  };
  calls take_calls(std::int64_t block) {
    memory_volume* const v = find_volume("mem:a", false);
    calls c;
    if (!v) return c;
    for (int i = 0; i < v->reads; ++i) EXPECT_EQ(v->read_sizes[i], block) << "read " << i;
    for (int i = 0; i < v->writes; ++i)
      if (v->write_sizes[i] != 0) {
        EXPECT_EQ(v->write_sizes[i], block) << "write " << i;
      }
    c = {v->reads, v->writes};
    v->reads = v->writes = 0;
    return c;
  }

  // Runs the command (words ending in "-f", the archive's name put after
  // them) on the host file and on the memory volume, from the test's
  // directory or from an output directory of each; both must come out the
  // same.
  outcome run_both(std::vector<std::string> words, bool in_out_dirs = false) {
    std::vector<std::string> host = words, mem = words;
    host.push_back(dir.file("a.tar"));
    mem.push_back("mem:a");
    const outcome h = run_words(in_out_dirs ? dir.file("host-out") : dir.file(""), host, dir);
    const outcome m = run_words(in_out_dirs ? dir.file("mem-out") : dir.file(""), mem, dir);
    EXPECT_EQ(h.status, m.status);
    EXPECT_EQ(h.out, m.out);
    EXPECT_EQ(h.err, m.err);
    EXPECT_TRUE(read_file(dir.file("a.tar")) == volume_bytes("mem:a")) << "archive bytes";
    return h;
  }

  TempDir dir;
};

TEST_F(Drivers, EveryCommandComesOutAsOnAHostFileOneCallPerBlock) {
  for (const int factor : {20, 7}) {
    SCOPED_TRACE(factor);
    const std::string b = std::to_string(factor);
    const std::int64_t block = factor * 512;
    use_memory_volumes();
    std::filesystem::remove(dir.file("a.tar"));
    make_tree(dir.file("src"));

    outcome r = run_both({"-c", "-v", "-b", b, "src", "-f"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::int64_t size = static_cast<std::int64_t>(volume_bytes("mem:a").size());
    ASSERT_GT(size, 0);
    calls c = take_calls(block);
    EXPECT_EQ(c.writes, size / block);
    EXPECT_EQ(c.reads, 0);

    r = run_both({"-t", "-v", "-b", b, "-f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("src/large"), std::string::npos);
    c = take_calls(block);
    EXPECT_GE(c.reads, 2);
    EXPECT_LE(c.reads, size / block + 1);

    r = run_both({"-x", "-v", "-b", b, "-f"}, true);
    EXPECT_EQ(r.status, 0) << r.err;
    take_calls(block);
    for (const char* name : {"src/large", "src/more", "src/empty"})
      EXPECT_TRUE(read_file(dir.file("host-out/") + name) == read_file(dir.file("mem-out/") + name))
          << name;
    EXPECT_TRUE(read_file(dir.file("mem-out/src/large")) == read_file(dir.file("src/large")));

    r = run_both({"-d", "-v", "-b", b, "-f"});
    EXPECT_EQ(r.status, 0) << r.err;
    take_calls(block);

    // A compare that finds a difference counts it the same way.
    write_file(dir.file("src/more"), std::string(30001, '?'));
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, dir.file("src/more").c_str(), times, 0);
    r = run_both({"-d", "-b", b, "-f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("src/more: data differs"), std::string::npos);
    take_calls(block);

    r = run_both({"-r", "-v", "-b", b, "extra", "-f"});
    EXPECT_EQ(r.status, 0) << r.err;
    c = take_calls(block);
    EXPECT_GE(c.writes, 1);

    r = run_both({"--delete", "-v", "-b", b, "src/record", "src/large", "-f"});
    EXPECT_EQ(r.status, 0) << r.err;
    take_calls(block);

    r = run_both({"-t", "-b", b, "-f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("src/large"), std::string::npos);
    EXPECT_NE(r.out.find("extra"), std::string::npos);
    take_calls(block);
  }
}

// A second volume is opened by its own name through the same driver.
TEST_F(Drivers, VolumesAreOpenedByName) {
  outcome r = run_words(dir.file(""), {"-c", "-f", "mem:vol1", "extra"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_words(dir.file(""), {"-c", "-f", "mem:vol2", "src/one"}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_words(dir.file(""), {"-t", "-f", "mem:vol2"}, dir);
  EXPECT_EQ(r.out, "src/one\n");
  r = run_words(dir.file(""), {"-t", "-f", "mem:vol1"}, dir);
  EXPECT_EQ(r.out, "extra\n");
  r = run_words(dir.file(""), {"-t", "-f", "mem:none"}, dir);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "kipo: can't open mem:none : No such file or directory\n");
}

}  // namespace
