// The local store: listing with backup and update headers, transfers,
// copies, file names, drop and rename.
#include "sessions/stores/local_store_manager.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/core/memory_stream.h"
#include "foundation/files/file_manager.h"
#include "foundation/text/exception.h"
#include "metadata/config/stores.h"
#include "sessions/stores/store_file_headers.h"
#include "sessions/stores/store_test_support.h"

namespace brn::testing {
namespace {

namespace fs = std::filesystem;

class LocalStoreTest : public StoreSessionTest {
 protected:
  void SetUp() override {
    StoreSessionTest::SetUp();
    // Each test starts from a store named Archive whose folder is also Archive, opened once with a
    // shared lock; the first test relies on this so that OpenCount starts at 1.
    store = CreateStore("Archive", "Archive");
    // The cast is checked because the session hands back a base store manager, and the tests below
    // call members that only the local manager has, such as Files, OpenCount and Opened.
    manager = dynamic_cast<TBRNLocalStoreManager*>(session->GetStoreManager(store));
    ASSERT_NE(manager, nullptr);
    manager->OpenStore(kBRNLockShared);
  }

  // Gives the on-disk path of a file inside the Archive folder, so the tests can check the disk
  // directly and not only through the manager.
  std::string File(const std::string& name) const { return StoreFile("Archive", name); }

  // Lists the store with the given mask and keys each record by file name. The pointers aim into
  // manager->Files, so they stay valid only until the next ListFiles call.
  std::map<std::string, const TBRNStoreFile*> List(const std::string& mask = "*") {
    manager->ListFiles(mask);
    std::map<std::string, const TBRNStoreFile*> files;
    for (int32_t i = 0; i < manager->Files.GetCount(); ++i)
      files[manager->Files.GetItem(i).Name] = &manager->Files.GetItem(i);
    return files;
  }

