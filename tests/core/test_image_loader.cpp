#include "core/ImageLoader.h"

#include "support/SRecordBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using namespace Bootloader;
using namespace Bootloader::Core;
using BootloaderTest::MakeImage;
using BootloaderTest::SRecordFile;
using BootloaderTest::SRecordFileOptions;
using BootloaderTest::SRecordLine;
using BootloaderTest::SRecordLineWithChecksum;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns the S0 line without a line end. A load needs it as the first line: a blank line or a
// data record ahead of it gives NoHeader.
std::string Header() { return SRecordLine('0', 0, {'h', 'd', 'r'}); }

// Puts szEnd after each line, the last one included, so a case that needs an unterminated last
// line joins its text by hand.
std::string Lines(const std::vector<std::string>& lines, const std::string& szEnd = "\n") {
  std::string text;
  for (const std::string& line : lines) text += line + szEnd;
  return text;
}

// The image buffer of one bootloader object, filled with a non-fill value
// before each load so that a load that skips its fill shows.
class ImageBuffer {
 public:
  ImageBuffer() : m_image(kImageSizeBytes, 0xA5) {}
  ImageSpan Span() { return ImageSpan(m_image.data(), kImageSizeBytes); }
  [[nodiscard]] ConstImageSpan View() const {
    return ConstImageSpan(m_image.data(), kImageSizeBytes);
  }
  ImageLoadResult Decode(const std::string& szText) {
    std::fill(m_image.begin(), m_image.end(), 0xA5);
    return DecodeImageText(szText, Span());
  }
  // Gives tests write access for planting markers. Plant after Decode, which overwrites the whole
  // buffer.
  Bytes& Raw() { return m_image; }

 private:
  Bytes m_image;
};

// Wide marker 00 40 00 28 00 23 00 29 followed by `text` in 16-bit characters,
// high byte first.
void PutWide(Bytes& image, std::size_t nAt, const std::string& text) {
  // The write covers 2 * (4 + text.size()) bytes from nAt with no bounds check, so the caller must
  // leave room. Five characters at offset 10 fill bytes 10 to 27.
  const std::string all = "@(#)" + text;
  for (std::size_t i = 0; i < all.size(); ++i) {
    image[nAt + 2 * i] = 0x00;
    image[nAt + 2 * i + 1] = static_cast<std::uint8_t>(all[i]);
  }
}

std::string Blanks(std::size_t n) { return std::string(n, ' '); }

}  // namespace

TEST(GetDataByte, DecodesDigitsOfEitherCaseAndEveryOtherCharacter) {
  struct Case {
    std::uint16_t uppper, lower, nValue;
  };
  const Case cases[] = {
      {'0', '0', 0x00},   {'4', 'D', 0x4D},  {'F', 'F', 0xFF}, {'9', 'A', 0x9A},
      {'0', 'a', 0x0A},   {'a', '0', 0xA0},  {'f', 'f', 0xFF}, {'0', 'G', 16},
      {'G', '0', 256},    {' ', '0', 65168},  // ' ' counts 32 - 0x37, kept to 16 bits
      {0x100, '0', 3216},                     // a wide character is no decimal digit either
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetDataByte(c.uppper, c.lower), c.nValue) << c.uppper << " " << c.lower;
  }
}

