// Every test of this binary runs with HOME set to a fresh temporary folder, so that nothing reads
// or writes the real home folder. It is set before main, ahead of any lookup of the home folder
// (which is made once per process).

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace BRINMOR_UNITY_ID {

class TemporaryHome {
 public:
  TemporaryHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cli-test-home-XXXXXX").string();
    if (char* dir = ::mkdtemp(pattern.data())) {
      dir_ = dir;
      ::setenv("HOME", dir_.c_str(), 1);
    }
  }
  ~TemporaryHome() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

const TemporaryHome temporary_home;

}  // namespace
