// Secrets in memory: the wipe that the optimiser keeps, the hash that wipes
// its state, and the guard that turns core dumps off while a secret is held.
#include <bootloader/core/SecureWipe.h>
#include <bootloader/core/Sha256.h>
#include <bootloader/interface/CoreDumpGuard.h>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <new>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kSecret = "Tq7Vn2Lp9Xc4Rb8Hs1Md6Wk3Jf5Zg0YaE";

bool Holds(const unsigned char* p, std::size_t nBytes, std::string_view sz) {
  const std::string_view held(reinterpret_cast<const char*>(p), nBytes);
  return held.find(sz.substr(0, 8)) != std::string_view::npos;
}

TEST(SecureWipe, ATextIsZeroedOverItsWholeBuffer) {
  // A longer text first: its tail stays in the buffer past the shorter one.
  std::string sz(std::string(kSecret) + std::string(kSecret));
  sz.assign(kSecret);
  const auto* pBuffer = reinterpret_cast<const unsigned char*>(sz.data());
  const std::size_t nCapacity = sz.capacity();
  ASSERT_GE(nCapacity, 2 * kSecret.size());
  Bootloader::Core::SecureWipe(sz);
  EXPECT_TRUE(sz.empty());
  EXPECT_EQ(sz.capacity(), nCapacity);
  EXPECT_TRUE(std::all_of(pBuffer, pBuffer + nCapacity, [](unsigned char c) { return c == 0; }));
}

TEST(SecureWipe, TheHashLeavesNoCopyOfItsInputBehind) {
  // Shorter than a block: the input waits in the hash's own buffer.
  alignas(Bootloader::Core::Sha256) unsigned char storage[sizeof(Bootloader::Core::Sha256)];
  auto* pHash = new (storage) Bootloader::Core::Sha256;
  pHash->Update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kSecret.data()),
                                              kSecret.size()));
  ASSERT_TRUE(Holds(storage, sizeof storage, kSecret));
  pHash->~Sha256();
  EXPECT_FALSE(Holds(storage, sizeof storage, kSecret));
}

#ifndef _WIN32
rlimit CoreLimit() {
  rlimit limit{};
  EXPECT_EQ(::getrlimit(RLIMIT_CORE, &limit), 0);
  return limit;
}

TEST(CoreDumpGuard, NoCoreDumpWhileItLivesAndTheSettingsBackAfter) {
  rlimit before = CoreLimit();
  // A soft limit that allows dumps, as a shell's "ulimit -c unlimited" gives.
  before.rlim_cur = before.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &before), 0);
  {
    const Bootloader::CoreDumpGuard guard;
    EXPECT_TRUE(guard.Active());
    EXPECT_EQ(CoreLimit().rlim_cur, 0U);
    EXPECT_EQ(CoreLimit().rlim_max, before.rlim_max);
#ifdef __linux__
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    {
      // A guard within a guard puts back what it found: still none.
      const Bootloader::CoreDumpGuard inner;
      EXPECT_TRUE(inner.Active());
    }
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    EXPECT_EQ(CoreLimit().rlim_cur, 0U);
#endif
  }
  EXPECT_EQ(CoreLimit().rlim_cur, before.rlim_cur);
#ifdef __linux__
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
#endif
}
#else
TEST(CoreDumpGuard, ChangesNothingOnWindows) {
  const Bootloader::CoreDumpGuard guard;
  EXPECT_FALSE(guard.Active());
}
#endif

}  // namespace