namespace {

// One row of the decode table. The two error fields come last and have defaults, so rows that end
// in Loaded or NoHeader can leave them out.
struct DecodeCase {
  std::string szName;
  std::string szText;
  ImageLoadOutcome eOutcome;
  // Separates an origin of 0 from no origin at all, since nOrigin is 0 in both cases.
  bool bOriginTaken;
  // The origin as reported, with the high address bits masked off: a first record at 0x08020000
  // reports 0x020000. Placement goes by the full address instead.
  std::uint32_t nOrigin;
  // The extent from the origin to one past the highest byte placed, gaps included, not the number
  // of bytes received. Records at 0x020000 and 0x020100, the latter with one byte, give 0x101.
  std::int32_t nSize;
  // Offsets count from the origin, not from address 0.
  std::vector<std::pair<std::size_t, Bytes>> placed;  // every other byte is 0xFF
  ImageRecordError eError = ImageRecordError::None;
  std::size_t nErrorLine = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecodeCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.szName; }

std::vector<DecodeCase> DecodeCases() {
  const std::string H = Header();
  const Bytes sixteen(16, 0x5A);
  const Bytes sixteenB(16, 0xB6);
  const Bytes fifteen(15, 0x55);
  using O = ImageLoadOutcome;
  using E = ImageRecordError;
  return {
      {"FourBytes",
       Lines({H, "S208000000112233444D", "S804000000FB"}),
       O::Loaded,
       true,
       0,
       4,
       {{0, {0x11, 0x22, 0x33, 0x44}}}},
      {"BadChecksumPlacedAndCounted",
       Lines({H, "S208000000112233444E", SRecordLine('2', 4, {1})}),
       O::RecordError,
       true,
       0,
       4,
       {{0, {0x11, 0x22, 0x33, 0x44}}},
       E::Checksum,
       2},
      {"UpperCaseRecord",
       Lines({H, "S208001000AABBCCDDD9"}),
       O::Loaded,
       true,
       0x1000,
       4,
       {{0, {0xAA, 0xBB, 0xCC, 0xDD}}}},
      // Read as the base reader reads them, not as bytes of other values.
      {"LowerCaseDigitsRead",
       Lines({H, "S208001000aabbccddd9"}),
       O::Loaded,
       true,
       0x1000,
       4,
       {{0, {0xAA, 0xBB, 0xCC, 0xDD}}}},
      {"LowerCaseTypeLetterRead",
       Lines({H, "s208001000AABBCCDDD9", "s104102012B9"}),
       O::Loaded,
       true,
       0x1000,
       0x21,
       {{0, {0xAA, 0xBB, 0xCC, 0xDD}}, {0x20, {0x12}}}},
      // 'G' would count as '0' and pass the checksum.
      {"NonHexCharacterRefusedWithNothingPlaced",
       Lines({H, SRecordLine('2', 0, {1}), "S2050000010GE9"}),
       O::RecordError,
       true,
       0,
       1,
       {{0, {1}}},
       E::NotHex,
       3},
      // Over earlier records' bytes the refused record places nothing either:
      // they stay as those records left them.
      {"NonHexCharacterOverEarlierDataLeavesIt",
       Lines({H, SRecordLine('2', 0, {1, 2, 3, 4}), "S20600000211G2E0"}),
       O::RecordError,
       true,
       0,
       4,
       {{0, {1, 2, 3, 4}}},
       E::NotHex,
       3},
      // A NUL in the address once read as an address past the image.
      {"NulInTheAddressIsNoHexDigit",
       Lines({H, std::string("S205") + '\0' + "000001" + "1E9"}),
       O::RecordError,
       false,
       0,
       0,
       {},
       E::NotHex,
       2},
      {"BlankInTheCount",
       Lines({H, "S2 5000000011E9"}),
       O::RecordError,
       false,
       0,
       0,
       {},
       E::NotHex,
       2},
      {"NonHexChecksum",
       Lines({H, "S205000000110X"}),
       O::RecordError,
       true,
       0,
       0,
       {},
       E::NotHex,
       2},
      {"OriginTakenOnce",
       Lines({H, SRecordLine('2', 0x020000, {1, 2}), SRecordLine('2', 0x020100, {3})}),
       O::Loaded,
       true,
       131072,
       0x101,
       {{0, {1, 2}}, {0x100, {3}}}},
      {"ZeroOriginWithRecordsElsewhere",
       Lines({H, SRecordLine('2', 0, {1}), SRecordLine('2', 0x5000, {2})}),
       O::Loaded,
       true,
       0,
       0x5001,
       {{0, {1}}, {0x5000, {2}}}},
      // Flash at 0x08000000: the report shows the masked origin, nothing moves.
      {"HighBitsOfTheOriginCostNothing",
       Lines({H, SRecordLine('3', 0x08000000, {1, 2}), SRecordLine('3', 0x08000100, {3})}),
       O::Loaded,
       true,
       0,
       0x101,
       {{0, {1, 2}}, {0x100, {3}}}},
      {"HighBitsOfAnOriginOffTheMaskedZero",
       Lines({H, SRecordLine('3', 0x08020000, {1}), SRecordLine('3', 0x08020010, {2})}),
       O::Loaded,
       true,
       0x020000,
       0x11,
       {{0, {1}}, {0x10, {2}}}},
      // Masking would put these onto offset 0 over the first record.
      {"HighBitsOfALaterRecordDoNotWrap",
       Lines({H, SRecordLine('3', 0x00020000, {1, 2, 3}), SRecordLine('3', 0x08020000, {9})}),
       O::RecordError,
       true,
       0x020000,
       3,
       {{0, {1, 2, 3}}},
       E::PastImage,
       3},
      {"RecordTwoMiBOnDoesNotWrap",
       Lines({H, SRecordLine('3', 0x00020000, {1, 2, 3}), SRecordLine('3', 0x00220000, {9})}),
       O::RecordError,
       true,
       0x020000,
       3,
       {{0, {1, 2, 3}}},
       E::PastImage,
       3},
      {"Type1RecordsAreData",
       Lines({H, SRecordLine('1', 0, {1, 2}), SRecordLine('1', 2, {3}), SRecordLine('9', 0, {})}),
       O::Loaded,
       true,
       0,
       3,
       {{0, {1, 2, 3}}}},
      {"HeaderOnly", H, O::Loaded, false, 0, 0, {}},
      {"RecordsAfterTermination",
       Lines({H, SRecordLine('2', 0, {1}), SRecordLine('9', 0, {}), SRecordLine('8', 0, {}),
              SRecordLine('7', 0, {}), SRecordLine('2', 1, {2})}),
       O::Loaded,
       true,
       0,
       2,
       {{0, {1, 2}}}},
      // Every sector up to the last byte is sent, so the gap is part of the size.
      {"GapBetweenSectorsCountsToTheExtent",
       Lines({H, SRecordLine('2', 0, sixteen), SRecordLine('2', 0x10000, sixteenB)}),
       O::Loaded,
       true,
       0,
       65552,
       {{0, sixteen}, {65536, sixteenB}}},
      {"OverlapCountedOnceLaterByteStays",
       Lines({H, SRecordLine('2', 0, {1, 2, 3}), SRecordLine('2', 1, {7})}),
       O::Loaded,
       true,
       0,
       3,
       {{0, {1, 7, 3}}}},
      {"OutOfOrderAboveOrigin",
       Lines({H, SRecordLine('2', 0x100, {1}), SRecordLine('2', 0x300, {3}),
              SRecordLine('2', 0x200, {2})}),
       O::Loaded,
       true,
       0x100,
       0x201,
       {{0, {1}}, {0x100, {2}}, {0x200, {3}}}},
      {"OtherLinesSkipped",
       Lines({H, "", "not a record", "S", "S0 second header", SRecordLine('5', 1, {}),
              "S4 no such type", SRecordLine('2', 0, {5})}),
       O::Loaded,
       true,
       0,
       1,
       {{0, {5}}}},
      {"TextAfterChecksumIgnored",
       Lines({H, SRecordLine('2', 0, {5}) + " ; note"}),
       O::Loaded,
       true,
       0,
       1,
       {{0, {5}}}},
      {"LastLineWithoutLineEnd",
       H + "\n" + SRecordLine('2', 0, {5}),
       O::Loaded,
       true,
       0,
       1,
       {{0, {5}}}},
      {"RecordWithoutData",
       Lines({H, SRecordLine('2', 0x100, {}), SRecordLine('2', 0x101, {4})}),
       O::Loaded,
       true,
       0x100,
       2,
       {{1, {4}}}},
      {"LastImageByteReached",
       Lines({H, SRecordLine('2', 0, {1}), SRecordLine('2', 0x1FFFF0, fifteen)}),
       O::Loaded,
       true,
       0,
       0x1FFFFF,
       {{0, {1}}, {0x1FFFF0, fifteen}}},
      {"ChecksumErrorAfterOrigin",
       Lines({H, SRecordLine('2', 0x020000, {1}), SRecordLineWithChecksum('2', 0x020010, {2}, 0),
              SRecordLine('2', 0x020020, {3})}),
       O::RecordError,
       true,
       131072,
       0x11,
       {{0, {1}}, {0x10, {2}}},
       E::Checksum,
       3},

      {"EmptyText", "", O::NoHeader, false, 0, 0, {}},
      {"FirstLineNotHeader", Lines({SRecordLine('2', 0, {1}), H}), O::NoHeader, false, 0, 0, {}},
      {"BlankFirstLine", Lines({"", H, SRecordLine('2', 0, {1})}), O::NoHeader, false, 0, 0, {}},
      {"CrLfBlankFirstLine",
       Lines({"", H, SRecordLine('2', 0, {1})}, "\r\n"),
       O::NoHeader,
       false,
       0,
       0,
       {}},
      {"LoneS", Lines({"S", SRecordLine('2', 0, {1})}), O::NoHeader, false, 0, 0, {}},

      // Records that cannot be placed or read whole: nothing of them placed or counted.
      {"BelowOrigin",
       Lines({H, SRecordLine('2', 0x1000, {1}), SRecordLine('2', 0x0FFF, {2}),
              SRecordLine('2', 0x1001, {3})}),
       O::RecordError,
       true,
       0x1000,
       1,
       {{0, {1}}},
       E::BelowOrigin,
       3},
      {"PastImageEnd",
       Lines({H, SRecordLine('2', 0, {1}), SRecordLine('2', 0x1FFFF0, sixteen),
              SRecordLine('2', 1, {2})}),
       O::RecordError,
       true,
       0,
       1,
       {{0, {1}}},
       E::PastImage,
       3},
      // Straddling the end once gave "Checksum error".
      {"StraddlingTheImageEnd",
       Lines({H, SRecordLine('2', 0, {1}), SRecordLine('2', 0x1FFFF8, sixteen)}),
       O::RecordError,
       true,
       0,
       1,
       {{0, {1}}},
       E::PastImage,
       3},
      // Masked to 0x000800, below the origin; by its full address it fits.
      {"FullAddressNearTheImageEnd",
       Lines({H, SRecordLine('3', 0x1000, {1}), SRecordLine('3', 0x00200800, {2})}),
       O::Loaded,
       true,
       0x1000,
       0x1FF801,
       {{0, {1}}, {0x1FF800, {2}}}},
      {"FullAddressBelowTheOrigin",
       Lines({H, SRecordLine('3', 0x08001000, {1}), SRecordLine('3', 0x00001000, {2})}),
       O::RecordError,
       true,
       0x1000,
       1,
       {{0, {1}}},
       E::BelowOrigin,
       3},
      // Mixed as srec_cat writes them past 64 KiB.
      {"S1DataAmongS2AndS3",
       Lines({H, SRecordLine('1', 0xFFF0, sixteen), SRecordLine('2', 0x10000, sixteenB),
              SRecordLine('3', 0x10010, {7})}),
       O::Loaded,
       true,
       0xFFF0,
       0x21,
       {{0, sixteen}, {0x10, sixteenB}, {0x20, {7}}}},
      {"S1BelowTheOrigin",
       Lines({H, "", SRecordLine('2', 0x10, {2}), SRecordLine('1', 0, {1})}),
       O::RecordError,
       true,
       0x10,
       1,
       {{0, {2}}},
       E::BelowOrigin,
       4},
      {"S1WithoutDataBesideOthers",
       Lines({H, SRecordLine('1', 0, {}), SRecordLine('2', 0, {1})}),
       O::Loaded,
       true,
       0,
       1,
       {{0, {1}}}},
      {"CrLfEndsOneLine",
       Lines({H, SRecordLine('2', 0, {1}), "S208000010112233"}, "\r\n"),
       O::RecordError,
       true,
       0,
       1,
       {{0, {1}}},
       E::Malformed,
       3},
      {"LineShorterThanCount",
       Lines({H, SRecordLine('2', 0, {1}), "S208000010112233"}),
       O::RecordError,
       true,
       0,
       1,
       {{0, {1}}},
       E::Malformed,
       3},
      {"ChecksumDigitMissing",
       Lines({H, "S208000000112233444"}),
       O::RecordError,
       false,
       0,
       0,
       {},
       E::Malformed,
       2},
      {"LineEndInsideRecord",
       H + "\nS20800000011\r2233444D\n",
       O::RecordError,
       false,
       0,
       0,
       {},
       E::Malformed,
       2},
      {"CountOnly", Lines({H, "S2"}), O::RecordError, false, 0, 0, {}, E::Malformed, 2},
      {"HalfCount", Lines({H, "S20"}), O::RecordError, false, 0, 0, {}, E::Malformed, 2},
      {"CountBelowAddressS2",
       Lines({H, "S2030000FC"}),
       O::RecordError,
       false,
       0,
       0,
       {},
       E::Malformed,
       2},
      {"CountBelowAddressS3",
       Lines({H, "S304000000FB"}),
       O::RecordError,
       false,
       0,
       0,
       {},
       E::Malformed,
       2},
      {"CountZero", Lines({H, "S200FF"}), O::RecordError, false, 0, 0, {}, E::Malformed, 2},
  };
}

class DecodeImageTextTest : public testing::TestWithParam<DecodeCase> {};

}  // namespace

