// The history page's records: `/api/results` from a database of attempts
// (station/Records.h), for `bootload results DB --serve ADDR` and for a fleet
// run that records into an SQLite file.
//
// `/api/results?since=&until=&unit=&image=&station=&failed=1&limit=N`, each
// parameter as `bootload results` takes it (since and until as dates or
// ages: "2024-05-01T08:00", "12h", "7d"), answers
//   {"attempts":N,"first_units":N,"first_pass":N,"first_pass_yield":F|null,
//    "hours":[{"hour":T,"attempts":N,"failed_attempts":N,"first_units":N,
//              "first_pass":N,"first_pass_yield":F|null}, ...],
//    "summary":[the rows of the summary per image and hour, ...],
//    "reasons":[{"reason":R,"attempts":N}, ... most first],
//    "records":[the newest attempts, newest first, at most limit (50)]}
// where hours, attempts and first-pass yield cover every image (failed=1
// narrows the reasons and the records only).
#pragma once

#include "Bootload.h"
#include "station/Records.h"
#include "station/web/ServeAddress.h"
#include "station/web/WebServer.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Bootload {

class StoreHistory final : public HistorySource {
 public:
  // A store the caller opened, borrowed.
  explicit StoreHistory(Station::ResultsStore& store) : m_store(&store) {}
  // The SQLite file `szTarget`, opened (for reading) at the first request
  // that finds it there: a fleet run creates it as its first unit ends.
  explicit StoreHistory(std::string szTarget) : m_target(std::move(szTarget)) {}

  bool ResultsJson(const std::multimap<std::string, std::string>& params, std::string& szJson,
                   std::string& szError) override;

 private:
  // The store, opened now if it is not yet; throws Station::StoreError.
  Station::ResultsStore& Store();

  std::mutex m_mutex;
  std::string m_target;
  std::unique_ptr<Station::ResultsStore> m_owned;  // under m_mutex
  Station::ResultsStore* m_store = nullptr;        // under m_mutex
};

// `bootload results DB --serve ADDR`: the history page of `store` until a
// Ctrl-C or SIGTERM comes on the interrupt pipe of `io`; the address served
// is printed to stderr (szTokenFile named there when a token guards it).
// kExitOk when stopped so, kExitUsage when the address cannot be bound.
int ServeHistory(ServeSetup serve, const std::string& szTokenFile, Station::ResultsStore& store,
                 const BootloadIo& io);

}  // namespace Bootload