  TBRNStore* store = nullptr;
  TBRNLocalStoreManager* manager = nullptr;
};

TEST_F(LocalStoreTest, FirstOpenCreatesTheFolderUnderTheConfigurationPath) {
  EXPECT_TRUE(fs::is_directory(folder / "Archive"));
  EXPECT_TRUE(manager->Opened);
  // Opening again only counts up: OpenCount goes to 2, and Opened stays true until the matching
  // second CloseStore.
  manager->OpenStore(kBRNLockShared);
  EXPECT_EQ(manager->OpenCount, 2);
  manager->CloseStore(false);
  EXPECT_TRUE(manager->Opened);
  manager->CloseStore(false);
  EXPECT_FALSE(manager->Opened);
  // Once both closes are done the store must hold no locks, so the shared lock taken in SetUp is
  // released by the last close.
  EXPECT_EQ(store->GetHeldLocks(), 0);
}

TEST_F(LocalStoreTest, ListingReadsValidHeadersAndListsEveryOtherFileAsPlain) {
  // A valid backup header with two tables and catalog version 20500, used as is, truncated,
  // renamed or given the update extension.
  const std::string backup = BackupFile({{"Customers", 8192}, {"Orders", 40960}}, 20500);
  HeaderBytes hugeHeader;
  // Claims a length of 2147483647 and then supplies only 96 zero bytes, so a reader that trusted
  // the length would run far past the end.
  hugeHeader.Int32(2147483647).Bytes(std::string(96, '\0'));
  HeaderBytes hugeString;
  hugeString.Bytes(SignatureBytes()).Int32(2147483647);
  // One table over the limit must be refused; exactly the limit must still be read as a backup.
  std::vector<HeaderTable> tooMany(kBRNMaxStoreFileTables + 1, HeaderTable{"T", 1});
  std::vector<HeaderTable> most(kBRNMaxStoreFileTables, HeaderTable{"T", 1});

  struct Case {
    std::string Name;
    std::string Contents;
    TBRNStoreFileKind Kind;
  };
  const std::vector<Case> cases = {
      {"Full.BRNBkp", backup, TBRNStoreFileKind::Backup},
      {"Lower.brnbkp", backup, TBRNStoreFileKind::Backup},
      {"Weekly.BRNUpd", UpdateFile({{"Orders", 300}}), TBRNStoreFileKind::Update},
      {"Most.BRNBkp", BackupFile(most), TBRNStoreFileKind::Backup},
      {"Truncated.BRNBkp", backup.substr(0, backup.size() / 3), TBRNStoreFileKind::Plain},
      {"TooMany.BRNBkp", BackupFile(tooMany), TBRNStoreFileKind::Plain},
      {"ClaimsTooMany.BRNBkp", BackupFile({{"A", 1}}, 0, 4097), TBRNStoreFileKind::Plain},
      {"Renamed.bak", backup, TBRNStoreFileKind::Plain},
      {"BackupAsUpdate.BRNUpd", backup, TBRNStoreFileKind::Plain},
      {"Foreign.BRNBkp", BackupFile({{"A", 1}}, 0, -1, "other"), TBRNStoreFileKind::Plain},
      {"HugeHeader.BRNBkp", hugeHeader.Text(), TBRNStoreFileKind::Plain},
      {"HugeString.BRNUpd", HeaderBytes().Bytes(hugeString.WithLength()).Text(),
       TBRNStoreFileKind::Plain},
      {"Empty.BRNUpd", "", TBRNStoreFileKind::Plain},
      {"notes.txt", "hello", TBRNStoreFileKind::Plain},
  };
  // Checks that cases[10] (HugeHeader) is 4 length bytes plus 96 zero bytes = 100, so its Size
  // check below compares against the full text written.
  ASSERT_EQ(cases[10].Contents.size(), 100u);
  for (const Case& c : cases) WriteWholeFile(File(c.Name), c.Contents);

  auto files = List();
  // Every file is listed, whether or not its header is valid; an unreadable or mismatched header
  // demotes the file to Plain instead of hiding it.
  ASSERT_EQ(files.size(), cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(files.count(c.Name), 1u);
    const TBRNStoreFile& file = *files[c.Name];
    EXPECT_EQ(file.Kind, int32_t(c.Kind));
    EXPECT_EQ(file.Size, int64_t(c.Contents.size()));
    EXPECT_NE(file.Modified, 0);
    // A Plain file gets no header data, but CreatedOn is still nonzero, so it must come from the
    // file itself rather than from a header.
    if (c.Kind == TBRNStoreFileKind::Plain) {
      EXPECT_NE(file.CreatedOn, 0);
      EXPECT_TRUE(file.Tables.empty());
      EXPECT_TRUE(file.Description.empty());
    }
  }

  const TBRNStoreFile& full = *files["Full.BRNBkp"];
  EXPECT_EQ(full.Description, "Nightly");
  EXPECT_EQ(full.DatabaseName, "Sales");
  EXPECT_EQ(full.DatabasePath, "/data/sales");
  EXPECT_EQ(full.CreatedOn, 1234567890);
  EXPECT_EQ(full.CreatedBy, "Administrator");
  EXPECT_EQ(full.CompressionLevel, 6);
  EXPECT_TRUE(full.IncludesCatalog);
  EXPECT_EQ(full.CatalogVersion, 20500);
  // Each table entry is the name and the number joined by a tab, e.g. "Customers\t8192".
  EXPECT_EQ(full.Tables, (std::vector<std::string>{"Customers\t8192", "Orders\t40960"}));

  const TBRNStoreFile& update = *files["Weekly.BRNUpd"];
  EXPECT_EQ(update.CreatedBy, "Clerk");
  EXPECT_EQ(update.CreatedOn, 987654321);
  EXPECT_EQ(update.Tables, (std::vector<std::string>{"Orders\t300"}));
  EXPECT_EQ(files["Most.BRNBkp"]->Tables.size(), size_t(kBRNMaxStoreFileTables));

  // The mask selects.
  EXPECT_EQ(List("*.BRNUpd").size(), 4u);
}

TEST(StoreFileHeaders, HostileLengthsNeverReachPastTheStream) {
  TBRNDigest signature;
  signature.DigestString(kBRNDefaultSignature);
  const std::string backup = BackupFile({{"Customers", 8192}}, 20500);
  // Every prefix of a valid header, and every single byte set to 0xFF, is
  // either refused or read within the bytes given.
  for (size_t cut = 0; cut < backup.size(); ++cut) {
    // Pass 0 feeds the first cut bytes, from 0 up to size-1. Pass 1 feeds the whole header with
    // the byte at cut set to 0xFF.
    for (int mutate = 0; mutate < 2; ++mutate) {
      std::string bytes = mutate ? backup : backup.substr(0, cut);
      if (mutate) bytes[cut] = '\xFF';
      TBRNMemoryStream stream;
      stream.Write(bytes.data(), int32_t(bytes.size()));
      TBRNStoreFile record;
      bool valid = ReadBackupFileHeader(stream, signature, record);
      if (!mutate) {
        // Only prefixes of at least size-64 bytes may validate. For example, a cut of size-65 must
        // be refused, so the last 64 bytes are not needed for a valid read.
        EXPECT_EQ(valid, cut >= backup.size() - 64) << cut;
      }
      // Whatever the outcome, the reader must never leave the stream position beyond its size.
      EXPECT_LE(stream.GetPosition(), stream.GetSize());
    }
  }
}

TEST_F(LocalStoreTest, WritesAndReadsFilesInChunksAndCancelsWrites) {
  TBRNMemoryStream chunk;
  const std::string text(100000, 'q');
  chunk.Write(text.data(), int32_t(text.size()));
  manager->BeginWriteFile("Data.bin");
  chunk.SetPosition(0);
  // The first call copies 60000 of the 100000 bytes; the stream's position carries over to the
  // next call.
  EXPECT_EQ(manager->WriteFile(chunk, 60000), 60000u);
  // A request for 60000 returns only the 40000 bytes left after the first write (100000 - 60000).
  EXPECT_EQ(manager->WriteFile(chunk, 60000), 40000u);  // what the source holds
  manager->EndWriteFile();
  EXPECT_EQ(ReadWholeFile(File("Data.bin")), text);

  TBRNMemoryStream work;
  // BeginReadFile returns the file size, 100000.
  EXPECT_EQ(manager->BeginReadFile("Data.bin"), 100000);
  EXPECT_EQ(manager->ReadFile(work, 65536), 65536u);
  // The second read returns the remaining 34464 bytes (100000 - 65536), and the third returns 0 at
  // end of file.
  EXPECT_EQ(manager->ReadFile(work, 65536), 100000u - 65536u);
  EXPECT_EQ(manager->ReadFile(work, 65536), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(work.GetMemory()), 100000), text);
  manager->EndReadFile();

