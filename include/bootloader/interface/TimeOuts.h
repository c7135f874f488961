// TimeOuts: how long a bootloader waits for the unit, per class of wait.
//
// Each variant keeps its own defaults (the protocol's values) and maps its
// waits onto four classes; its header says which wait each class is:
// - Answer: the wait for the answer to a request;
// - ProgrammingInit: the unit's preparation of its flash for a download;
// - Erase: the unit's erase of a slot;
// - VersionQuery: the wait for the bootloader version.
//
// A class set on its own is used exactly as given. Every other answer wait
// (the classes left at their defaults, the packet protocol's late-answer
// window, the text protocol's probe, wake-up, quiet gap and last-block answer)
// is the default times the scale, rounded up to whole milliseconds. Pauses
// that pace the line (BREAKs, speed changes, sector pauses) never scale.
//
// A fresh TimeOuts holds no class of its own and a scale of 1: exactly the
// protocol's values. Values outside the limits are refused (false, nothing
// changed).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace Bootloader {

// The waits that a host may set on its own: a request's answer, the
// Programming init's answer, an erase, the version query.
enum class TimeOutClass { Answer = 0, ProgrammingInit = 1, Erase = 2, VersionQuery = 3 };

// The time-outs of one bootloader object: a value per class where one was
// set, and a scale for every other answer wait.
class TimeOuts {
 public:
  static constexpr std::int32_t kMinTimeOutMS = 1;        // the shortest class value
  static constexpr std::int32_t kMaxTimeOutMS = 600'000;  // the longest: ten minutes
  static constexpr double kMinScale = 0.1;                // the smallest scale
  static constexpr double kMaxScale = 100.0;              // the largest scale

  // 0.1 to 100; false (and no change) outside, or for a value that is no number.
  bool SetScale(double dScale) {
    if (!(dScale >= kMinScale && dScale <= kMaxScale)) return false;
    m_scale = dScale;
    return true;
  }
  // The scale in use (1 unless set).
  [[nodiscard]] double Scale() const { return m_scale; }

  // 1 ms to 600000 ms (ten minutes); false (and no change) outside.
  bool Set(TimeOutClass eClass, std::int32_t nMS) {
    if (nMS < kMinTimeOutMS || nMS > kMaxTimeOutMS) return false;
    m_classMS[Index(eClass)] = nMS;
    return true;
  }
  // Back to the default (times the scale).
  void Clear(TimeOutClass eClass) { m_classMS[Index(eClass)].reset(); }
  // The value set for eClass; nullopt when it follows its default.
  [[nodiscard]] std::optional<std::int32_t> Get(TimeOutClass eClass) const {
    return m_classMS[Index(eClass)];
  }

  // The wait of `eClass` whose protocol value is nDefaultMS.
  [[nodiscard]] std::int64_t Of(TimeOutClass eClass, std::int64_t nDefaultMS) const {
    if (const auto& n = m_classMS[Index(eClass)]) return *n;
    return Scaled(nDefaultMS);
  }
  // An answer wait outside the classes: nDefaultMS times the scale.
  [[nodiscard]] std::int64_t Scaled(std::int64_t nDefaultMS) const {
    if (m_scale == 1.0) return nDefaultMS;
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(nDefaultMS) * m_scale));
  }

 private:
  static std::size_t Index(TimeOutClass eClass) { return static_cast<std::size_t>(eClass); }

  double m_scale = 1.0;
  std::array<std::optional<std::int32_t>, 4> m_classMS{};
};

}  // namespace Bootloader
