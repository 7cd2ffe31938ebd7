/*
 * Checks the path helpers against a table of paths and a few direct calls: splitting a path into
 * directory, file name and extension, removing, replacing or appending an extension, and adding or
 * removing a trailing separator. The cases show that slash and backslash both count as separators,
 * that extension matching ignores case, and that surrounding spaces are trimmed first.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/files/path_helpers.h"

namespace brn {
namespace {

TEST(PathHelpersTest, TakingPathsApart) {
  struct Case {
    const char* path;
    bool relative;
    const char* directory;
    const char* fileName;
    const char* extension;
  };
  // A path without any separator is both its own directory and its own file name, and "/top" has
  // an empty directory.
  const Case cases[] = {
      {"C:\\Data\\file.dat", false, "C:\\Data", "file.dat", ".dat"},
      {"/srv/data/file.tar.gz", false, "/srv/data", "file.tar.gz", ".gz"},
      {"\\share\\x", false, "\\share", "x", ""},
      {"data/x.y", true, "data", "x.y", ".y"},
      {"plain", true, "plain", "plain", ""},
      // A dot in a directory name is no extension.
      {"C:\\a.b\\file", false, "C:\\a.b", "file", ""},
      {"D:/a", false, "D:", "a", ""},
      // The last separator counts, whichever kind it is; one at either end.
      {"/srv\\mixed/last\\name.txt", false, "/srv\\mixed/last", "name.txt", ".txt"},
      {"/srv/folder/", false, "/srv/folder", "", ""},
      {"/top", false, "", "top", ""},
  };
  // Both file-name helpers must agree on every row, and streaming the path into each expectation
  // names the failing row.
  for (const Case& c : cases) {
    EXPECT_EQ(IsRelativePath(c.path), c.relative) << c.path;
    EXPECT_EQ(ExtractPathDirectory(c.path), c.directory) << c.path;
    EXPECT_EQ(ExtractPathFileName(c.path), c.fileName) << c.path;
    EXPECT_EQ(PathFileNamePart(c.path), c.fileName) << c.path;
    EXPECT_EQ(ExtractPathExtension(c.path), c.extension) << c.path;
  }
}

TEST(PathHelpersTest, ChangingExtensions) {
  EXPECT_EQ(RemoveFileExtension("C:\\a.b\\file", ""), "C:\\a.b\\file");
  EXPECT_EQ(RemoveFileExtension("C:\\a\\file.DAT", ".dat"), "C:\\a\\file");
  EXPECT_EQ(RemoveFileExtension("C:\\a\\file.dat", ".idx"), "C:\\a\\file.dat");
  // An empty extension argument removes whatever extension the name has.
  EXPECT_EQ(RemoveFileExtension("file.dat", ""), "file");
  EXPECT_EQ(ReplaceFileExtension("x/file.dat", ".idx"), "x/file.idx");
  EXPECT_EQ(ReplaceFileExtension("x.d/file", ".idx"), "x.d/file");
  // The existing extension is swapped only when it matches the second argument; otherwise, as in
  // the next line, the new one follows the whole trimmed name.
  EXPECT_EQ(AppendFileExtension("x.BRNBkp", ".brnbkp", ".Tmp"), "x.Tmp");
  EXPECT_EQ(AppendFileExtension(" x.dat ", ".brnbkp", ".Tmp"), "x.dat.Tmp");
  EXPECT_EQ(AppendFileExtension("x", "", ".Tmp"), "x.Tmp");
  EXPECT_EQ(ExtractBaseFileName("C:\\Data\\cat.BRNCat", ".brncat"), "cat");
  EXPECT_EQ(ExtractBaseFileName("/data/cat.x", ""), "cat");
}

TEST(PathHelpersTest, TrailingSeparators) {
  EXPECT_EQ(RemoveTrailingBackslash("C:\\Data\\"), "C:\\Data");
  EXPECT_EQ(RemoveTrailingBackslash(" /srv/ "), "/srv");
  EXPECT_EQ(AddTrailingBackslash(" C:\\Data "), "C:\\Data\\");
  EXPECT_EQ(AddTrailingBackslash("C:\\Data\\"), "C:\\Data\\");
  EXPECT_EQ(AddTrailingBackslash("/srv/data"), "/srv/data/");
  // With no separator in the path, a backslash is added.
  EXPECT_EQ(AddTrailingBackslash("data"), "data\\");
  // Blank input trims to empty and gains no separator.
  EXPECT_EQ(AddTrailingBackslash("  "), "");
}

}  // namespace
}  // namespace brn
