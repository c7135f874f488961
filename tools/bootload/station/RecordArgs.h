// The command line of a run's records, as one unit's command and `bootload
// fleet` both take it (station/RecordOptions.h adds the options).
#pragma once

#include <string>

namespace Bootload::Station {

struct RecordArgs {
  std::string szResults;
  bool bResultsGiven = false;  // --results was given, even as ""
  std::string szStation;       // empty: the host name
  std::string szOperator;
  std::string szPasswordFile;
};

}  // namespace Bootload::Station
