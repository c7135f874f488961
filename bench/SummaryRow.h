// One figure against its yardstick, appended as a table row to the file that
// $BENCH_SUMMARY names (bench/run_all.sh collects them); nothing when unset.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace BootloaderBench {

inline void SummaryRow(const std::string& szFigure, const std::string& szMeasured,
                       const std::string& szYardstick, const std::string& szRatio,
                       const std::string& szGoal = "") {
  const char* szPath = std::getenv("BENCH_SUMMARY");
  if (szPath == nullptr || *szPath == '\0') return;
  if (FILE* pFile = std::fopen(szPath, "a")) {
    std::fprintf(pFile, "| %s | %s | %s | %s | %s |\n", szFigure.c_str(), szMeasured.c_str(),
                 szYardstick.c_str(), szRatio.c_str(), szGoal.c_str());
    std::fclose(pFile);
  }
}

// printf into a std::string, for the cells.
template <typename... Args>
std::string Cell(const char* szFormat, Args... args) {
  char sz[128];
  std::snprintf(sz, sizeof sz, szFormat, args...);
  return sz;
}

}  // namespace BootloaderBench
