// A small tmpfs mounted for a test's life: a drive that can be plugged in
// and pulled out. Mounting needs root; where it is refused, `why` says so.
#pragma once

#include <filesystem>
#include <string>

namespace tallowmere::testutil {

class TmpfsMount {
 public:
  // Makes `at` when missing and mounts a tmpfs of `size` ("1m") on it.
  TmpfsMount(std::filesystem::path at, std::string size = "4m");
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // Pulls the drive out, leaving its empty mount point.
  void Unmount();

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace tallowmere::testutil
