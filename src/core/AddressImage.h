// A firmware image as its file describes it: bytes at addresses, in ascending
// runs, as the hex, binary, ELF and S-record readers yield it. Pure values; no
// I/O.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace Bootloader::Core {

// One unbroken run of bytes from nAddress on.
struct AddressRun {
  std::uint64_t nAddress = 0;
  std::vector<std::uint8_t> data;

  [[nodiscard]] std::uint64_t End() const { return nAddress + data.size(); }
  bool operator==(const AddressRun&) const = default;
};

// The addresses [nStart, nEnd) that an image covers.
struct AddressRange {
  std::uint64_t nStart = 0;
  std::uint64_t nEnd = 0;
  bool operator==(const AddressRange&) const = default;
};

// A place where a later record wrote over bytes an earlier one had given. The
// later bytes are kept; nWhere is the reader's position of the later record
// (its line, or its byte offset).
struct AddressOverlap {
  std::uint64_t nAddress = 0;
  std::uint64_t nBytes = 0;
  std::uint64_t nWhere = 0;
  bool operator==(const AddressOverlap&) const = default;
};

// The runs are ascending, disjoint and never adjacent (touching runs are one
// run), so two images with the same bytes at the same addresses compare equal
// however their files cut them into records.
class AddressImage {
 public:
  // Writes `bytes` at nAddress. Bytes already there are replaced, and the
  // overlap is recorded with nWhere. Refused (false, nothing changed) when the
  // run would end past the 64-bit address space.
  bool Put(std::uint64_t nAddress, std::span<const std::uint8_t> bytes, std::uint64_t nWhere = 0);

  // A reader's bound on the data bytes to come: the first run is given room
  // for them at once, so that a file of one run is not copied as it grows.
  void ReserveFirstRun(std::uint64_t nBytes) { m_firstRunBytes = nBytes; }

  [[nodiscard]] const std::vector<AddressRun>& Runs() const { return m_runs; }
  [[nodiscard]] const std::vector<AddressOverlap>& Overlaps() const { return m_overlaps; }
  [[nodiscard]] std::vector<AddressRange> Ranges() const;
  [[nodiscard]] bool Empty() const { return m_runs.empty(); }
  [[nodiscard]] std::uint64_t Lowest() const;
  // Bytes from the lowest address to the end of the highest run, gaps
  // included: the size of the flat buffer that Render needs from Lowest().
  [[nodiscard]] std::uint64_t Extent() const;
  // Data bytes held, gaps excluded.
  [[nodiscard]] std::uint64_t DataBytes() const;

  // Fills `out` with ucFill and copies every run to its place from nOrigin.
  // Refused (false, `out` untouched) when any byte lies below nOrigin or past
  // the end of `out`.
  [[nodiscard]] bool Render(std::uint64_t nOrigin, std::span<std::uint8_t> out,
                            std::uint8_t ucFill = 0xFF) const;

  // The same bytes at the same addresses; where overlaps happened is not
  // part of the image.
  bool operator==(const AddressImage& other) const { return m_runs == other.m_runs; }

 private:
  std::vector<AddressRun> m_runs;
  std::vector<AddressOverlap> m_overlaps;
  std::uint64_t m_firstRunBytes = 0;
};

}  // namespace Bootloader::Core