TEST_P(DecodeImageTextTest, PlacesCountsAndEnds) {
  const DecodeCase& c = GetParam();
  ImageBuffer buffer;
  const ImageLoadResult result = buffer.Decode(c.szText);
  EXPECT_EQ(result.eOutcome, c.eOutcome);
  EXPECT_EQ(result.bOriginTaken, c.bOriginTaken);
  EXPECT_EQ(result.nOrigin, c.nOrigin);
  // An origin of 0 is not reported even though it was taken.
  EXPECT_EQ(result.ReportsOrigin(), c.bOriginTaken && c.nOrigin != 0);
  EXPECT_EQ(result.nSizeOfProgFile, c.nSize);
  EXPECT_EQ(result.eRecordError, c.eError);
  EXPECT_EQ(result.nErrorLine, c.nErrorLine);

  // Starts from a full image of fill bytes, so stray writes and a skipped fill both show. Rows
  // with NoHeader place nothing and thus require the fill even when the load is refused.
  Bytes expected(kImageSizeBytes, kImageFillByte);
  for (const auto& [nOffset, bytes] : c.placed) {
    std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(nOffset));
  }
  // Comparing by hand yields the first differing offset. EXPECT_EQ on the vectors would try to
  // print their contents instead.
  const auto mismatch = std::mismatch(expected.begin(), expected.end(), buffer.Raw().begin());
  EXPECT_TRUE(mismatch.first == expected.end())
      << "first differing offset " << (mismatch.first - expected.begin());
}

