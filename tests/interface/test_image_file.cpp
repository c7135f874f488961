#include "interface/ImageFile.h"

#include "support/SRecordBuilder.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

using namespace Bootloader;
using BootloaderTest::TempFile;

TEST(ReadImageFile, ReadsTheWholeFileAsBytes) {
  // Zero bytes, bytes above 0x7F and a file larger than one read chunk.
  const std::string szSmall = std::string("S0030000FC\r\nS2\0\xFF\rend", 20);
  const std::string szLarge(200 * 1024 + 7, 'S');
  for (const std::string& szContent : {szSmall, szLarge, std::string()}) {
    const TempFile file(szContent);
    ImageFileBytes content;
    ASSERT_TRUE(ReadImageFile(TempFile("old").Path(), content).Ok());
    const ImageFileRead read = ReadImageFile(file.Path(), content);
    EXPECT_TRUE(read.Ok());
    EXPECT_EQ(read.nOsError, 0);
    EXPECT_EQ(content.Text(), szContent);
  }
}

TEST(ReadImageFile, TellsWhyAFileCannotBeRead) {
  const TempFile file("S0030000FC\n");
  const std::filesystem::path folder = std::filesystem::path(file.Path()).parent_path();
  struct Case {
    std::string szPath;
    ImageFileReadOutcome eOutcome;
    int nOsError;
  };
  std::vector<Case> cases = {
      {(folder / "missing.s19").string(), ImageFileReadOutcome::NoFile, ENOENT},
      {file.Path() + "/inside", ImageFileReadOutcome::NoFile, ENOENT},  // a file as a folder
      {"", ImageFileReadOutcome::NoFile, ENOENT},
      {folder.string(), ImageFileReadOutcome::NotRegular, EISDIR},
  };
#ifndef _WIN32  // Windows has no FIFO in the file system
  const std::string szFifo = (folder / "fifo").string();
  ASSERT_EQ(mkfifo(szFifo.c_str(), 0600), 0);
  cases.push_back({szFifo, ImageFileReadOutcome::NotRegular, EINVAL});  // not opened: never blocks
#endif
  for (const Case& c : cases) {
    ImageFileBytes content;
    ASSERT_TRUE(ReadImageFile(file.Path(), content).Ok());
    const ImageFileRead read = ReadImageFile(c.szPath, content);
    EXPECT_EQ(read.eOutcome, c.eOutcome) << c.szPath;
    EXPECT_EQ(read.nOsError, c.nOsError) << c.szPath;
    EXPECT_EQ(content.Text(), "") << c.szPath;
  }
}

TEST(ReadImageFile, FileWithoutReadPermissionCannotBeRead) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps read access in ACLs, not in permission bits";
#else
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
#endif
  const TempFile file("S0030000FC\n");
  std::filesystem::permissions(file.Path(), std::filesystem::perms::none);
  ImageFileBytes content;
  const ImageFileRead read = ReadImageFile(file.Path(), content);
  EXPECT_EQ(read.eOutcome, ImageFileReadOutcome::Unreadable);
  EXPECT_EQ(read.nOsError, EACCES);
  EXPECT_EQ(content.Text(), "");
}

TEST(ReadImageFileLines, PiecesAreWholeLinesThatMakeTheFile) {
  // CR LF and LF ends, a last line without one, and a line longer than the
  // reader's buffer.
  const std::string szLong(300 * 1024, 'S');
  const std::string szContent =
      "S0030000FC\r\nS1\n" + szLong + "\n" + std::string(100, 'x') + "\ntail";
  const TempFile file(szContent);
  std::string szJoined;
  std::size_t nPieces = 0;
  bool bLastSeen = false;
  const ImageFileRead read =
      ReadImageFileLines(file.Path(), [&](std::string_view szPiece, bool bLast) {
        EXPECT_FALSE(bLastSeen) << "nothing comes after the last piece";
        bLastSeen = bLast;
        if (!bLast) {
          EXPECT_EQ(szPiece.back(), '\n');
        }
        szJoined.append(szPiece);
        ++nPieces;
        return true;
      });
  EXPECT_TRUE(read.Ok());
  EXPECT_TRUE(bLastSeen);
  EXPECT_GT(nPieces, 1U);
  EXPECT_EQ(szJoined, szContent);

  // Stopped after the first piece, the read is still whole as far as it went.
  std::size_t nCalls = 0;
  EXPECT_TRUE(ReadImageFileLines(file.Path(), [&](std::string_view, bool) {
                ++nCalls;
                return false;
              }).Ok());
  EXPECT_EQ(nCalls, 1U);
  // A path that cannot be read tells why, as ReadImageFile does.
  const ImageFileRead missing =
      ReadImageFileLines(file.Path() + ".missing", [](std::string_view, bool) { return true; });
  EXPECT_EQ(missing.eOutcome, ImageFileReadOutcome::NoFile);
  EXPECT_EQ(missing.nOsError, ENOENT);
}