  // A cancelled write, and a write that a new transfer or the close
  // cancels, leave no file.
  manager->BeginWriteFile("Partial.bin");
  chunk.SetPosition(0);
  manager->WriteFile(chunk, 1000);
  manager->CancelWriteFile();
  EXPECT_FALSE(fs::exists(File("Partial.bin")));
  manager->BeginWriteFile("Partial.bin");
  // Starting a read while a write is open cancels that write, so its partial file is gone.
  manager->BeginReadFile("Data.bin");
  EXPECT_FALSE(fs::exists(File("Partial.bin")));
  manager->BeginWriteFile("Partial.bin");
  // CloseStore with true also cancels an open write.
  manager->CloseStore(true);
  EXPECT_FALSE(fs::exists(File("Partial.bin")));
}

TEST_F(LocalStoreTest, FileNamesThatAreNotBareNamesAreRefused) {
  WriteWholeFile(File("Data.bin"), "data");
  const std::string config = folder / "BRNConfig.BRNCfg";
  const std::string before = ReadWholeFile(config);
  ASSERT_FALSE(before.empty());
  // The empty name and "a..b" are refused too, not only names with separators or "..".
  for (const std::string name :
       {"..\\BRNConfig.BRNCfg", "../BRNConfig.BRNCfg", "..", "sub/a", "sub\\a", "a..b", ""}) {
    SCOPED_TRACE(name);
    std::vector<std::function<void()>> operations = {
        [&] { manager->BeginReadFile(name); },
        [&] { manager->BeginWriteFile(name); },
        [&] { manager->CopyFile("Data.bin", name); },
        [&] { manager->CopyFile(name, "Copy.bin"); },
        [&] { manager->RenameFile("Data.bin", name); },
        [&] { manager->RenameFile(name, "Other.bin"); },
        [&] { manager->DeleteFile(name); },
    };
    for (auto& operation : operations) {
      // All seven operations must fail with the same code and message, before any of them touches
      // a file.
      EBRNException error = CaughtError(operation);
      EXPECT_EQ(error.ErrorCode, 1306);
      EXPECT_EQ(error.ErrorMessage,
                "Error with the store Archive (Invalid file name " + name + ")");
    }
  }
  // Neither the configuration file beside the store folders nor Data.bin may change.
  EXPECT_EQ(ReadWholeFile(config), before);
  EXPECT_EQ(ReadWholeFile(File("Data.bin")), "data");
  EXPECT_FALSE(fs::exists(File("Copy.bin")));
}

TEST_F(LocalStoreTest, CopyRenameAndDeleteWorkInTheFolder) {
  const std::string data(200000, 'x');
  WriteWholeFile(File("Data.bin"), data);
  std::vector<std::string> texts;
  session->Events.OnStatusMessage = [&](const std::string& text) { texts.push_back(text); };
  manager->CopyFile("Data.bin", "Copy.bin");
  EXPECT_EQ(ReadWholeFile(File("Copy.bin")), data);
  // A successful copy reports exactly two status messages, the start and the success, both naming
  // the source file.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Copying the file Data.bin in the store Archive...",
                       "The file Data.bin in the store Archive was copied successfully"}));
  manager->RenameFile("Copy.bin", "Moved.bin");
  EXPECT_TRUE(fs::exists(File("Moved.bin")));
  manager->DeleteFile("Moved.bin");
  EXPECT_FALSE(fs::exists(File("Moved.bin")));
  // Deleting a file that is already gone raises no error.
  manager->DeleteFile("Moved.bin");  // missing: nothing
}

