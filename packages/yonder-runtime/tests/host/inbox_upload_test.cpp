// Uploads land under free numbered names and never replace a file.
#include "vorn/yonder_runtime/host/inbox_upload.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "../state/state_fixture.hpp"

namespace vorn::yonder_runtime {
namespace {

using testing::read_file;
using testing::TestDir;
using testing::write_file;

// With report.pdf and report-2.pdf taken, the upload gets report-3.pdf. Existing files keep their
// content and no .vorn-part file is left behind.
TEST(InboxUpload, NumbersNamesBesideExistingFiles) {
  TestDir dir;
  const std::string inbox = dir / "deep/inbox";
  std::filesystem::create_directories(inbox);
  write_file(inbox + "/report.pdf", "old");
  write_file(inbox + "/report-2.pdf", "old2");
  auto saved = save_upload(inbox, "report.pdf", "new");
  ASSERT_TRUE(saved.ok()) << saved.error_text();
  EXPECT_EQ(*saved, inbox + "/report-3.pdf");
  EXPECT_EQ(read_file(inbox + "/report-3.pdf"), "new");
  EXPECT_EQ(read_file(inbox + "/report.pdf"), "old");
  EXPECT_FALSE(std::filesystem::exists(inbox + "/report-3.vorn-part"));
}

// Missing directories are created. An empty name and ".." both fall back to "file", the number
// goes before the last extension (a.tar-2.gz), and directory parts are dropped, so nothing is
// written outside the inbox.
TEST(InboxUpload, CreatesTheDirectoryAndNamesTable) {
  TestDir dir;
  const std::string inbox = dir / "a/b/inbox";
  struct Case {
    std::string name, expect;
  } cases[] = {
      {"", "file"},
      {"", "file-2"},
      {"notes", "notes"},
      {"notes", "notes-2"},
      {"a.tar.gz", "a.tar.gz"},
      {"a.tar.gz", "a.tar-2.gz"},
      {"../../etc/passwd", "passwd"},
      {"..", "file-3"},
  };
  for (const auto& c : cases) {
    auto saved = save_upload(inbox, c.name, "x");
    ASSERT_TRUE(saved.ok()) << c.name << ": " << saved.error_text();
    EXPECT_EQ(*saved, inbox + "/" + c.expect) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "a/b/etc"));
}

// With x and x-2 through x-99 all taken, saving fails with "no free name" and x is unchanged.
TEST(InboxUpload, AllNamesTakenIsAnErrorAndNothingIsReplaced) {
  TestDir dir;
  const std::string inbox = dir.path();
  write_file(inbox + "/x", "0");
  for (int n = 2; n <= 99; ++n) write_file(inbox + "/x-" + std::to_string(n), "0");
  auto saved = save_upload(inbox, "x", "new");
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error_text().find("no free name"), std::string::npos);
  EXPECT_EQ(read_file(inbox + "/x"), "0");
}

// When the inbox path is an ordinary file, the error text mentions the inbox.
TEST(InboxUpload, AnInboxThatIsAFileFails) {
  TestDir dir;
  write_file(dir / "inbox", "not a directory");
  auto saved = save_upload(dir / "inbox", "a.txt", "x");
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error_text().find("inbox"), std::string::npos);
}

}  // namespace
}  // namespace vorn::yonder_runtime
