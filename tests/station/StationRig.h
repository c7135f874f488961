// What the station tests share: bootload-unit programs serving units on UDP,
// manifests over them, a database opened as the tool opens it, and files read
// whole.
#pragma once

#include "e2e/ToolProcesses.h"
#include "station/Records.h"
#include "station/SqlLink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace StationTest {

inline std::string Slurp(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A bootload-unit program serving nCount packet units on UDP, with `faults`
// (its fault options); the units' devices as a manifest names them.
class UnitPrograms {
 public:
  UnitPrograms(int nCount, const std::vector<std::string>& faults = {},
               const std::string& szStateFile = {}) {
    std::vector<std::string> args = {"--udp",   "0", "--count",        std::to_string(nCount),
                                     "--slots", "2", "--exit-after-s", "120"};
    args.insert(args.end(), faults.begin(), faults.end());
    if (!szStateFile.empty()) args.insert(args.end(), {"--state", szStateFile});
    m_process = std::make_unique<BootloaderTest::UnitProcess>(args);
    std::string szLine = m_process->FirstLine();
    for (int i = 0; i < nCount; ++i) {
      if (i > 0) szLine = m_process->NextLine();
      if (!szLine.starts_with("udp: ")) break;
      m_devices.push_back("udp:" + szLine.substr(5));
    }
    EXPECT_EQ(m_devices.size(), static_cast<std::size_t>(nCount));
  }
  [[nodiscard]] const std::vector<std::string>& Devices() const { return m_devices; }
  // Ends the program, so that its state files are written.
  void Stop() { m_process->Stop(); }

 private:
  std::unique_ptr<BootloaderTest::UnitProcess> m_process;
  std::vector<std::string> m_devices;
};

// [[unit]] entries for `devices`, ids szPrefix0, szPrefix1, ...
inline std::string UnitEntries(const std::vector<std::string>& devices, const std::string& szPrefix,
                               const std::string& szOperation = "download") {
  std::string sz;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    sz += "[[unit]]\nid = \"" + szPrefix + std::to_string(i) + "\"\ndevice = \"" + devices[i] +
          "\"\noperation = \"" + szOperation + "\"\n";
  }
  return sz;
}

inline std::vector<Bootload::Station::AttemptRecord> AllRecords(
    const std::string& szTarget, const Bootload::Station::StoreOptions& options = {}) {
  return Bootload::Station::OpenResultsStore(szTarget, options)->Query({});
}

// Every record once: no attempt id twice.
inline void ExpectDistinctIds(const std::vector<Bootload::Station::AttemptRecord>& records) {
  std::set<std::string> ids;
  for (const auto& r : records) EXPECT_TRUE(ids.insert(r.szAttemptId).second) << r.szAttemptId;
}

// An SQL text of statements ending in ';' at a line's end, run one by one.
inline void RunSqlFile(Bootload::Station::SqlLink& link, const std::string& szSql) {
  std::string szStatement;
  std::istringstream lines(szSql);
  for (std::string szLine; std::getline(lines, szLine);) {
    if (szLine.starts_with("--")) continue;
    szStatement += szLine + "\n";
    if (!szLine.empty() && szLine.back() == ';') {
      szStatement.erase(szStatement.find_last_of(';'));
      link.Run(szStatement);
      szStatement.clear();
    }
  }
}

}  // namespace StationTest
