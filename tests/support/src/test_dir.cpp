// TestDir: mkdtemp under the temporary directory, and a removal that first
// gives back the permissions tests took away.
#include "vorn/test_support/test_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vorn::test_support {
namespace {

namespace fs = std::filesystem;

// Adds owner read, write and search to each directory before listing it, so that read-only or
// unlistable ones can be emptied; symlinked directories are not followed, so their targets keep
// their permissions.
void make_removable(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) make_removable(it->path());
}

}  // namespace

TestDir::TestDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer
  // ending in them.
  std::string tmpl = (fs::temp_directory_path() / "vornd-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  path_ = tmpl;
}

TestDir::~TestDir() {
  // Without restored permissions, remove_all would fail on directories that lack write or search.
  make_removable(path_);
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(path_, ec);
}

std::string TestDir::write(const std::string& rel, const std::string& text) const {
  std::string full = *this / rel;
  fs::create_directories(fs::path(full).parent_path());
  std::ofstream(full, std::ios::binary) << text;
  return full;
}

}  // namespace vorn::test_support