// A file read in pieces of whole lines (each line alone, and two halves cut
// after an LF) gives the whole text's result and image.
TEST_P(DecodeImageTextTest, InPiecesGivesTheWholeTextsResult) {
  const DecodeCase& c = GetParam();
  ImageBuffer whole;
  const ImageLoadResult expected = whole.Decode(c.szText);
  std::vector<std::vector<std::string>> splits(2);
  for (std::size_t nFrom = 0; nFrom < c.szText.size();) {
    const std::size_t nLf = c.szText.find('\n', nFrom);
    const std::size_t nTo = nLf == std::string::npos ? c.szText.size() : nLf + 1;
    splits[0].push_back(c.szText.substr(nFrom, nTo - nFrom));
    nFrom = nTo;
  }
  const std::size_t nHalf = c.szText.find('\n', c.szText.size() / 2);
  splits[1] = nHalf == std::string::npos ? std::vector<std::string>{c.szText}
                                         : std::vector<std::string>{c.szText.substr(0, nHalf + 1),
                                                                    c.szText.substr(nHalf + 1)};
  for (const std::vector<std::string>& pieces : splits) {
    ImageBuffer buffer;
    ImageTextDecoder decoder(buffer.Span());
    for (const std::string& szPiece : pieces) {
      if (!decoder.Feed(szPiece)) break;
    }
    const ImageLoadResult result = decoder.Finish();
    EXPECT_EQ(result.eOutcome, expected.eOutcome) << pieces.size() << " pieces";
    EXPECT_EQ(result.eRecordError, expected.eRecordError);
    EXPECT_EQ(result.nErrorLine, expected.nErrorLine);
    EXPECT_EQ(result.bOriginTaken, expected.bOriginTaken);
    EXPECT_EQ(result.nOrigin, expected.nOrigin);
    EXPECT_EQ(result.nSizeOfProgFile, expected.nSizeOfProgFile);
    EXPECT_TRUE(buffer.Raw() == whole.Raw()) << pieces.size() << " pieces";
  }
}

