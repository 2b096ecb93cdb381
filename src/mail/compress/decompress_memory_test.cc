// How much memory unpacking a bomb takes. The mail test binary counts the bytes that operator new
// hands out on a thread while that thread asks it to: the growing document buffers are the only
// allocations whose size the input decides (zlib's and libzip's own buffers are fixed).

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "mail/compress/decompress.h"
#include "mail/testing/archives.h"

namespace {
thread_local bool brinmor_mail_counting = false;
thread_local int64_t brinmor_mail_live = 0;
thread_local int64_t brinmor_mail_peak = 0;
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (brinmor_mail_counting) {
    brinmor_mail_live += static_cast<int64_t>(malloc_usable_size(p));
    brinmor_mail_peak = std::max(brinmor_mail_peak, brinmor_mail_live);
  }
  return p;
}

void operator delete(void* p) noexcept {
  if (p != nullptr && brinmor_mail_counting) brinmor_mail_live -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace brinmor::mail::compress {
namespace BRINMOR_UNITY_ID {

// The most bytes held at once by what operator new gave out during fn, on this thread.
template <class F>
int64_t PeakDuring(F fn) {
  brinmor_mail_live = 0;
  brinmor_mail_peak = 0;
  brinmor_mail_counting = true;
  fn();
  brinmor_mail_counting = false;
  return brinmor_mail_peak;
}

TEST(DecompressMemoryTest, BombsAreRefusedWithinTheLimit) {
  constexpr int64_t kLimit = 4 << 20;
  constexpr uint64_t kUnpacked = 64u << 20;
  struct Case {
    const char* Name;
    std::string ContentType;
    std::string Data;
  };
  const Case cases[] = {
      {"gzip", "application/gzip", mail::testing::GzipZeros(kUnpacked)},
      {"zip", "application/zip", mail::testing::Zip({{.Name = "r.xml", .Zeros = kUnpacked}})},
      {"zip that claims a small size", "application/zip",
       mail::testing::Zip({{.Name = "r.xml", .Zeros = kUnpacked, .DeclaredSize = 10}})},
      {"zip that claims 4 GiB", "application/zip",
       mail::testing::Zip({{.Name = "r.xml", .Zeros = kUnpacked, .DeclaredSize = 0xffffffffu}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_LT(c.Data.size(), 1u << 20) << "the bomb should be small";
    std::string data = c.Data;
    bool refused = false;
    const int64_t peak = PeakDuring([&] {
      auto got = Decompress(c.ContentType, "", std::move(data), kLimit, ".xml");
      refused = !got.has_value();
    });
    EXPECT_TRUE(refused);
    // The part itself was moved in; beyond it, a first chunk, one buffer of limit + 1 and small
    // change.
    EXPECT_LE(peak, kLimit + 1 + (128 << 10)) << "held " << peak << " bytes";
  }
}

}  // namespace
}  // namespace brinmor::mail::compress
