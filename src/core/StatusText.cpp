/*
 * Fills numbered places in a status text in one pass from left to right, so a value put in is not
 * scanned again; "{1} of {0}" with 5 and 7 gives "7 of 5".
 */
#include "core/StatusText.h"

namespace Bootloader::Core {

std::string FillText(std::string_view szFormat, std::initializer_list<std::int64_t> values) {
  std::string szOut;
  szOut.reserve(szFormat.size() + 8 * values.size());
  for (std::size_t i = 0; i < szFormat.size(); ++i) {
    if (szFormat[i] == '{' && i + 2 < szFormat.size() && szFormat[i + 2] == '}' &&
        szFormat[i + 1] >= '0' && szFormat[i + 1] <= '9') {
      const auto nIndex = static_cast<std::size_t>(szFormat[i + 1] - '0');
      if (nIndex < values.size()) {
        szOut += std::to_string(*(values.begin() + nIndex));
        // With the loop's own step this passes the three characters of the place.
        i += 2;
        continue;
      }
    }
    szOut += szFormat[i];
  }
  return szOut;
}

}  // namespace Bootloader::Core
