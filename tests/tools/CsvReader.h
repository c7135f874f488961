// A CSV reader as a spreadsheet reads the results file: fields split at
// commas, a field in quotes may hold commas, quotes (doubled) and line ends,
// records end at CR LF or LF outside quotes.
#pragma once

#include <string>
#include <vector>

namespace BootloadTest {

inline std::vector<std::vector<std::string>> ReadCsv(const std::string& szText) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool bQuoted = false;
  for (std::size_t i = 0; i < szText.size(); ++i) {
    const char c = szText[i];
    if (bQuoted) {
      if (c == '"' && i + 1 < szText.size() && szText[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        bQuoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      bQuoted = true;
    } else if (c == ',') {
      row.push_back(field);
      field.clear();
    } else if (c == '\n' || (c == '\r' && i + 1 < szText.size() && szText[i + 1] == '\n')) {
      if (c == '\r') ++i;
      row.push_back(field);
      field.clear();
      rows.push_back(row);
      row.clear();
    } else {
      field += c;
    }
  }
  if (!field.empty() || !row.empty()) {
    row.push_back(field);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace BootloadTest