TEST_F(LocalStoreTest, AStoppedOrFailedCopyLeavesNoTarget) {
  WriteWholeFile(File("Data.bin"), std::string(300000, 'x'));
  // With a progress interval of 0, OnProgress is called during the 300000-byte copy, so the
  // handler can stop it before it ends.
  session->SetProgressTimeInterval(0);
  std::vector<std::string> texts;
  session->Events.OnStatusMessage = [&](const std::string& text) { texts.push_back(text); };

  int32_t calls = 0;
  session->Events.OnProgress = [&](int32_t percent, bool& proceed) {
    // Only mid-copy percentages count. The first such call leaves proceed true (calls becomes 1);
    // the second sets it false (calls becomes 2) and stops the copy.
    if (percent > 0 && percent < 100) proceed = ++calls < 2;
  };
  manager->CopyFile("Data.bin", "Stopped.bin");
  EXPECT_FALSE(fs::exists(File("Stopped.bin")));
  EXPECT_EQ(texts.back(), "The copy of the file Data.bin in the store Archive did not complete");

  // A stopped copy whose partial target cannot be removed (a folder has
  // taken its name) says so, instead of a stop that leaves it behind.
  calls = 0;
  session->Events.OnProgress = [&](int32_t percent, bool& proceed) {
    if (percent <= 0 || percent >= 100) return;
    proceed = ++calls < 2;
    if (!proceed) {
      // Swaps the partial target for a folder that holds another folder, so removing the partial
      // file must fail, and the copy is expected to throw rather than stop quietly.
      fs::remove(File("Held.bin"));
      fs::create_directory(File("Held.bin"));
      fs::create_directory(File("Held.bin") + "/inside");
    }
  };
  EXPECT_THROW(manager->CopyFile("Data.bin", "Held.bin"), EBRNException);
  EXPECT_EQ(texts.back(), "The copy of the file Data.bin in the store Archive did not complete");
  fs::remove_all(File("Held.bin"));

  // The source shrinks under the copy: the read of 0 bytes fails it.
  session->Events.OnProgress = [&](int32_t percent, bool&) {
    // Cutting the source to 65536 bytes mid-copy makes a later read return 0 bytes before the
    // expected 300000, which the copy treats as a read error.
    if (percent > 0 && percent < 100) fs::resize_file(File("Data.bin"), 65536);
  };
  EBRNException error = CaughtError([&] { manager->CopyFile("Data.bin", "Failed.bin"); });
  EXPECT_EQ(error.ErrorCode, 1306);
  EXPECT_EQ(error.ErrorMessage,
            "Error with the store Archive (Error reading from the file Data.bin)");
  EXPECT_FALSE(fs::exists(File("Failed.bin")));
  EXPECT_EQ(texts.back(), "The copy of the file Data.bin in the store Archive did not complete");
}

TEST_F(LocalStoreTest, DropRemovesTheFolderUnlessFilesAreKept) {
  WriteWholeFile(File("a.txt"), "a");
  manager->CloseStore(true);
  // DropStore with true keeps the folder and its files; only false deletes the folder.
  manager->DropStore(true);
  EXPECT_TRUE(fs::exists(File("a.txt")));
  manager->DropStore(false);
  EXPECT_FALSE(fs::exists(folder / "Archive"));
  // Dropping again when the folder no longer exists raises no error.
  manager->DropStore(false);  // no folder: nothing

  // Renaming changes only the store's Name, and leaves the store with no locks held.
  manager->RenameStore("Attic");
  EXPECT_EQ(store->Name, "Attic");
  EXPECT_EQ(store->GetHeldLocks(), 0);
}

}  // namespace
}  // namespace brn::testing
