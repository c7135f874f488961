#include "TextUnit.h"

#include "StateJson.h"

#include <bootloader/core/Crc16Word.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace Bootloader::Emulator {

namespace {

constexpr std::string_view kWakeText = "#dnld\r";
constexpr std::string_view kWakeAnswer = "\r\nOK\r\n";
constexpr std::string_view kWakeRefusal = "\r\nERR\r\n";
constexpr std::string_view kDownloadRefusal = "\r\nERR\r\n";
constexpr std::string_view kVersionEnd = "$End";
constexpr std::string_view kVersionMarker = "@(#)";
constexpr std::string_view kUnnamedApplication = "Application";

std::string Hex4(std::uint16_t u) {
  char sz[8];
  std::snprintf(sz, sizeof sz, "%04X", static_cast<unsigned>(u));
  return sz;
}

std::string Hex2(std::uint8_t uc) {
  char sz[8];
  std::snprintf(sz, sizeof sz, "0x%02X", static_cast<unsigned>(uc));
  return sz;
}

// The printable text after the first version marker in the image.
std::string NameFromImage(std::span<const std::uint8_t> image) {
  const auto it =
      std::search(image.begin(), image.end(), kVersionMarker.begin(), kVersionMarker.end());
  if (it == image.end()) return std::string(kUnnamedApplication);
  std::string szName;
  // Stops at the first unprintable byte, at kTextNameBytes characters or at the image end. A
  // marker followed directly by a zero byte leaves the name empty, hence the fallback below.
  for (auto p = it + static_cast<std::ptrdiff_t>(kVersionMarker.size());
       p != image.end() && szName.size() < kTextNameBytes && *p >= 0x20 && *p <= 0x7E; ++p) {
    szName += static_cast<char>(*p);
  }
  return szName.empty() ? std::string(kUnnamedApplication) : szName;
}

// 0 means that the byte is no speed letter; Command relies on this to pass the byte on to its next
// test.
std::int32_t SpeedOfLetter(std::uint8_t uc) {
  switch (uc) {
    case 'z':
      return 19200;
    case 'y':
      return 38400;
    case 'r':
      return 57600;
    case 'q':
      return 115200;
    default:
      return 0;
  }
}

}  // namespace

std::uint16_t TextImageChecksum(std::span<const std::uint8_t> image) {
  std::uint16_t uCrc = 0;
  // With 5 bytes, the pairs at 0 and 2 count and i = 4 ends the loop. Writing i + 1 rather than
  // size() - 1 keeps an empty image from wrapping around.
  for (std::size_t i = 0; i + 1 < image.size(); i += 2) {
    uCrc =
        Bootloader::Core::Crc16Word(uCrc, static_cast<std::uint16_t>(image[i] << 8 | image[i + 1]));
  }
  return uCrc;
}

TextUnit::TextUnit(const TextUnitConfig& config)
    : m_config(config),
      m_faults(config.faults),
      m_challengeRng(config.faults.nSeed),
      m_slots(static_cast<std::size_t>(std::clamp(config.nSlots, 1, kMaxSlots))),
      m_inBootloader(config.bStartsInBootloader) {
  m_config.nSlots = static_cast<std::int32_t>(m_slots.size());
  m_config.nExpectedImageLength = std::min(m_config.nExpectedImageLength, kSlotFlashBytes);
}

void TextUnit::Fail(std::string szCheck, std::string szWhy) {
  m_failedChecks.push_back({std::move(szCheck), std::move(szWhy)});
}

void TextUnit::Answer(std::vector<std::uint8_t>& out, const std::string& szText, bool bDataAnswer) {
  if (m_faults.DropAnswer(bDataAnswer)) return;
  m_answerDelayMS = std::max(m_answerDelayMS, m_faults.AnswerDelayMS());
  out.insert(out.end(), szText.begin(), szText.end());
}

void TextUnit::Preload(std::int32_t nSlot, std::span<const std::uint8_t> image,
                       const std::string& szName) {
  if (nSlot < 0 || nSlot >= m_config.nSlots) return;
  Slot& slot = m_slots[static_cast<std::size_t>(nSlot)];
  // The image is cut before its checksum is taken, so the checksum covers what the slot holds. The
  // active slot is left as it is.
  const auto nLength = std::min(image.size(), kSlotFlashBytes);
  slot.image.assign(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(nLength));
  slot.uChecksum = TextImageChecksum(slot.image);
  slot.szName = szName.substr(0, kTextNameBytes);
  slot.bProgrammed = true;
}

