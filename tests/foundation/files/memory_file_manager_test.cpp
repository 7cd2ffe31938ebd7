/*
 * Tests an in-memory file manager whose files keep their bytes in 16384-byte blocks, take 64-bit
 * positions and exist only as entries in the manager's name table. The fixture creates streams
 * through that table and casts each stream's file to TBRNMemoryFile so that a test can inspect its
 * blocks and allocation directly.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/file_test_support.h"
#include "foundation/text/exception.h"
#include "foundation/files/memory_file_manager.h"

namespace brn {
namespace {

using testing::FileError;

class MemoryFileManagerTest : public ::testing::Test {
 protected:
  TBRNMemoryFileManager manager{nullptr};

  std::unique_ptr<TBRNFileStream> Create(const std::string& name) {
    return manager.CreateFile(name, false, false, false);
  }
  // A reference dynamic_cast throws std::bad_cast if the stream holds another kind of file, so the
  // test fails loudly rather than reading the wrong fields.
  static TBRNMemoryFile& FileOf(TBRNFileStream& stream) {
    return dynamic_cast<TBRNMemoryFile&>(*stream.File);
  }
};

TEST_F(MemoryFileManagerTest, ContentsLiveInBlocksOf16K) {
  struct Case {
    int32_t written;
    size_t blocks;
  };
  // Allocation grows in whole blocks: 16385 bytes fill one block and spill 1 byte into a second,
  // and 40000 bytes need three blocks of 16384, since two hold only 32768.
  const Case cases[] = {{0, 0}, {1, 1}, {16384, 1}, {16385, 2}, {40000, 3}};
  for (const Case& c : cases) {
    auto stream = Create("/m/a.dat");
    std::string data(size_t(c.written), 'x');
    stream->Write(data.data(), c.written);
    EXPECT_EQ(FileOf(*stream).Blocks.size(), c.blocks) << c.written;
    EXPECT_EQ(FileOf(*stream).Allocated, int64_t(c.blocks) * 16384);
  }
  // Bytes that cross a block boundary come back in one read.
  auto stream = Create("/m/b.dat");
  std::string data(20000, '\0');
  // Multiplying the index by 7 gives neighbouring bytes different values, so a read that stitches
  // blocks in the wrong order or at the wrong offset would not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  stream->Write(data.data(), int32_t(data.size()));
  std::string back(300, '\0');
  // The read starts at 16234, so 150 bytes come from the first block and 150 from the second.
  stream->SetPosition(16384 - 150);
  EXPECT_EQ(stream->Read(back.data(), 300), 300);
  EXPECT_EQ(back, data.substr(16384 - 150, 300));
  stream->SetSize(0);
  EXPECT_EQ(FileOf(*stream).Allocated, 0);
  EXPECT_TRUE(FileOf(*stream).Blocks.empty());
}

TEST_F(MemoryFileManagerTest, NegativePositionsReadNothingAndRefuseWrites) {
  auto stream = Create("/m/a.dat");
  stream->Write("abc", 3);
  // Seeking to -2 succeeds, but a read there returns 0 and leaves the position unchanged, and a
  // write throws without changing the size.
  EXPECT_EQ(stream->Seek(0, -2), -2);
  char buffer[3];
  EXPECT_EQ(stream->Read(buffer, 3), 0);
  EXPECT_EQ(stream->GetPosition(), -2);
  EXPECT_THROW(stream->Write("z", 1), std::out_of_range);
  EXPECT_EQ(stream->GetSize(), 3);
  // Adding INT64_MIN to the position -2 would overflow, so the seek is refused.
  EXPECT_THROW(stream->Seek(1, INT64_MIN), std::out_of_range);
  EXPECT_THROW(stream->SetSize(-1), std::out_of_range);
}

TEST_F(MemoryFileManagerTest, PositionsAreSixtyFourBit) {
  auto stream = Create("/m/a.dat");
  // 5000000000 is above 2^32, so the position is not cut to 32 bits; seeking from the end gives
  // the same value because the file stays empty.
  EXPECT_EQ(stream->Seek(0, 5000000000), 5000000000);
  char buffer[1];
  EXPECT_EQ(stream->Read(buffer, 1), 0);
  EXPECT_EQ(stream->Seek(2, 5000000000), 5000000000);
}

TEST_F(MemoryFileManagerTest, NamesLiveOnlyInTheTable) {
  EXPECT_EQ(FileError([&] { manager.OpenFile("/m/never.dat", false, false, false); }),
            "File manager error (File /m/never.dat not found)");
  EXPECT_THROW(manager.RenameFile("/m/never.dat", "/m/other.dat"), EBRNException);
  {
    auto stream = Create("/m/a.dat");
    EXPECT_EQ(stream->GetFileCreated(), 0);
    EXPECT_EQ(stream->GetFileModified(), 0);
  }
  // Closing a stream keeps its name registered; only DeleteFile removes it, and any directory
  // counts as existing.
  EXPECT_EQ(manager.Count(), 1);  // closed, still registered
  EXPECT_TRUE(manager.DirectoryExists("/anything"));
  EXPECT_TRUE(manager.ForceDirectory("/anything/else"));
  manager.DeleteFile("/m/a.dat");
  EXPECT_EQ(manager.Count(), 0);
}

// Names are kept sorted and searched; the comparison skips equal runs of
// bytes before it maps the separators. Random names over few letters, both
// separators and bytes above 0x7F, behind one long shared prefix, against a
// set of the names with their separators mapped: every lookup, create and
// delete must agree with it.
TEST_F(MemoryFileManagerTest, LookupsAgreeWithNamesCompareMappedByteForByte) {
  std::mt19937 random(20261213);
  const std::string prefix = "/a/folder/with/a/rather/long/shared/prefix/";
  // The reference set orders bytes above 0x7F as unsigned, so the manager's lookups must agree
  // with that order.
  const std::string letters = std::string("ab/\\A") + char(0x80) + char(0xFF);
  auto randomName = [&] {
    // One name in three cuts the prefix at a random point, so names also differ before the long
    // shared run.
    const size_t kept = random() % 3 == 0 ? random() % prefix.size() : prefix.size();
    std::string name = prefix.substr(0, kept);
    const size_t length = random() % 20;
    for (size_t i = 0; i < length; ++i) name += letters[random() % letters.size()];
    return name;
  };
  auto mapped = [](std::string name) {
    for (char& c : name)
      if (c == '\\') c = '/';
    return name;
  };
  auto respelled = [&](std::string name) {
    for (char& c : name)
      if ((c == '/' || c == '\\') && random() % 2 == 0) c = c == '/' ? '\\' : '/';
    return name;
  };
  std::set<std::string> reference;
  std::vector<std::string> created;
  for (int round = 0; round < 600; ++round) {
    const std::string name = randomName();
    // A prefix cut to nothing followed by zero letters gives an empty name, which is skipped.
    if (name.empty()) continue;
    Create(name);
    // Names that differ only in their separators collapse into one entry here, so the count check
    // shows the manager merged them too.
    reference.insert(mapped(name));
    created.push_back(name);
  }
  ASSERT_EQ(manager.Count(), int32_t(reference.size()));
  for (const std::string& name : created) EXPECT_TRUE(manager.FileExists(respelled(name))) << name;
  for (int round = 0; round < 2000; ++round) {
    const std::string name = randomName();
    EXPECT_EQ(manager.FileExists(name), reference.count(mapped(name)) == 1) << name;
  }
  for (size_t i = 0; i < created.size(); i += 2) {
    // erase returns 1 only for the first copy of a duplicate name, so DeleteFile is never called
    // for a name already gone.
    if (reference.erase(mapped(created[i])) == 1) manager.DeleteFile(respelled(created[i]));
  }
  ASSERT_EQ(manager.Count(), int32_t(reference.size()));
  for (const std::string& name : created)
    EXPECT_EQ(manager.FileExists(name), reference.count(mapped(name)) == 1) << name;
}

}  // namespace
}  // namespace brn
