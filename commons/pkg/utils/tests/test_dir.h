// A fresh temporary directory per test, removed with everything in it afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ov::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the trailing six X characters in place, so the template must be a writable
    // buffer; data() of a non-const string gives one.
    std::string tmpl = (std::filesystem::temp_directory_path() / "ov-test-XXXXXX").string();
    // On success the returned pointer is the template buffer itself, now holding the created
    // directory's name.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins with a plain slash without normalizing: dir / "file" gives "<path>/file".
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  // The temporary stream is flushed and closed at the end of this full expression.
  std::ofstream(path, std::ios::binary) << data;
}

}  // namespace ov::testing
