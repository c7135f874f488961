// Outcome: why the last operation of a bootloader object ended as it did, in a
// form a program can act on, beside the boolean results and the status texts
// (which stay the human-readable account and are unchanged by it).
//
// Contract, the same for every operation of every variant:
// - Every operation that can fail sets the object's last outcome before it
//   returns, by value or by exception: Outcome::Ok when it succeeded, else the
//   reason. GetIBootloaderVersion, CancelDownloadOperations and the four
//   subscriber operations always succeed and leave it as it was (a cancel may
//   come from another thread while a download runs).
// - An operation that returns a text succeeds when the text is the one asked
//   for; the texts that stand for failure (empty, "Invalid file version") come
//   with a reason other than Ok.
// - When several steps fail, the first cause wins: a step the unit refused
//   that later leads to a time-out is UnitRejected; a step that failed and was
//   then retried with success is no cause.
// - An exception that ends an operation (a device error, ImageFileError)
//   leaves the cause found so far, or DeviceError when there was none
//   (ImageInvalid for an image file that cannot be read).
//
// Thread safety: LastOutcome may be read from any thread; while an operation
// runs it tells the outcome of the one before.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace Bootloader {

// Why the last operation ended as it did (the opening comment holds the contract).
enum class Outcome : std::uint8_t {
  // The operation succeeded.
  Ok,
  // The image file cannot be read, is not a faithful image of what a unit
  // would receive, or holds no version text.
  ImageInvalid,
  // The image is larger than the unit or the host's buffer can take.
  ImageTooLarge,
  // A slot outside the host's table, the unit's slots or the caller's arrays.
  SlotRefused,
  // The unit refused a step, or answered it with something unusable.
  UnitRejected,
  // The unit did not answer a step within its time-out.
  NoAnswer,
  // CancelDownloadOperations stopped the operation.
  Cancelled,
  // No device was given, or the device failed.
  DeviceError,
  // The variant does not offer the operation, or not with that value (a line
  // speed it does not know).
  NotOffered,
  // A wrong update access text, or none configured.
  AccessDenied,
  // What the unit reports afterwards does not hold what was written (the slot
  // table read back, the text unit's image checksum).
  UnitMismatch,
};

// The stable text form, for logs and machine-readable output: "ok",
// "image-invalid", "image-too-large", "slot-refused", "unit-rejected",
// "no-answer", "cancelled", "device-error", "not-offered", "access-denied",
// "unit-mismatch".
[[nodiscard]] std::string_view OutcomeText(Outcome eOutcome);

// The outcome a variant keeps for its object. Operations nest (a download that
// erases first): only the outermost one starts a new outcome and sets the last
// one; causes noted inside it count from the first.
class OutcomeRecord {
 public:
  // The outcome of the last operation that ended (any thread).
  [[nodiscard]] Outcome Last() const { return m_last.load(); }
  // Keeps eCause unless a cause was noted already in this operation.
  void Note(Outcome eCause) {
    if (m_cause == Outcome::Ok) m_cause = eCause;
  }
  // The first cause noted in the running operation; Ok when none.
  [[nodiscard]] Outcome Cause() const { return m_cause; }
  // Returns true for the outermost operation.
  bool Begin() {
    if (m_depth++ > 0) return false;
    m_cause = Outcome::Ok;
    return true;
  }
  // Ends an operation with its result; eFallback is the reason of a failure
  // for which no cause was noted.
  void End(bool bSucceeded, Outcome eFallback) {
    if (--m_depth > 0) return;
    m_last.store(bSucceeded ? Outcome::Ok : (m_cause != Outcome::Ok ? m_cause : eFallback));
  }

 private:
  std::atomic<Outcome> m_last{Outcome::Ok};
  Outcome m_cause = Outcome::Ok;
  int m_depth = 0;
};

}  // namespace Bootloader
