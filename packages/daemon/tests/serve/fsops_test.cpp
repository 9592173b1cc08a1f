/*
 * Tests the file-system request handlers fs_list, fs_stat and fs_read. Each takes a JSON params
 * object and returns either a JSON result or an error with a code, a message and optional data
 * carrying op, path and errno. Parameters are checked in a fixed order before the file is touched.
 * Paths must be absolute or start with ~/. Special files such as FIFOs and devices are refused
 * without blocking. fs_read_slice and fs_stat_path are also called directly to test the slice
 * bounds and NUL handling without JSON.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../sys/test_dir.hpp"
#include "vorn/daemon/serve/fsops.hpp"

namespace vorn::daemon {
namespace {

using testing::TestDir;

// Builds a params object from key/value pairs; a later duplicate key overwrites an earlier one.
JsonValue params(std::initializer_list<std::pair<const char*, JsonValue>> members) {
  JsonValue p = JsonValue::object();
  for (auto& [k, v] : members) p[k] = v;
  return p;
}

// Returns the entry names of a listing in the order the handler gave them.
std::vector<std::string> names(const JsonValue& result) {
  std::vector<std::string> out;
  for (const JsonValue& e : *result.get("entries")->as_array()) out.push_back(*e.get("name")->as_string());
  return out;
}

// Names sort by raw bytes, so "A" (0x41) comes before "b" (0x62), and ".git" (0x2E) comes first
// once hidden entries are shown.
TEST(FsList, SortsByBytesAndHidesDotFilesUnlessAsked) {
  TestDir d;
  d.write("b", "bb");
  d.write("A", "");
  d.write(".git/config", "");
  auto shown = fs_list(params({{"path", d.path()}}));
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(names(*shown), (std::vector<std::string>{"A", "b"}));
  auto all = fs_list(params({{"path", d.path()}, {"hidden", true}}));
  ASSERT_TRUE(all);
  EXPECT_EQ(names(*all), (std::vector<std::string>{".git", "A", "b"}));

  // Every entry carries all six members; target is null for non-links.
  const JsonValue& b = all->get("entries")->as_array()->at(2);
  // The dump starts with kind and then mode, so members are written in a fixed order.
  EXPECT_EQ(b.dump().substr(0, 22), "{\"kind\":\"file\",\"mode\":");
  EXPECT_EQ(*b.get("size")->as_u64(), 2u);
  EXPECT_TRUE(b.get("target")->is_null());
  EXPECT_EQ(*all->get("entries")->as_array()->at(0).get("kind")->as_string(), "dir");
}

TEST(FsList, ParameterErrorsInOrder) {
  struct Case {
    JsonValue params;
    const char* message;
  } cases[] = {
      {JsonValue(nullptr), "missing required param: path"},
      {params({{"hidden", true}}), "missing required param: path"},
      {params({{"path", nullptr}}), "path must be a string"},
      {params({{"path", 5}, {"hidden", "yes"}}), "path must be a string"},
      {params({{"path", "rel"}, {"hidden", "yes"}}), "hidden must be a boolean"},
      {params({{"path", "rel"}}), "path \"rel\" must be absolute or start with ~/"},
      {params({{"path", "~bob/x"}}), "path \"~bob/x\": ~user expansion is not supported; send an absolute path"},
      {params({{"path", ""}}), "path must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = fs_list(c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(FsList, MissingDirectoryAndFifoFailWithListOp) {
  TestDir d;
  auto missing = fs_list(params({{"path", d / "nope"}}));
  ASSERT_FALSE(missing);
  // The message carries strerror text with the errno in parentheses, and the data names the op
  // "list".
  EXPECT_EQ(missing.error().message, "list " + (d / "nope") + ": No such file or directory (os error 2)");
  ASSERT_TRUE(missing.error().data);
  EXPECT_EQ(missing.error().data->op, "list");

  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  // A plain read-only open of a FIFO blocks until a writer appears. ENOTDIR shows the FIFO is
  // rejected as a non-directory without waiting.
  auto fifo = fs_list(params({{"path", d / "fifo"}}));  // must not wait for a writer
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().data->os_errno, ENOTDIR);
}

// Links are reported themselves and not followed: the size is the length of the target text, 4 for
// both "file" and "gone". A stat result has no name member.
TEST(FsStat, ReportsLinksWithoutFollowingThem) {
  TestDir d;
  d.write("file", "12345");
  ASSERT_EQ(::symlink("file", (d / "link").c_str()), 0);
  ASSERT_EQ(::symlink("gone", (d / "dangling").c_str()), 0);
  for (const char* name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    auto r = fs_stat(params({{"path", d / name}}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r->get("kind")->as_string(), "symlink");
    std::string target = name == std::string("link") ? "file" : "gone";
    EXPECT_EQ(*r->get("target")->as_string(), target);
    EXPECT_EQ(*r->get("size")->as_u64(), target.size());
    EXPECT_FALSE(r->get("name"));
  }
  auto file = fs_stat(params({{"path", d / "file"}}));
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->get("target"));  // only links carry one
  EXPECT_EQ(*file->get("size")->as_u64(), 5u);

  auto root = fs_stat(params({{"path", "/"}}));
  ASSERT_TRUE(root);
  EXPECT_EQ(*root->get("kind")->as_string(), "dir");
}

TEST(FsStat, ModeMtimeAndMissingFile) {
  TestDir d;
  std::string f = d.write("f", "x");
  ASSERT_EQ(::chmod(f.c_str(), 04751), 0);
  // UTIME_OMIT leaves the access time alone; the modification time becomes -3 s + 0.5 s = -2.5 s.
  struct timespec times[2] = {{0, UTIME_OMIT}, {-3, 500000000}};  // 1.5 s before 1970
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  auto r = fs_stat(params({{"path", f}}));
  ASSERT_TRUE(r);
  // The mode includes the setuid bit 04000, not only the permission bits.
  EXPECT_EQ(*r->get("mode")->as_u64(), 04751u);
  EXPECT_EQ(*r->get("mtime")->as_i64(), -2);  // -2.5 s truncated toward zero

  auto missing = fs_stat(params({{"path", d / "none"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, -32000);
  ASSERT_TRUE(missing.error().data);
  EXPECT_EQ(missing.error().data->op, "stat");
  EXPECT_EQ(missing.error().data->path, d / "none");
  EXPECT_EQ(missing.error().data->os_errno, 2);

  // An embedded NUL is refused with no errno, keeping the full path, NUL included, in the message.
  auto nul = fs_stat_path(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, std::string("stat /tmp/a\0b", 13) + ": file name contained an unexpected NUL byte");
  EXPECT_FALSE(nul.error().data->os_errno);
}

// Slices are capped at 1 MiB whatever len asks for, and eof is offset + bytes ≥ size. For example,
// big at 2 MiB returns 1 MiB and reaches 3 MiB, so eof is true; a zero-length read at 0 is not
// eof; small at 1 + 3 stops at 4 < 5, so eof is false.
TEST(FsRead, SlicesAreBoundedAndEofFollowsTheRule) {
  TestDir d;
  std::string big(3 * 1048576, 'z');
  std::string path = d.write("big", big);
  d.write("small", "hello");
  struct Case {
    std::string file;
    uint64_t offset;
    uint64_t len;
    size_t bytes;
    bool eof;
  } cases[] = {
      {"big", 0, 5000000, 1048576, false},
      {"big", 2097152, 5000000, 1048576, true},
      {"big", 0, 0, 0, false},
      {"big", 3145728, 0, 0, true},
      {"small", 0, 1048576, 5, true},
      {"small", 1, 3, 3, false},
      {"small", 2, 3, 3, true},   // reaches the size exactly
      {"small", 99, 10, 0, true}, // beyond the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.offset) + "+" + std::to_string(c.len));
    auto s = fs_read_slice(d / c.file, c.offset, c.len);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->bytes.size(), c.bytes);
    EXPECT_EQ(s->eof, c.eof);
  }
  auto r = fs_read(params({{"path", d / "small"}, {"offset", 1}, {"len", 3}}));
  ASSERT_TRUE(r);
  // Bytes 1 to 3 of "hello" are "ell", which is ZWxs in base64.
  EXPECT_EQ(r->dump(), "{\"data\":\"ZWxs\",\"eof\":false}");
  // A null offset counts as absent, and the defaults read the whole small file from the start.
  auto dflt = fs_read(params({{"path", d / "small"}, {"offset", nullptr}}));
  ASSERT_TRUE(dflt);
  EXPECT_EQ(dflt->dump(), "{\"data\":\"aGVsbG8=\",\"eof\":true}");
}

TEST(FsRead, ParameterAndFileErrors) {
  TestDir d;
  d.write("f", "x");
  struct Case {
    JsonValue params;
    const char* message;
  } cases[] = {
      {params({{"path", d / "f"}, {"offset", -1}}), "offset must be a non-negative integer"},
      {params({{"path", d / "f"}, {"offset", 1.5}}), "offset must be a non-negative integer"},
      {params({{"path", d / "f"}, {"offset", "10"}}), "offset must be a number"},
      {params({{"path", d / "f"}, {"len", true}}), "len must be a number"},
      {params({{"path", d / "f"}, {"len", 2.0}}), "len must be a non-negative integer"},
      {params({{"path", "x"}, {"len", -2}}), "len must be a non-negative integer"},  // params before the path's form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = fs_read(c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().message, c.message);
  }

  // A directory fails with no error data, unlike the errno-backed failures.
  auto dir = fs_read(params({{"path", d.path()}}));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code, -32000);
  EXPECT_EQ(dir.error().message, "read " + d.path() + ": Is a directory");
  EXPECT_FALSE(dir.error().data);

  // An offset of 2^63 passes parameter checking and fails only in the read itself, reported with
  // op "read".
  auto huge = fs_read(params({{"path", d / "f"}, {"offset", JsonValue(uint64_t{1} << 63)}}));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().data->op, "read");

  auto missing = fs_read(params({{"path", d / "none"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().data->os_errno, 2);
}

TEST(FsRead, FifoIsRefusedWithoutWaitingForAWriter) {
  TestDir d;
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  // The 10 s bound turns a blocking open into a test failure; checking the file type first keeps
  // the call far below it.
  auto start = std::chrono::steady_clock::now();
  auto r = fs_read(params({{"path", d / "fifo"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, -32000);
  EXPECT_EQ(r.error().message, "read " + (d / "fifo") + ": Not a regular file");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // /dev/zero is a character device that never reaches end of file, so it too must be refused as
  // not a regular file.
  auto dev = fs_read(params({{"path", "/dev/zero"}}));  // endless without the check
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().message, "read /dev/zero: Not a regular file");
}

}  // namespace
}  // namespace vorn::daemon
