// The options that send a command's records somewhere, the same for one
// unit's command and for `bootload fleet`: --results TARGET, --station,
// --operator and --results-password-file.
#pragma once

#include "station/RecordArgs.h"
#include "station/RecordSinks.h"

#include <functional>
#include <memory>
#include <string>

namespace CLI {
class App;
}

namespace Bootload::Station {

// Adds the options to `app`, filling `a`.
void AddRecordOptions(CLI::App& app, RecordArgs& a);

// What a run records into: the sink and the recorder of its units.
struct Recording {
  std::unique_ptr<RecordSink> sink;
  std::unique_ptr<AttemptRecorder> recorder;
};

// The recording of a run of nUnits units as `a` asks for it (nothing without
// --results); throws SinkOpenError. szSpoolPath: SpoolPathFor's.
[[nodiscard]] Recording OpenRecording(const RecordArgs& a, std::size_t nUnits,
                                      const std::string& szSpoolPath,
                                      std::function<void(const std::string&)> onNote);

// The tool's version, as each record names it.
[[nodiscard]] std::string ToolVersion();

}  // namespace Bootload::Station