INSTANTIATE_TEST_SUITE_P(Records, DecodeImageTextTest, testing::ValuesIn(DecodeCases()),
                         [](const testing::TestParamInfo<DecodeCase>& info) {
                           // GoogleTest uses this as part of the test name, so each szName must be
                           // unique and consist of letters, digits and underscores.
                           return info.param.szName;
                         });

TEST(DecodeImageText, EveryLineEndAndRecordTypeGivesTheSameImage) {
  // The image is longer than 65536 bytes, so its addresses need more than 16 bits. 70,000 is also
  // 1891 * 37 + 33, so with 37 bytes per line the last record is a short one.
  const Bytes image = MakeImage(70'000, "V3.1 line ends");
  struct Case {
    char cDataType;
    std::uint32_t nOrigin;
    const char* szLineEnd;
    bool bTermination;
  };
  // "\n\n" and "\n\r" leave an empty line after each record, which the decoder must skip. The
  // origins differ while the expected image does not, because bytes are placed relative to the
  // origin.
  const Case cases[] = {
      {'2', 0, "\n", true},        {'2', 0, "\r\n", true},       {'2', 0, "\r", true},
      {'3', 0x8000, "\r\n", true}, {'3', 0x8000, "\n\n", false}, {'2', 0x020000, "\n\r", true},
  };
  for (const Case& c : cases) {
    SRecordFileOptions options;
    options.cDataType = c.cDataType;
    options.nOrigin = c.nOrigin;
    options.nBytesPerLine = 37;
    options.szLineEnd = c.szLineEnd;
    options.bTermination = c.bTermination;
    ImageBuffer buffer;
    const ImageLoadResult result = buffer.Decode(SRecordFile(image, options));
    SCOPED_TRACE(testing::Message() << c.cDataType << " origin " << c.nOrigin);
    ASSERT_EQ(result.eOutcome, ImageLoadOutcome::Loaded);
    EXPECT_EQ(result.nOrigin, c.nOrigin);
    EXPECT_EQ(result.nSizeOfProgFile, 70'000);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), buffer.Raw().begin()));
    EXPECT_TRUE(std::all_of(buffer.Raw().begin() + 70'000, buffer.Raw().end(),
                            [](std::uint8_t b) { return b == kImageFillByte; }));
    // The version text is the 52 bytes after the four marker characters, here offsets 20 to 71, so
    // the marker itself sits at 16.
    EXPECT_EQ(FindVersionText(buffer.View(), result.nSizeOfProgFile),
              std::string(image.begin() + 20, image.begin() + 72));
  }
}

TEST(DecodeImageText, TruncatedTextIsNeverReadPastItsEnd) {
  // Each prefix sits in a buffer of its exact size, so a read past the text
  // or past a line's end shows under the address sanitizer.
  const std::string szFile =
      Lines({Header(), SRecordLine('3', 0x100, {1, 2, 3, 4}), SRecordLine('2', 0x104, {5, 6})});
  ImageBuffer buffer;
  // Runs up to and including the full size, so the uncut text is checked as well.
  for (std::size_t n = 0; n <= szFile.size(); ++n) {
    const std::vector<char> text(szFile.begin(), szFile.begin() + static_cast<std::ptrdiff_t>(n));
    std::fill(buffer.Raw().begin(), buffer.Raw().end(), 0xA5);
    const ImageLoadResult result =
        DecodeImageText(std::string_view(text.data(), text.size()), buffer.Span());
    // A cut inside the header still leaves a header; a cut inside a record
    // leaves a short record, unless only its "S" or nothing of it is left.
    const std::size_t nLastLine = szFile.rfind('\n', n == 0 ? 0 : n - 1);
    ImageLoadOutcome eExpected = ImageLoadOutcome::Loaded;
    if (nLastLine == std::string::npos || nLastLine >= n) {
      // "S0" alone already counts as a header, so just the prefixes "" and "S" are refused.
      if (n < 2) eExpected = ImageLoadOutcome::NoHeader;
    } else if (n - nLastLine - 1 >= 2 && n < szFile.size() && szFile[n] != '\n') {
      // Reached when at least two characters follow the last line end and the cut is not exactly
      // at the end of a record. With a line end at index 16, n = 18 leaves "S", which is skipped
      // as another line, but n = 19 leaves "S3", a record that is too short.
      eExpected = ImageLoadOutcome::RecordError;
    }
    EXPECT_EQ(result.eOutcome, eExpected) << n;
    EXPECT_GE(result.nSizeOfProgFile, 0);
  }
}

TEST(DecodeImageText, DamagedFilesNeverCrashOrCountNegative) {
  const std::string szFile = SRecordFile(
      MakeImage(300, "V1"),
      {.cDataType = '3', .nOrigin = 0x1FFE00, .nBytesPerLine = 40, .szLineEnd = "\r\n"});
  // Mixes line ends, valid digits, record types, a lower-case digit, a NUL and 0xFF, which is
  // negative where char is signed. These can split lines, alter counts and addresses or break
  // checksums.
  const char kNasty[] = {'\r', '\n', '0', 'F', 'f', 'S', '2', '3', ' ', '\0', '\xFF', 'G'};
  // The fixed seed makes each run produce the same damage, so a failure can be repeated. The
  // generator relies on unsigned arithmetic wrapping.
  std::uint32_t nSeed = 12345;
  const auto next = [&nSeed] { return nSeed = nSeed * 1103515245U + 12345U; };
  ImageBuffer buffer;
  // Shows that the undamaged text loads, so the rounds below start from a valid file.
  ASSERT_EQ(buffer.Decode(szFile).eOutcome, ImageLoadOutcome::Loaded);
  for (int i = 0; i < 200; ++i) {
    std::string szDamaged = szFile;
    for (int k = 0; k < 1 + i % 4; ++k) {
      // The modulus cannot become zero: a round makes at most four edits of at most seven
      // characters, far less than the 600 hex digits of the data alone.
      const std::size_t nAt = next() % szDamaged.size();
      // Every fifth round removes characters, which shifts the rest of the text. The other rounds
      // overwrite in place and keep the length.
      if (i % 5 == 0) {
        szDamaged.erase(nAt, 1 + next() % 7);
      } else {
        szDamaged[nAt] = kNasty[next() % sizeof kNasty];
      }
    }
    // A std::string has a readable terminator behind its text that would hide a read one character
    // too far. The vector has none.
    const std::vector<char> text(szDamaged.begin(), szDamaged.end());
    const ImageLoadResult result =
        DecodeImageText(std::string_view(text.data(), text.size()), buffer.Span());
    // Only the bounds are checked, since damage may still leave a file that loads.
    EXPECT_GE(result.nSizeOfProgFile, 0);
    EXPECT_LE(result.nSizeOfProgFile, static_cast<std::int32_t>(kImageSizeBytes));
  }
}

TEST(SectorCount, OneMoreThanTheWholeSectors) {
  // The count is nSize / 65536 + 1, so an exact multiple gets one sector more: 65535 gives 1 and
  // 65536 gives 2. Size 0 still counts one sector.
  const std::pair<std::int32_t, std::int32_t> cases[] = {
      {0, 1}, {32, 1}, {65535, 1}, {65536, 2}, {100000, 2}, {2'031'615, 31}, {2'031'616, 32},
  };
  for (const auto& [nSize, nSectors] : cases) EXPECT_EQ(SectorCount(nSize), nSectors) << nSize;
}

// Version scans.

TEST(FindVersionText, ByteMarkerNeedsFiftySevenLoadedBytes) {
  // Marker and text take 4 + 52 = 56 bytes, yet a start is accepted only with 57 loaded bytes from
  // it on. At length 56 the complete text is present and still not found.
  for (const std::size_t nLength : {56U, 57U}) {
    const Bytes image = MakeImage(nLength, "V1", 0);
    ImageBuffer buffer;
    const ImageLoadResult result = buffer.Decode(SRecordFile(image));
    ASSERT_EQ(result.nSizeOfProgFile, static_cast<std::int32_t>(nLength));
    const std::string szExpected =
        nLength == 57 ? std::string(image.begin() + 4, image.begin() + 56) : std::string();
    EXPECT_EQ(FindByteVersionText(buffer.View(), result.nSizeOfProgFile), szExpected);
    EXPECT_EQ(FindVersionText(buffer.View(), result.nSizeOfProgFile), szExpected);
  }
}

TEST(FindVersionText, FirstByteMarkerWinsAndBytesAreKeptAsTheyAre) {
  ImageBuffer buffer;
  Bytes& image = buffer.Raw();
  std::fill(image.begin(), image.end(), 0x00);
  // The explicit length 9 keeps the embedded NUL, at which the string would otherwise end. With 47
  // more characters this makes 4 marker and 52 text bytes. Unlike the wide scan, the byte scan
  // neither stops at nor replaces unprintable bytes.
  const std::string szFirst = std::string("@(#)V1\0\x01\xFE", 9) + std::string(47, 'x');
  std::copy(szFirst.begin(), szFirst.end(), image.begin() + 3);
  const std::string szSecond = "@(#)V2";
  std::copy(szSecond.begin(), szSecond.end(), image.begin() + 80);
  const std::string szText = FindVersionText(buffer.View(), 200);
  ASSERT_EQ(szText.size(), kVersionTextLength);
  EXPECT_EQ(szText, szFirst.substr(4));
}

TEST(FindVersionText, WideTextEndsInBlanksAtTheFirstNonPrintable) {
  struct Case {
    std::string szStored;  // after the marker, in 16-bit characters
    std::string szExpected;
  };
  // Each result is 52 characters long: "V1.2" gets 48 blanks, and the 62 characters starting with
  // "~ " are cut. '~' is kept as printable while 0x7F ends the text. "AB\x01" is a separate
  // literal because the hex escape would otherwise swallow the following "CD".
  const Case cases[] = {
      {std::string("V1.2\0", 5), "V1.2" + Blanks(48)},
      {std::string("AB\x01"
                   "CD",
                   5),
       "AB" + Blanks(50)},
      {"~ " + std::string(60, 'z'), "~ " + std::string(50, 'z')},
      {std::string("Q\x7F", 2), "Q" + Blanks(51)},
  };
  for (const Case& c : cases) {
    ImageBuffer buffer;
    buffer.Decode(SRecordFile(MakeImage(200)));  // a pattern image without a marker
    PutWide(buffer.Raw(), 10, c.szStored);
    // The zero high bytes between the marker characters keep the byte scan from matching, so the
    // combined search falls back to the wide one.
    EXPECT_EQ(FindByteVersionText(buffer.View(), 200), "");
    EXPECT_EQ(FindWideVersionText(buffer.View(), 200), c.szExpected);
    EXPECT_EQ(FindVersionText(buffer.View(), 200), c.szExpected);
  }
}

TEST(FindVersionText, ByteMarkerIsPreferredOverAnEarlierWideOne) {
  ImageBuffer buffer;
  // The byte marker at 200 has 100 loaded bytes from its start on, enough for the 57 the scan
  // needs.
  buffer.Decode(SRecordFile(MakeImage(300, "BYTE", 200)));
  PutWide(buffer.Raw(), 0, std::string("WIDE\0", 5));
  const std::string szText = FindVersionText(buffer.View(), 300);
  EXPECT_EQ(szText.substr(0, 4), "BYTE");
  EXPECT_EQ(FindWideVersionText(buffer.View(), 300), "WIDE" + Blanks(48));
}

TEST(FindVersionText, WideScanReadsPastTheLoadedBytes) {
  // L = 57: the marker at 0 is found and the text comes from bytes beyond L,
  // whether fill (blanks) or data.
  ImageBuffer buffer;
  // A header-only load leaves the whole buffer as fill, so the positions after the bare marker
  // hold no printable text.
  buffer.Decode(Header());
  PutWide(buffer.Raw(), 0, "");
  EXPECT_EQ(FindWideVersionText(buffer.View(), 57), Blanks(52));
  // The 52 wide characters occupy bytes 8 to 111, well beyond the 57 passed as the loaded size.
  PutWide(buffer.Raw(), 0, std::string(52, 'A'));
  EXPECT_EQ(FindWideVersionText(buffer.View(), 57), std::string(52, 'A'));
  // The wide scan has the same minimum of 57 bytes from the start of the marker, although its own
  // marker and text are longer.
  EXPECT_EQ(FindWideVersionText(buffer.View(), 56), "");
}

TEST(FindVersionText, ScansStayInsideTheImageBuffer) {
  // A caller's L may exceed the buffer: starts stop at its end, and wide text
  // positions beyond it give blanks.
  ImageBuffer buffer;
  Bytes& image = buffer.Raw();
  std::fill(image.begin(), image.end(), 0x00);
  // The last start that still has 57 bytes of buffer from it on.
  const std::size_t nLastStart = kImageSizeBytes - 57;
  // Sets the low bytes of the wide text. From offset 8 after the start, 49 bytes remain, which
  // hold 24 whole characters and one odd byte. The other 28 of the 52 positions lie outside and
  // come back as blanks.
  for (std::size_t i = nLastStart + 9; i < kImageSizeBytes; i += 2) image[i] = 'A';
  image[nLastStart + 1] = '@';
  image[nLastStart + 3] = '(';
  image[nLastStart + 5] = '#';
  image[nLastStart + 7] = ')';
  const std::string szWide = std::string(24, 'A') + Blanks(28);
  EXPECT_EQ(FindVersionText(buffer.View(), static_cast<std::int32_t>(kImageSizeBytes)), szWide);
  EXPECT_EQ(FindVersionText(buffer.View(), INT32_MAX), szWide);

  const std::string szMarker = "@(#)";
  // One byte after the last allowed start. Marker and text would just fit, but the 57-byte rule
  // rejects it.
  std::copy(szMarker.begin(), szMarker.end(), image.begin() + (kImageSizeBytes - 56));
  EXPECT_EQ(FindByteVersionText(buffer.View(), INT32_MAX), "");
  std::copy(szMarker.begin(), szMarker.end(), image.begin() + nLastStart);
  // The expected text is read from the image because the earlier marker has left its ')' as the
  // first text byte.
  EXPECT_EQ(FindByteVersionText(buffer.View(), INT32_MAX),
            std::string(image.begin() + nLastStart + 4, image.begin() + nLastStart + 56));
}

TEST(FindVersionText, EmptyWithoutAMarker) {
  ImageBuffer buffer;
  const ImageLoadResult result = buffer.Decode(SRecordFile(MakeImage(5000)));
  EXPECT_EQ(FindVersionText(buffer.View(), result.nSizeOfProgFile), "");
  // A size of zero or below allows no start, so the scan must return empty rather than treat -1 as
  // a huge unsigned length.
  EXPECT_EQ(FindVersionText(buffer.View(), 0), "");
  EXPECT_EQ(FindVersionText(buffer.View(), -1), "");
}

TEST(FindVersionText, TypeOneOnlyFileHasItsVersion) {
  SRecordFileOptions options;
  options.cDataType = '1';
  ImageBuffer buffer;
  const Bytes image = MakeImage(500, "V9");
  const ImageLoadResult result = buffer.Decode(SRecordFile(image, options));
  ASSERT_EQ(result.eOutcome, ImageLoadOutcome::Loaded);
  EXPECT_EQ(result.nSizeOfProgFile, 500);
  EXPECT_EQ(FindVersionText(buffer.View(), result.nSizeOfProgFile),
            std::string(image.begin() + 20, image.begin() + 72));
}

TEST(FindVersionMarkerInTail, TheMarkerThatTheScansPassOver) {
  Bytes image(200, 0);
  std::copy_n("@(#)", 4, image.begin() + 143);  // 57 bytes from the end: found by the scans
  EXPECT_EQ(FindVersionMarkerInTail(image), kNoVersionMarker);
  std::copy_n("@(#)", 4, image.begin() + 144);  // 56: passed over
  EXPECT_EQ(FindVersionMarkerInTail(image), 144U);
  EXPECT_EQ(FindVersionMarkerInTail(Bytes{'@', '(', '#', ')'}), 0U);
  EXPECT_EQ(FindVersionMarkerInTail(Bytes{'@', '(', '#'}), kNoVersionMarker);
}
