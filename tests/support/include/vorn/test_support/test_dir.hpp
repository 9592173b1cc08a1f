// The temporary directory of the unit tests: made fresh for one test and
// removed with everything in it, read-only subdirectories included.
#pragma once

#include <string>

namespace vorn::test_support {

class TestDir {
 public:
  // Throws when the directory cannot be made, so that no test ever works on
  // paths under "/".
  TestDir();
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  std::string sub(const std::string& rel) const { return *this / rel; }

  // Writes `text` to path()/rel, creating parent directories.
  std::string write(const std::string& rel, const std::string& text) const;

 private:
  std::string path_;
};

}  // namespace vorn::test_support
