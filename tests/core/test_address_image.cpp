/*
 * Checks an image that collects byte runs by address: puts are merged into ascending, disjoint
 * runs, later bytes replace earlier ones, and each collision is reported with a tag given by the
 * caller. The merge table drives Put step by step and compares the resulting runs and overlaps.
 * The other cases cover the derived figures, refusal at the top of the address space, copying into
 * a flat buffer and equality.
 */
#include "core/AddressImage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace Bootloader::Core;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct PutStep {
  std::uint64_t nAddress;
  Bytes bytes;
};

struct MergeCase {
  const char* szName;
  std::vector<PutStep> steps;
  std::vector<AddressRun> runs;
  std::vector<AddressOverlap> overlaps;  // nWhere is the step's index
};

class AddressImageMerge : public testing::TestWithParam<MergeCase> {};

TEST_P(AddressImageMerge, RunsStayAscendingDisjointAndLaterBytesWin) {
  const MergeCase& c = GetParam();
  AddressImage image;
  // The step index goes in as the tag of each put, so an expected overlap names the step that did
  // the overwriting.
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    ASSERT_TRUE(image.Put(c.steps[i].nAddress, c.steps[i].bytes, i));
  }
  EXPECT_EQ(image.Runs(), c.runs);
  EXPECT_EQ(image.Overlaps(), c.overlaps);
}

// In SpansTwoRuns the third put covers 0x11 to 0x14 and hits one byte of each earlier run, which
// gives a single overlap of 2 bytes starting at 0x11, and all six bytes become one run. Runs that
// merely touch are joined without an overlap.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddressImageMerge,
    testing::Values(
        MergeCase{"Adjacent", {{0x10, {1, 2}}, {0x12, {3}}}, {{0x10, {1, 2, 3}}}, {}},
        MergeCase{"Gap", {{0x10, {1}}, {0x20, {2}}}, {{0x10, {1}}, {0x20, {2}}}, {}},
        MergeCase{"BeforeAll", {{0x20, {2}}, {0x10, {1}}}, {{0x10, {1}}, {0x20, {2}}}, {}},
        MergeCase{"TouchesFromBelow", {{0x20, {2}}, {0x1F, {1}}}, {{0x1F, {1, 2}}}, {}},
        MergeCase{"FillsGap", {{0x10, {1}}, {0x12, {3}}, {0x11, {2}}}, {{0x10, {1, 2, 3}}}, {}},
        MergeCase{"OverwritesInside",
                  {{0x10, {1, 2, 3, 4}}, {0x11, {9, 9}}},
                  {{0x10, {1, 9, 9, 4}}},
                  {{0x11, 2, 1}}},
        MergeCase{"SpansTwoRuns",
                  {{0x10, {1, 2}}, {0x14, {5, 6}}, {0x11, {7, 7, 7, 7}}},
                  {{0x10, {1, 7, 7, 7, 7, 6}}},
                  {{0x11, 2, 2}}},
        MergeCase{"CoversAll",
                  {{0x11, {1}}, {0x13, {2}}, {0x10, {8, 8, 8, 8, 8}}},
                  {{0x10, {8, 8, 8, 8, 8}}},
                  {{0x11, 2, 2}}},
        MergeCase{"SameAgain", {{0, {1, 2}}, {0, {3, 4}}}, {{0, {3, 4}}}, {{0, 2, 1}}},
        MergeCase{"EmptyPut", {{0x10, {1}}, {0x40, {}}}, {{0x10, {1}}}, {}}),
    [](const testing::TestParamInfo<MergeCase>& info) { return info.param.szName; });

TEST(AddressImage, RangesExtentAndDataBytes) {
  AddressImage image;
  EXPECT_TRUE(image.Empty());
  EXPECT_EQ(image.Extent(), 0U);
  ASSERT_TRUE(image.Put(0x1000, Bytes{1, 2, 3}));
  ASSERT_TRUE(image.Put(0x1010, Bytes{4}));
  // Range ends are exclusive: three bytes at 0x1000 end at 0x1003. The extent therefore counts the
  // gap, 0x1011 - 0x1000 = 0x11, while the data bytes are 3 + 1 = 4.
  EXPECT_EQ(image.Ranges(), (std::vector<AddressRange>{{0x1000, 0x1003}, {0x1010, 0x1011}}));
  EXPECT_EQ(image.Lowest(), 0x1000U);
  EXPECT_EQ(image.Extent(), 0x11U);
  EXPECT_EQ(image.DataBytes(), 4U);
}

TEST(AddressImage, RefusesARunPastTheAddressSpace) {
  AddressImage image;
  // One byte here ends at UINT64_MAX, which still fits. Two bytes would end at 2^64, which wraps
  // to 0, so that put is refused and must leave the stored run as it was.
  EXPECT_TRUE(image.Put(UINT64_MAX - 1, Bytes{1}));
  EXPECT_FALSE(image.Put(UINT64_MAX - 1, Bytes{1, 2}));
  EXPECT_EQ(image.Runs(), (std::vector<AddressRun>{{UINT64_MAX - 1, {1}}}));
}

struct RenderCase {
  std::uint64_t nOrigin;
  std::size_t nBuffer;
  bool bOk;
  Bytes expected;  // the buffer afterwards
};

TEST(AddressImage, RenderFillsGapsAndRefusesWithoutWriting) {
  AddressImage image;
  ASSERT_TRUE(image.Put(0x102, Bytes{1, 2}));
  ASSERT_TRUE(image.Put(0x105, Bytes{3}));
  const std::vector<RenderCase> cases = {
      {0x102, 4, true, {1, 2, 0xFF, 3}},
      {0x100, 7, true, {0xFF, 0xFF, 1, 2, 0xFF, 3, 0xFF}},
      {0x102, 3, false, {0xA5, 0xA5, 0xA5}},  // last byte past the end
      {0x103, 8, false, Bytes(8, 0xA5)},      // first byte below the origin
      {0x102, 0, false, {}},
  };
  for (const RenderCase& c : cases) {
    // Filling with 0xA5 tells untouched bytes from the 0xFF that Render puts in gaps, so a refusal
    // after a partial write would be noticed.
    Bytes buffer(c.nBuffer, 0xA5);
    EXPECT_EQ(image.Render(c.nOrigin, buffer), c.bOk) << c.nOrigin << " " << c.nBuffer;
    EXPECT_EQ(buffer, c.expected) << c.nOrigin << " " << c.nBuffer;
  }
}

TEST(AddressImage, EqualWhateverTheRecordCuts) {
  AddressImage a;
  AddressImage b;
  ASSERT_TRUE(a.Put(0, Bytes{1, 2, 3, 4}));
  // The upper half goes in first, so equality must depend on the merged content and not on the
  // number or order of the puts.
  ASSERT_TRUE(b.Put(2, Bytes{3, 4}));
  ASSERT_TRUE(b.Put(0, Bytes{1, 2}));
  EXPECT_EQ(a, b);
  ASSERT_TRUE(b.Put(3, Bytes{5}));
  EXPECT_NE(a, b);
}

}  // namespace