std::vector<std::uint8_t> TextUnit::Feed(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  m_answerDelayMS = 0;
  for (std::uint8_t uc : bytes) {
    if (m_closeRequested) break;  // the link is gone: the rest never arrives
    switch (m_mode) {
      case Mode::Command:
        Command(uc, out);
        break;
      case Mode::WakeText:
        m_wakeText += static_cast<char>(uc);
        if (m_wakeText == kWakeText) {
          m_mode = Mode::Command;
          if (m_faults.RejectRequest(false)) {
            Answer(out, std::string(kWakeRefusal), false);
          } else {
            m_inBootloader = true;
            Answer(out, std::string(kWakeAnswer), false);
          }
        } else if (kWakeText.substr(0, m_wakeText.size()) != m_wakeText) {
          m_mode = Mode::Command;  // not the wake-up text after all
        }
        break;
      case Mode::EraseConfirm: {
        m_mode = Mode::Command;
        const auto ucExpected = static_cast<std::uint8_t>(m_config.ucEraseConfirm - m_challenge);
        if (m_eraseRejected) {
          m_downloadSlot = -1;
        } else if (uc != ucExpected) {
          Fail("erase confirmation", "slot " + std::to_string(m_eraseSlot) + ": got " + Hex2(uc) +
                                         ", expected " + Hex2(ucExpected) + " for the challenge " +
                                         Hex2(m_challenge));
          m_downloadSlot = -1;
        } else {
          m_slots[static_cast<std::size_t>(m_eraseSlot)] = Slot{};
          if (m_activeSlot == m_eraseSlot) m_activeSlot = -1;
          m_downloadSlot = m_eraseSlot;
        }
        break;
      }
      case Mode::DownloadStart:
        if (uc == kTextDownloadStart1) {
          m_mode = Mode::Download;
          m_download.clear();
          m_blocksSeen = 0;
          if (m_downloadSlot < 0) {
            Fail("download start", "no slot was erased and confirmed before the download");
          }
        } else {
          m_mode = Mode::Command;
          Command(uc, out);
        }
        break;
      case Mode::Download:
        if (m_download.size() < kSlotFlashBytes + kTextBlockBytes) m_download.push_back(uc);
        if (m_download.size() % kTextBlockBytes == 0) {
          ++m_blocksSeen;
          if (m_faults.CloseLink()) {
            // The link drops in the middle of the transfer; the unit forgets it.
            m_closeRequested = true;
            m_mode = Mode::Command;
            m_download.clear();
            break;
          }
          if (m_config.nExpectedImageLength > 0 &&
              m_download.size() >= m_config.nExpectedImageLength) {
            FinishDownload(out);
          }
        }
        break;
    }
  }
  return out;
}

void TextUnit::Command(std::uint8_t uc, std::vector<std::uint8_t>& out) {
  if (uc == kWakeText.front()) {
    m_mode = Mode::WakeText;
    m_wakeText = static_cast<char>(uc);
    return;
  }
  if (!m_inBootloader) return;  // the application ignores the bootloader's commands

  if (uc == kTextProbe) {
    const bool bReject = m_faults.RejectRequest(false);
    Answer(out, std::string(1, static_cast<char>(bReject ? kTextProbeNak : kTextProbeAck)), false);
  } else if (uc == kTextVersionQuery) {
    std::string szAnswer = m_config.szBootloaderVersion;
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
      szAnswer += '\r';
      szAnswer +=
          m_slots[i].bProgrammed ? m_slots[i].szName : "Slot " + std::to_string(i) + " empty";
    }
    szAnswer += '\r';
    szAnswer += kVersionEnd;
    Answer(out, szAnswer, false);
  } else if (uc == kTextActiveQuery) {
    std::string szAnswer;
    for (std::int32_t i = 0; i < m_config.nSlots; ++i) szAnswer += i == m_activeSlot ? '1' : '0';
    Answer(out, szAnswer + "\r", false);
  } else if (uc == kTextCrcQuery) {
    std::string szAnswer;
    for (const Slot& slot : m_slots) szAnswer += Hex4(slot.uChecksum);
    Answer(out, szAnswer + "\r", false);
  } else if (uc >= kTextEraseFirst && uc < kTextEraseFirst + kMaxSlots) {
    const std::int32_t nSlot = uc - kTextEraseFirst;
    if (nSlot >= m_config.nSlots) {
      Fail("erase request", "slot " + std::to_string(nSlot) + ": the unit has " +
                                std::to_string(m_config.nSlots) + " slots");
      return;
    }
    m_eraseSlot = nSlot;
    m_eraseRejected = m_faults.RejectRequest(false);
    m_challenge = static_cast<std::uint8_t>('A' + m_challengeRng() % 26);
    m_mode = Mode::EraseConfirm;
    Answer(out, std::string(1, static_cast<char>(m_challenge)), false);
  } else if (const std::int32_t nSpeed = SpeedOfLetter(uc); nSpeed != 0) {
    m_baudRate = nSpeed;
  } else if (uc == kTextDownloadStart0) {
    m_mode = Mode::DownloadStart;
  }
  // Every other byte (line ends, noise) is ignored.
}

