#include "core/AddressImage.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Bootloader::Core {

bool AddressImage::Put(std::uint64_t nAddress, std::span<const std::uint8_t> bytes,
                       std::uint64_t nWhere) {
  if (bytes.empty()) return true;
  if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - nAddress) return false;
  const std::uint64_t nEnd = nAddress + bytes.size();

  // Records mostly follow each other: the cheap paths first.
  if (m_runs.empty() && m_firstRunBytes > bytes.size()) {
    AddressRun run{nAddress, {}};
    run.data.reserve(static_cast<std::size_t>(m_firstRunBytes));
    run.data.assign(bytes.begin(), bytes.end());
    m_runs.push_back(std::move(run));
    return true;
  }
  if (m_runs.empty() || nAddress > m_runs.back().End()) {
    m_runs.push_back(AddressRun{nAddress, {bytes.begin(), bytes.end()}});
    return true;
  }
  if (nAddress == m_runs.back().End()) {
    m_runs.back().data.insert(m_runs.back().data.end(), bytes.begin(), bytes.end());
    return true;
  }

  // The runs that the new bytes touch or overlap, first to last, merge into one.
  const auto itFirst =
      std::lower_bound(m_runs.begin(), m_runs.end(), nAddress,
                       [](const AddressRun& run, std::uint64_t nAt) { return run.End() < nAt; });
  auto itLast = itFirst;
  std::uint64_t nOverlapped = 0;
  std::uint64_t nOverlapStart = 0;
  while (itLast != m_runs.end() && itLast->nAddress <= nEnd) {
    const std::uint64_t nFrom = std::max(itLast->nAddress, nAddress);
    const std::uint64_t nTo = std::min(itLast->End(), nEnd);
    if (nTo > nFrom) {
      if (nOverlapped == 0) nOverlapStart = nFrom;
      nOverlapped += nTo - nFrom;
    }
    ++itLast;
  }
  if (nOverlapped > 0) m_overlaps.push_back(AddressOverlap{nOverlapStart, nOverlapped, nWhere});

  if (itFirst == itLast) {
    m_runs.insert(itFirst, AddressRun{nAddress, {bytes.begin(), bytes.end()}});
    return true;
  }
  const std::uint64_t nStart = std::min(itFirst->nAddress, nAddress);
  const std::uint64_t nMergedEnd = std::max(std::prev(itLast)->End(), nEnd);
  AddressRun merged{nStart, std::vector<std::uint8_t>(nMergedEnd - nStart)};
  for (auto it = itFirst; it != itLast; ++it) {
    std::memcpy(merged.data.data() + (it->nAddress - nStart), it->data.data(), it->data.size());
  }
  std::memcpy(merged.data.data() + (nAddress - nStart), bytes.data(), bytes.size());
  *itFirst = std::move(merged);
  m_runs.erase(std::next(itFirst), itLast);
  return true;
}

std::vector<AddressRange> AddressImage::Ranges() const {
  std::vector<AddressRange> ranges;
  ranges.reserve(m_runs.size());
  for (const AddressRun& run : m_runs) ranges.push_back(AddressRange{run.nAddress, run.End()});
  return ranges;
}

std::uint64_t AddressImage::Lowest() const { return m_runs.empty() ? 0 : m_runs.front().nAddress; }

std::uint64_t AddressImage::Extent() const {
  return m_runs.empty() ? 0 : m_runs.back().End() - m_runs.front().nAddress;
}

std::uint64_t AddressImage::DataBytes() const {
  std::uint64_t nBytes = 0;
  for (const AddressRun& run : m_runs) nBytes += run.data.size();
  return nBytes;
}

bool AddressImage::Render(std::uint64_t nOrigin, std::span<std::uint8_t> out,
                          std::uint8_t ucFill) const {
  if (!m_runs.empty()) {
    if (m_runs.front().nAddress < nOrigin) return false;
    // The check above rules out an origin beyond the first run, so this subtraction cannot wrap.
    if (m_runs.back().End() - nOrigin > out.size()) return false;
  }
  std::fill(out.begin(), out.end(), ucFill);
  for (const AddressRun& run : m_runs) {
    std::memcpy(out.data() + (run.nAddress - nOrigin), run.data.data(), run.data.size());
  }
  return true;
}

}  // namespace Bootloader::Core
