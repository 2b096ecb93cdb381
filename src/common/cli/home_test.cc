// Every test of this binary runs with HOME set to a fresh temporary folder, so that nothing reads
// or writes the real home folder. It is set before main, ahead of any lookup of the home folder
// (which is made once per process).

#include <stdlib.h>

#include "platform/base/testing/temp_dir.h"

namespace BRINMOR_UNITY_ID {

class TemporaryHome {
 public:
  TemporaryHome() {
    if (!dir_.Path().empty()) ::setenv("HOME", dir_.Path().c_str(), 1);
  }

 private:
  brinmor::testing::TempDir dir_{"cli-test-home"};
};

const TemporaryHome temporary_home;

}  // namespace
