/*
 * Makes a uniquely named directory with mkdtemp and deletes the whole tree on destruction,
 * dropping any error because a destructor must not throw.
 */
#include "support/temp_dir.hpp"

#include <errno.h>
#include <stdlib.h>

#include <system_error>

namespace support {

TempDir::TempDir() {
  std::string name =
      (std::filesystem::temp_directory_path() / program_invocation_short_name).string();
  name += ".XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
  }
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace support
