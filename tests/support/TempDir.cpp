/*
 * Makes a uniquely named directory on construction and removes the whole tree on destruction.
 */
#include "TempDir.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace VexaTest {

TempDir::TempDir() {
  std::string templ = std::filesystem::temp_directory_path().string() + "/vexa_test.XXXXXX";
  if (mkdtemp(&templ[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  mPath = templ;
}

TempDir::~TempDir() {
  // A removal error lands in ec instead of being thrown out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(mPath, ec);
}

}  // namespace VexaTest
