/*
 * Gives mesh tests a scratch store directory that lives as long as one object, fixed key
 * constants, and small helpers that read a file, write one with a chosen permission mode, and stat
 * a path. TempDir makes a unique directory under the system temp path when built and removes it
 * and everything inside when destroyed, so each test starts from a fresh, empty store.
 */
#pragma once
// A temporary store directory for mesh tests, and the RFC 8032 test keys.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qv::mesh::testing {

// RFC 8032 test 1 and test 2.
inline constexpr const char* kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr const char* kPublic1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr const char* kFingerprint1 =
    "4ebbe859de728e527bf2c053d3d7dabc7745b6c0c95cdf9dd7952317c3000b1f";
inline constexpr const char* kSeed2 = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
inline constexpr const char* kPublic2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern has to be a writable buffer,
    // which std::string::data() gives.
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-mesh-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_all(const std::filesystem::path& p, const std::string& text, mode_t mode = 0600) {
  // Parent directories are created first, so tests can write nested store paths into an empty
  // TempDir.
  std::filesystem::create_directories(p.parent_path());
  {
    // The stream lives in its own block so the file is flushed and closed before chmod sets its
    // mode; trunc drops any earlier content.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(p.c_str(), mode);
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  // A missing path reads as mode 0; the mask keeps the permission, setuid, setgid and sticky bits
  // and drops the file-type bits.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline struct timespec mtime_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

}  // namespace qv::mesh::testing
