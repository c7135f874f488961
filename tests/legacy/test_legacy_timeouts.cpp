// The text variant's time-outs and unit pauses as the host sets them, in
// virtual time against a scripted unit.
#include "LegacyFixture.h"

#include <gtest/gtest.h>

#include <limits>

using namespace BootloaderTest;
using Bootloader::Outcome;
using Bootloader::TimeOutClass;

namespace {

class LegacyTimeOuts : public LegacyTest {
 protected:
  std::int64_t ElapsedOf(const std::function<void()>& step) {
    const std::int64_t nStart = m_clock.NowMS();
    step();
    return m_clock.NowMS() - nStart;
  }
  std::int64_t Version() {
    return ElapsedOf([this] { m_lb.GetBootLoaderVersion(&m_device); });
  }
  std::int64_t Erase() {
    return ElapsedOf([this] { m_lb.EraseApplication(1, &m_device); });
  }
};

TEST_F(LegacyTimeOuts, ProtocolValuesByDefault) {
  // Probe answered after 5 ms and its quiet gap of 250 ms, the version answer never: 2000 ms.
  EXPECT_EQ(Version(), (5 + 250) + 2000);
  // Probe, challenge after 10 ms and its quiet gap of 250 ms, then the 5000 ms erase pause.
  EXPECT_EQ(Erase(), (5 + 250) + (10 + 250) + 5000);
}

TEST_F(LegacyTimeOuts, EachClassOnItsOwn) {
  ASSERT_TRUE(m_lb.SetTimeOut(TimeOutClass::VersionQuery, 700));
  ASSERT_TRUE(m_lb.SetTimeOut(TimeOutClass::Erase, 12000));
  EXPECT_EQ(Version(), (5 + 250) + 700);
  EXPECT_EQ(Erase(), (5 + 250) + (10 + 250) + 12000);
  // The challenge goes unanswered: the query time-out.
  m_unit.challenge.reset();
  ASSERT_TRUE(m_lb.SetTimeOut(TimeOutClass::Answer, 3000));
  EXPECT_EQ(Erase(), (5 + 250) + 3000);
}

TEST_F(LegacyTimeOuts, TheScaleStretchesAnswerWaitsButNotWhatIsSet) {
  ASSERT_TRUE(m_lb.SetTimeOutScale(2));
  ASSERT_TRUE(m_lb.SetTimeOut(TimeOutClass::Erase, 5000));
  EXPECT_EQ(Version(), (5 + 500) + 4000);
  EXPECT_EQ(Erase(), (5 + 500) + (10 + 500) + 5000);
}

TEST_F(LegacyTimeOuts, OutOfRangeIsRefused) {
  EXPECT_FALSE(m_lb.SetTimeOut(TimeOutClass::Erase, 0));
  EXPECT_EQ(m_lb.LastOutcome(), Outcome::NotOffered);
  EXPECT_FALSE(m_lb.SetTimeOutScale(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(m_lb.LastOutcome(), Outcome::NotOffered);
  EXPECT_EQ(Erase(), (5 + 250) + (10 + 250) + 5000);
}

}  // namespace
