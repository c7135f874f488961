/*
 * Runs FillText over a table of formats, values and expected texts, with places that repeat, come
 * out of order, lack a value or are not places at all.
 */
#include "core/StatusText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

using Bootloader::Core::FillText;

TEST(FillText, PlacesTakeTheirValuesInDecimal) {
  struct Case {
    const char* szFormat;
    // 4000000000 does not fit a signed 32-bit value. The lists' backing arrays live as long as
    // `cases`, so the loop can read them.
    std::initializer_list<std::int64_t> values;
    const char* szExpected;
  };
  const Case cases[] = {
      {"Sector {0} downloaded", {3}, "Sector 3 downloaded"},
      {"{0}-{1}-{2}-{3}", {1, -2, 30, 4000000000}, "1--2-30-4000000000"},
      {"{1} before {0}", {7, 8}, "8 before 7"},
      {"{0} and {0}", {5}, "5 and 5"},
      {"no places", {1}, "no places"},
      // A place without a value and every other brace stay as they stand.
      {"slot {0}, of {1}", {2}, "slot 2, of {1}"},
      {"Erasing Application {Slot 0}", {9}, "Erasing Application {Slot 0}"},
      {"{a} {} {", {1}, "{a} {} {"},
      {"ends with {0", {1}, "ends with {0"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FillText(c.szFormat, c.values), c.szExpected) << c.szFormat;
  }
}
