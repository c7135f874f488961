// The span of one operation for its outcome: begins it on construction and
// sets the last outcome on every way out. An operation ends through Result
// (its boolean result); an exception leaves the cause noted so far, or the
// fallback given for exceptions.
#pragma once

#include <bootloader/interface/Outcome.h>

#include <exception>

namespace Bootloader {

class OperationScope {
 public:
  explicit OperationScope(OutcomeRecord& record, Outcome eOnException = Outcome::DeviceError)
      : m_record(record), m_onException(eOnException) {
    m_record.Begin();
  }
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;
  ~OperationScope() {
    if (!m_ended) m_record.End(false, m_onException);
  }

  // The reason an exception from here on leaves when no cause was noted.
  void OnException(Outcome eOnException) { m_onException = eOnException; }
  // Ends the operation with bResult; a failure without a noted cause gets
  // eFallback.
  bool Result(bool bResult, Outcome eFallback = Outcome::UnitRejected) {
    m_ended = true;
    m_record.End(bResult, eFallback);
    return bResult;
  }
  // Notes eCause and ends the operation as failed.
  bool Fail(Outcome eCause) {
    m_record.Note(eCause);
    return Result(false);
  }

 private:
  OutcomeRecord& m_record;
  Outcome m_onException;
  bool m_ended = false;
};

}  // namespace Bootloader