void TextUnit::FinishDownload(std::vector<std::uint8_t>& out) {
  m_mode = Mode::Command;
  std::vector<std::uint8_t> image = std::move(m_download);
  m_download.clear();
  const std::size_t nExpected = m_config.nExpectedImageLength;
  if (nExpected > 0) {
    if (image.size() < nExpected) {
      Fail("download length",
           std::to_string(image.size()) + " of " + std::to_string(nExpected) + " bytes received");
      return;
    }
    image.resize(nExpected);  // the rest of the last block is padding
  }
  image.resize(std::min(image.size(), kSlotFlashBytes));
  if (m_downloadSlot < 0) return;  // nothing to store into: no answer

  if (m_faults.RejectRequest(true)) {
    Answer(out, std::string(kDownloadRefusal), true);
    return;
  }
  const std::uint16_t uChecksum = TextImageChecksum(image);
  Slot& slot = m_slots[static_cast<std::size_t>(m_downloadSlot)];
  slot.szName = NameFromImage(image);
  slot.image = std::move(image);
  slot.uChecksum = uChecksum;
  slot.bProgrammed = true;
  m_activeSlot = m_downloadSlot;
  m_downloadSlot = -1;
  const std::uint16_t uAnswered = m_faults.CorruptCrc(true) ? uChecksum ^ 0x0001 : uChecksum;
  Answer(out, "\r\n" + Hex4(uAnswered) + "\r\n", true);
}

std::int32_t TextUnit::QuietPauseMS() const { return kTextQuietPauseMS; }

std::vector<std::uint8_t> TextUnit::OnQuiet() {
  std::vector<std::uint8_t> out;
  m_answerDelayMS = 0;
  switch (m_mode) {
    case Mode::Download:
      if (!m_download.empty()) FinishDownload(out);
      break;
    case Mode::EraseConfirm:
      Fail("erase confirmation", "slot " + std::to_string(m_eraseSlot) + ": none came");
      m_downloadSlot = -1;
      m_mode = Mode::Command;
      break;
    case Mode::WakeText:
    case Mode::DownloadStart:
      m_mode = Mode::Command;
      break;
    case Mode::Command:
      break;
  }
  return out;
}

void TextUnit::OnLinkOpened() {
  m_mode = Mode::Command;
  m_download.clear();
  m_wakeText.clear();
}

bool TextUnit::TakeLinkCloseRequest() {
  const bool bRequested = m_closeRequested;
  m_closeRequested = false;
  return bRequested;
}

void TextUnit::WriteStateJson(std::ostream& os) const {
  os << "{\n  \"protocol\": \"text\",\n  \"version\": " << JsonString(m_config.szBootloaderVersion)
     << ",\n  \"baudRate\": " << m_baudRate << ",\n  \"activeSlot\": " << m_activeSlot
     << ",\n  \"slots\": [";
  for (std::size_t i = 0; i < m_slots.size(); ++i) {
    const Slot& slot = m_slots[i];
    os << (i == 0 ? "\n" : ",\n") << "    {\"slot\": " << i
       << ", \"programmed\": " << (slot.bProgrammed ? "true" : "false")
       << ", \"name\": " << JsonString(slot.szName) << ", \"length\": " << slot.image.size()
       << ", \"checksum\": \"" << Hex4(slot.uChecksum) << "\", \"sha256\": \""
       << Sha256Hex(slot.image) << "\"}";
  }
  os << "\n  ],\n";
  WriteFailedChecksJson(os, m_failedChecks);
  os << "\n}\n";
}

}  // namespace Bootloader::Emulator
