#include "metadata/config/config_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/file_test_support.h"
#include "foundation/files/fault_file_manager.h"
#include "foundation/files/os_file_manager.h"
#include "foundation/test_lockable.h"
#include "foundation/test_support.h"
#include "foundation/text/environment.h"
#include "foundation/text/exception.h"
#include "metadata/config/config.h"
#include "metadata/config/users_roles.h"
#include "storage/files/recording_file_manager.h"

namespace brn {
namespace {

using testing::CaughtError;
using testing::ReadWholeFile;
using testing::TempDirectory;
using testing::TestLockable;
using testing::TestLockManager;
using testing::WriteWholeFile;

struct Settings {
  std::string Signature = "brindle engine";
  std::string Password = "quill";
  bool Encrypt = true;
};

// The engine side of a configuration file: its signature (a file with the
// default signature is accepted too) and its encryption.
class TestConfigFile : public TBRNConfigObjectManager {
 public:
  TestConfigFile(TBRNLockableConfigObject* root, TBRNLockManager* locks, TBRNFileManager* files,
                 Settings settings)
      : TBRNConfigObjectManager(root, locks, files), settings_(std::move(settings)) {}

  void GetSignatureDigest(TBRNDigest& digest) override { digest.DigestString(settings_.Signature); }
  bool IsSignatureValid(const TBRNDigest& digest) override {
    TBRNDigest current, fallback;
    current.DigestString(settings_.Signature);
    fallback.DigestString("default signature");
    return digest.Equals(current) || digest.Equals(fallback);
  }
  bool IsEncrypted() override { return settings_.Encrypt; }
  void GetEncryptionDigest(TBRNDigest& digest) override { digest.DigestString(settings_.Password); }
  // Closing fails with an engine error while FailClose is set.
  void CloseFile() override {
    if (FailClose) throw EBRNException(600, "close failed");
    TBRNConfigObjectManager::CloseFile();
  }

  bool FailClose = false;

 private:
  Settings settings_;
};

// One session: its configuration, its slot in the lock file and the manager
// of the configuration file.
class Session {
 public:
  Session(TBRNFileManager& files, const std::string& folder, Settings settings = {},
          const std::string& fileName = "config.BRNCfg")
      : owner(testing::ConfigurationObject()),
        locks(&owner, &files),
        file(&config, &locks, &files, std::move(settings)) {
    locks.SetLockFileName(folder + "/config.BRNLck");
    locks.Open();
    file.FileName = folder + "/" + fileName;
    file.BackupFileName = file.FileName + ".Backup";
    file.InitializeHeader();
  }

  TBRNConfig config;
  TestLockable owner;
  TestLockManager locks;
  TestConfigFile file;
};

TBRNUser* addNamedUser(TBRNConfig& config, const std::string& name) {
  auto* user = new TBRNUser(&config);
  user->Name = name;
  user->SetPassword("secret");
  user->LockNumber = config.NextUserLockNumber();
  try {
    config.Users->AddObject(user);
  } catch (...) {
    delete user;
    throw;
  }
  return user;
}

bool hasUser(TBRNConfig& config, const std::string& name) {
  return config.Users->FindByName(name, false) != nullptr;
}

void commitNewUser(Session& session, const std::string& name) {
  session.file.BeginUpdate();
  addNamedUser(session.config, name);
  session.file.CommitUpdate();
}

// The names among names that the root has as users, in that order.
std::vector<std::string> usersAmong(TBRNConfig& config, const std::vector<std::string>& names) {
  std::vector<std::string> found;
  for (const std::string& name : names)
    if (hasUser(config, name)) found.push_back(name);
  return found;
}

// The names among names that a new session over the files of /memory
// finds as users once it has opened the file.
std::vector<std::string> usersOfANewSession(TBRNFileManager& files,
                                            const std::vector<std::string>& names,
                                            Settings settings = {}) {
  Session session(files, "/memory", std::move(settings));
  session.file.Open();
  return usersAmong(session.config, names);
}

std::string memoryFileBytes(TBRNFileManager& files, const std::string& name) {
  std::unique_ptr<TBRNFileStream> stream = files.OpenFile(name, false, true, false);
  std::string bytes(size_t(stream->GetSize()), '\0');
  if (!bytes.empty()) stream->Read(bytes.data(), int32_t(bytes.size()));
  return bytes;
}

void writeMemoryFile(TBRNFileManager& files, const std::string& name, const std::string& bytes) {
  std::unique_ptr<TBRNFileStream> stream = files.OpenFile(name, false, false, false);
  stream->SetSize(0);
  stream->SetPosition(0);
  stream->Write(bytes.data(), int32_t(bytes.size()));
}

struct StoredHeader {
  TBRNBytes Signature;
  uint8_t EncryptedFlag = 0;
  int32_t Counter = 0;
  int32_t Reserved = 0;
  int32_t BodyLength = 0;
};

StoredHeader parseStoredHeader(const std::string& bytes, const std::string& password,
                               bool encrypted) {
  TBRNMemoryStream header;
  header.SetSize(kConfigFileHeaderSize);
  std::memcpy(header.GetMemory(), bytes.data(), kConfigFileHeaderSize);
  if (encrypted) {
    TBRNDigest key;
    key.DigestString(password);
    header.SetEncryptionKey(key);
    header.Decrypt(kConfigFileHeaderSize);
  }
  StoredHeader fields;
  fields.Signature.assign(header.GetMemory(), header.GetMemory() + 16);
  fields.EncryptedFlag = header.GetMemory()[20];
  std::memcpy(&fields.Counter, header.GetMemory() + 37, 4);
  std::memcpy(&fields.Reserved, header.GetMemory() + 41, 4);
  std::memcpy(&fields.BodyLength, header.GetMemory() + 45, 4);
  return fields;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  std::string configFile() const { return dir_ / "config.BRNCfg"; }
  std::string backupFile() const { return dir_ / "config.BRNCfg.Backup"; }
  StoredHeader storedHeader() {
    return parseStoredHeader(ReadWholeFile(configFile()), "quill", true);
  }

  TempDirectory dir_;
  TBRNEnvironment environment_;
  TBRNOSFileManager files_{&environment_};
};

TEST_F(ConfigFileTest, NewFileIsTheHeaderAndAPaddedEncryptedBody) {
  Session session(files_, dir_.Path);
  session.file.Open();
  std::string bytes = ReadWholeFile(configFile());
  StoredHeader header = storedHeader();
  EXPECT_EQ(header.Counter, 1);
  EXPECT_EQ(header.EncryptedFlag, 1);
  EXPECT_GT(header.BodyLength, 0);
  EXPECT_EQ(header.BodyLength % 8, 0);
  EXPECT_EQ(int64_t(bytes.size()), kConfigFileHeaderSize + header.BodyLength);
  TBRNDigest signature;
  signature.DigestString("brindle engine");
  EXPECT_EQ(header.Signature, signature.Digest);
  EXPECT_NE(header.Reserved, 0);  // the body's CRC

  // The body decrypts to the configuration stream of the new root.
  TBRNMemoryStream body;
  body.SetSize(header.BodyLength);
  std::memcpy(body.GetMemory(), bytes.data() + kConfigFileHeaderSize, size_t(header.BodyLength));
  TBRNDigest key;
  key.DigestString("quill");
  body.SetEncryptionKey(key);
  body.Decrypt(header.BodyLength);
  body.SetPosition(0);
  EXPECT_EQ(body.ReadInt64(), kNewestFormatVersion);
  TBRNConfig reader;
  body.SetPosition(0);
  reader.LoadFromStream(body);
  EXPECT_TRUE(hasUser(reader, "Administrator"));
  EXPECT_EQ(session.file.UpdateCounter, 1);
}

TEST_F(ConfigFileTest, CommitWritesOnlyAChangeAndKeepsTheBackupCopy) {
  Session session(files_, dir_.Path);
  session.file.Open();
  std::string created = ReadWholeFile(configFile());

  session.file.BeginUpdate();
  session.file.CommitUpdate();
  EXPECT_EQ(ReadWholeFile(configFile()), created);
  EXPECT_FALSE(std::filesystem::exists(backupFile()));

  commitNewUser(session, "Fred");
  EXPECT_EQ(storedHeader().Counter, 2);
  EXPECT_EQ(ReadWholeFile(backupFile()), created);
  std::string withFred = ReadWholeFile(configFile());

  // A cancelled update throws its changes away and writes nothing.
  session.file.BeginUpdate();
  addNamedUser(session.config, "Anna");
  session.file.CancelUpdate();
  EXPECT_FALSE(hasUser(session.config, "Anna"));
  EXPECT_TRUE(hasUser(session.config, "Fred"));
  EXPECT_EQ(ReadWholeFile(configFile()), withFred);
}

// The backup copy and the body are written over what stands there: each
// commit leaves exactly the file as it was before as the backup copy,
// however long the old copy was, and a file of exactly the header and the
// new body, whatever followed the old body.
TEST_F(ConfigFileTest, EachCommitLeavesExactlyThePreviousFileAsTheBackupCopy) {
  Session session(files_, dir_.Path);
  session.file.Open();
  std::string before = ReadWholeFile(configFile());
  WriteWholeFile(backupFile(), std::string(before.size() * 3, 'x'));
  for (const char* name : {"Fred", "Anna", "Olga"}) {
    WriteWholeFile(configFile(), before + std::string(before.size() * 2, 'y'));
    commitNewUser(session, name);
    EXPECT_EQ(ReadWholeFile(backupFile()), before + std::string(before.size() * 2, 'y')) << name;
    before = ReadWholeFile(configFile());
    EXPECT_EQ(int64_t(before.size()), kConfigFileHeaderSize + storedHeader().BodyLength) << name;
    Session other(files_, dir_.Path);
    other.file.Open();
    EXPECT_TRUE(hasUser(other.config, name));
  }
}

// A session's commits write the images under their names, also when
// another process deleted and made them again since its last commit: the
// file it committed is durable in an image that an open after a power loss
// finds, whichever session wrote the images before.
TEST_F(ConfigFileTest, ACommitWritesTheImagesTheNamesLeadToAfterAnotherProcessMadeThemAgain) {
  Session session(files_, dir_.Path);
  session.file.Open();
  commitNewUser(session, "Fred");
  commitNewUser(session, "Anna");
  TBRNEnvironment otherEnvironment;
  TBRNOSFileManager otherFiles(&otherEnvironment);
  {
    Session other(otherFiles, dir_.Path);
    other.file.Open();
    other.file.DeleteCommitImages();
    commitNewUser(other, "Ida");
    commitNewUser(other, "Ben");
  }
  commitNewUser(session, "Olga");
  const std::string committed = ReadWholeFile(configFile());
  const std::string image1 = ReadWholeFile(configFile() + ".Commit1");
  const std::string image2 = ReadWholeFile(configFile() + ".Commit2");
  EXPECT_TRUE(image1 == committed || image2 == committed);

  // The file written without a sync comes back damaged: the images hold
  // the last commit.
  std::string damaged = committed;
  damaged[size_t(kConfigFileHeaderSize) + 5] ^= 0x5A;
  WriteWholeFile(configFile(), damaged);
  Session after(otherFiles, dir_.Path);
  after.file.Open();
  for (const char* name : {"Fred", "Anna", "Ida", "Ben", "Olga"})
    EXPECT_TRUE(hasUser(after.config, name)) << name;
}

TEST_F(ConfigFileTest, DeletingTheFileKeepsABackupCopy) {
  Session session(files_, dir_.Path);
  session.file.Open();
  commitNewUser(session, "Fred");
  std::string last = ReadWholeFile(configFile());
  session.file.DeleteFile();
  EXPECT_FALSE(session.file.Opened);
  EXPECT_FALSE(std::filesystem::exists(configFile()));
  EXPECT_EQ(ReadWholeFile(backupFile()), last);
}

// The name may answer another folder once the file is open (a setting
// moved): the delete takes the file it opened and its images, and leaves
// whatever stands under the new name.
TEST_F(ConfigFileTest, DeletingTheFileTakesTheOneItOpened) {
  Session session(files_, dir_.Path);
  session.file.Open();
  commitNewUser(session, "Fred");
  commitNewUser(session, "Anna");
  std::filesystem::create_directory(dir_ / "moved");
  const std::string other = dir_ / "moved/config.BRNCfg";
  WriteWholeFile(other, "another root");
  session.file.FileName = other;
  session.file.DeleteFile();
  EXPECT_FALSE(std::filesystem::exists(configFile()));
  EXPECT_FALSE(std::filesystem::exists(configFile() + ".Commit1"));
  EXPECT_FALSE(std::filesystem::exists(configFile() + ".Commit2"));
  EXPECT_EQ(ReadWholeFile(other), "another root");
}

// A delete whose backup copy, close or delete fails reports the failure
// and leaves the file where it was: no success while the file remains.
TEST_F(ConfigFileTest, AFailedStepOfTheDeleteReachesTheCallerAndKeepsTheFile) {
  enum Step { Backup, Close, Delete };
  const struct {
    Step step;
    bool openAfter;  // the file is still open after the failure
    bool backupMade;
  } cases[] = {{Backup, true, false}, {Close, true, true}, {Delete, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.step));
    std::filesystem::remove_all(backupFile());
    Session session(files_, dir_.Path);
    session.file.Open();
    commitNewUser(session, "Fred" + std::to_string(int(c.step)));
    std::string last = ReadWholeFile(configFile());
    std::filesystem::remove(backupFile());
    std::unique_ptr<TBRNFileStream> holder;
    switch (c.step) {
      case Backup:  // something that is not a file stands where the copy goes
        std::filesystem::create_directory(backupFile());
        break;
      case Close:
        session.file.FailClose = true;
        break;
      case Delete:  // another stream keeps the file open
        holder = files_.OpenFile(configFile(), false, true, false);
        break;
    }
    EXPECT_THROW(session.file.DeleteFile(), EBRNException);
    EXPECT_EQ(session.file.Opened, c.openAfter);
    EXPECT_EQ(ReadWholeFile(configFile()), last);
    EXPECT_EQ(std::filesystem::is_regular_file(backupFile()), c.backupMade);
    session.file.FailClose = false;
  }
}

TEST_F(ConfigFileTest, ASecondSessionReloadsOnlyAfterACommit) {
  Session first(files_, dir_.Path);
  first.file.Open();
  Session second(files_, dir_.Path);
  second.file.Open();
  TBRNUser* administrator = second.config.AdministratorUser;

  second.file.BeginRead();  // before the commit: nothing to see
  EXPECT_FALSE(hasUser(second.config, "Fred"));
  second.file.EndRead();

  commitNewUser(first, "Fred");
  second.file.BeginRead();
  EXPECT_TRUE(hasUser(second.config, "Fred"));
  EXPECT_EQ(second.config.AdministratorUser, administrator);
  EXPECT_EQ(second.config.Users->GetItem(1), administrator);
  EXPECT_EQ(second.file.UpdateCounter, 2);
  second.file.EndRead();
}

TEST_F(ConfigFileTest, HeaderChecksNameWhatDoesNotMatch) {
  Settings plain;
  plain.Encrypt = false;
  Settings otherPassword;
  otherPassword.Password = "harbor";
  Settings otherSignature;
  otherSignature.Signature = "another engine";
  Settings defaultSignature;
  defaultSignature.Signature = "default signature";
  struct Case {
    const char* name;
    Settings writer, reader;
    const char* message;  // nullptr: opens
  };
  const Case cases[] = {
      {"other signature", otherSignature, Settings{},
       "The signature does not match the default or current engine signature"},
      {"default signature", defaultSignature, Settings{}, nullptr},
      {"other password", otherPassword, Settings{},
       "The encryption password does not match the default or current engine encryption "
       "password, which may be caused by the character set not matching the character set in "
       "use by the engine"},
      {"encrypted file, plain engine", Settings{}, plain,
       "The encryption status does not match the encryption status in the configuration or "
       "catalog"},
      {"plain file, encrypting engine", plain, Settings{},
       "The encryption status does not match the encryption status in the configuration or "
       "catalog"},
  };
  for (const Case& c : cases) {
    TempDirectory dir;
    {
      Session writer(files_, dir.Path, c.writer);
      writer.file.Open();
    }
    Session reader(files_, dir.Path, c.reader);
    if (c.message == nullptr) {
      EXPECT_NO_THROW(reader.file.Open()) << c.name;
      continue;
    }
    EBRNException e = CaughtError([&] { reader.file.Open(); });
    EXPECT_EQ(e.ErrorCode, 100) << c.name;
    EXPECT_EQ(
        e.ErrorMessage,
        std::string("There is an error in the metadata for the configuration  (") + c.message + ")")
        << c.name;
    EXPECT_EQ(reader.file.FileStream, nullptr) << c.name;
  }
}

TEST_F(ConfigFileTest, ReadOnlyFileRefusesUpdates) {
  {
    Session writer(files_, dir_.Path);
    writer.file.Open();
  }
  std::filesystem::permissions(configFile(), std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::group_read |
                                                 std::filesystem::perms::others_read);
  Session reader(files_, dir_.Path);
  reader.file.Open();
  EXPECT_TRUE(reader.config.ReadOnly);
  EXPECT_TRUE(hasUser(reader.config, "Administrator"));
  EBRNException e = CaughtError([&] { reader.file.BeginUpdate(); });
  EXPECT_EQ(e.ErrorCode, 101);
  EXPECT_EQ(e.ErrorMessage,
            "There was an error updating the configuration  (The file is read-only)");
}

// A crash while the file is rewritten leaves a body that is cut short or
// differs from its CRC: the reader takes the backup copy, or refuses with
// the file's name when there is none.
TEST_F(ConfigFileTest, DamagedBodyFallsBackToTheBackupCopy) {
  enum Damage { Cut, Flip };
  struct Case {
    Damage damage;
    bool backup;
  };
  for (Case c : {Case{Cut, true}, Case{Flip, true}, Case{Cut, false}, Case{Flip, false}}) {
    SCOPED_TRACE(std::string(c.damage == Cut ? "cut" : "flipped") +
                 (c.backup ? " with backup" : " without backup"));
    TempDirectory dir;
    std::string name = dir / "config.BRNCfg";
    {
      Session writer(files_, dir.Path);
      writer.file.Open();
      if (c.backup) commitNewUser(writer, "Fred");
    }
    // As a writer that keeps no commit images leaves the file: with one,
    // the image's root would come back instead (see the power-loss test).
    for (const char* image : {".Commit1", ".Commit2"}) std::filesystem::remove(name + image);
    std::string bytes = ReadWholeFile(name);
    StoredHeader header = parseStoredHeader(bytes, "quill", true);
    size_t middle = size_t(kConfigFileHeaderSize + header.BodyLength / 2);
    if (c.damage == Cut) {
      bytes.resize(middle);
    } else {
      bytes[middle] = char(bytes[middle] ^ 0x40);
    }
    WriteWholeFile(name, bytes);

    Session reader(files_, dir.Path);
    if (!c.backup) {
      EBRNException e = CaughtError([&] { reader.file.Open(); });
      EXPECT_EQ(e.ErrorCode, 100);
      EXPECT_NE(e.ErrorMessage.find("The file " + name + " is damaged"), std::string::npos)
          << e.ErrorMessage;
      continue;
    }
    reader.file.Open();
    EXPECT_TRUE(hasUser(reader.config, "Administrator"));
    EXPECT_FALSE(hasUser(reader.config, "Fred"));  // the file as before the last rewrite

    // The next commit writes a sound file and keeps the sound backup copy.
    std::string backup = ReadWholeFile(dir / "config.BRNCfg.Backup");
    commitNewUser(reader, "Anna");
    EXPECT_EQ(ReadWholeFile(dir / "config.BRNCfg.Backup"), backup);
    Session later(files_, dir.Path);
    later.file.Open();
    EXPECT_TRUE(hasUser(later.config, "Anna"));
  }
}

// A creator that stopped before writing anything that counts leaves at most
// a header's worth of zero bytes: the next session makes the file again. A
// file with anything else in it may hold data and is refused, untouched.
TEST_F(ConfigFileTest, FileLeftByAStoppedCreatorIsMadeAgainOnlyWhenItHoldsNothing) {
  const std::string zeroHeader(size_t(kConfigFileHeaderSize), '\0');
  const struct {
    const char* name;
    std::string bytes;
    const char* message;  // nullptr: made again
  } cases[] = {
      {"empty", "", nullptr},
      {"short zeros", std::string(20, '\0'), nullptr},
      {"header of zeros", zeroHeader, nullptr},
      {"short, not zero", std::string(20, 'x'), "has no complete header"},
      {"header, not zero", std::string(size_t(kConfigFileHeaderSize), 'x'),
       "The encryption password does not match"},
      {"zero header and a body", zeroHeader + std::string(64, 'b'),
       "has an empty header: its creation did not complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(configFile(), c.bytes);
    Session session(files_, dir_.Path);
    int32_t saves = 0;
    session.file.OnBeforeSave = [&](TBRNLockableConfigObject*) { ++saves; };
    if (c.message != nullptr) {
      EBRNException e = CaughtError([&] { session.file.Open(); });
      EXPECT_EQ(e.ErrorCode, 100);
      EXPECT_NE(e.ErrorMessage.find(c.message), std::string::npos) << e.ErrorMessage;
      EXPECT_EQ(saves, 0);
      EXPECT_EQ(ReadWholeFile(configFile()), c.bytes);
      continue;
    }
    session.file.Open();
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(storedHeader().Counter, 1);
    Session reader(files_, dir_.Path);
    reader.file.Open();
    EXPECT_TRUE(hasUser(reader.config, "Administrator"));
  }
}

// A file that a stopped creation or a failed rewrite left without a
// complete header is read from its backup copy, by every session and also
// when the header is all that is missing; the copy is named when it cannot
// stand in. The file is never made again over a backup copy.
TEST_F(ConfigFileTest, FileWithoutACompleteHeaderIsReadFromTheBackupCopy) {
  {
    Session writer(files_, dir_.Path);
    writer.file.Open();
    commitNewUser(writer, "Fred");
    commitNewUser(writer, "Anna");  // the backup copy now holds Fred
  }
  const std::string backup = ReadWholeFile(backupFile());
  const std::string latest = ReadWholeFile(configFile());
  const std::string zeroHeader(size_t(kConfigFileHeaderSize), '\0');
  const std::string body = latest.substr(size_t(kConfigFileHeaderSize));
  const struct {
    const char* name;
    std::string file;
    std::string backup;  // empty: none
    const char* message;  // nullptr: read from the copy
  } cases[] = {
      {"empty", "", backup, nullptr},
      {"header of zeros", zeroHeader, backup, nullptr},
      {"short", latest.substr(0, 20), backup, nullptr},
      {"zero header and a body", zeroHeader + body, backup, nullptr},
      {"copy damaged", zeroHeader, backup.substr(0, backup.size() / 2),
       "has an empty header: its creation did not complete and its backup copy"},
      {"short, copy damaged", latest.substr(0, 20), backup.substr(0, 30),
       "has no complete header and its backup copy"},
      {"short, no copy", latest.substr(0, 20), "", "has no complete header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(configFile(), c.file);
    std::filesystem::remove(backupFile());
    // As a writer that keeps no commit images leaves the file.
    for (const char* image : {".Commit1", ".Commit2"})
      std::filesystem::remove(configFile() + image);
    if (!c.backup.empty()) WriteWholeFile(backupFile(), c.backup);
    Session session(files_, dir_.Path);
    int32_t saves = 0;
    session.file.OnBeforeSave = [&](TBRNLockableConfigObject*) { ++saves; };
    if (c.message != nullptr) {
      EBRNException e = CaughtError([&] { session.file.Open(); });
      EXPECT_EQ(e.ErrorCode, 100);
      EXPECT_NE(e.ErrorMessage.find(c.message), std::string::npos) << e.ErrorMessage;
      if (!c.backup.empty()) {
        EXPECT_NE(e.ErrorMessage.find(backupFile()), std::string::npos) << e.ErrorMessage;
      }
      EXPECT_EQ(saves, 0);
      EXPECT_EQ(ReadWholeFile(configFile()), c.file);
      continue;
    }
    session.file.Open();
    EXPECT_EQ(saves, 0);
    EXPECT_TRUE(hasUser(session.config, "Fred"));
    EXPECT_FALSE(hasUser(session.config, "Anna"));
    EXPECT_EQ(session.file.UpdateCounter, 2);
    EXPECT_EQ(ReadWholeFile(configFile()), c.file);  // reading writes nothing

    // The next commit keeps the copy and writes the file whole again.
    commitNewUser(session, "Olga");
    EXPECT_EQ(ReadWholeFile(backupFile()), backup);
    Session reader(files_, dir_.Path);
    reader.file.Open();
    EXPECT_TRUE(hasUser(reader.config, "Olga"));
    EXPECT_TRUE(hasUser(reader.config, "Fred"));
    EXPECT_EQ(reader.file.UpdateCounter, 3);
  }
}

TEST_F(ConfigFileTest, FileWithoutChecksumStillLoads) {
  Settings plain;
  plain.Encrypt = false;
  {
    Session writer(files_, dir_.Path, plain);
    writer.file.Open();
    commitNewUser(writer, "Fred");
  }
  std::string bytes = ReadWholeFile(configFile());
  std::memset(bytes.data() + 41, 0, 4);  // as an engine without checksums left it
  WriteWholeFile(configFile(), bytes);
  Session reader(files_, dir_.Path, plain);
  reader.file.Open();
  EXPECT_TRUE(hasUser(reader.config, "Fred"));

  // A stale checksum (the counter copy does not match) is ignored as well.
  bytes = ReadWholeFile(configFile());
  std::memset(bytes.data() + 41, 0x5A, 4);
  std::memset(bytes.data() + 49, 0, 4);
  WriteWholeFile(configFile(), bytes);
  Session stale(files_, dir_.Path, plain);
  stale.file.Open();
  EXPECT_TRUE(hasUser(stale.config, "Fred"));
}

// A rewrite that fails puts the previous file back (in memory too) and
// leaves the update to be cancelled. (A failed sync of the image alone
// does not fail the rewrite: the file's own sync makes it durable.)
TEST(ConfigFileFaultTest, FailedRewriteKeepsThePreviousFile) {
  enum Fault { Write, Short, Flush };
  for (Fault fault : {Write, Short, Flush}) {
    SCOPED_TRACE(int(fault));
    TBRNEnvironment environment;
    TBRNFaultFileManager files(&environment);
    Session session(files, "/memory");
    session.file.Open();
    commitNewUser(session, "Fred");
    const std::string before = memoryFileBytes(files, session.file.FileName);

    session.file.BeginUpdate();
    addNamedUser(session.config, "Anna");
    if (fault == Write) files.FailWrite(1);
    if (fault == Short) files.ShortWrite(1, 10);
    if (fault == Flush) files.FailFlush(1, EIO, true);
    EXPECT_EQ(CaughtError([&] { session.file.CommitUpdate(); }).ErrorCode, 600);
    files.Disarm();
    EXPECT_TRUE(session.file.InUpdate);
    session.file.CancelUpdate();
    EXPECT_FALSE(hasUser(session.config, "Anna"));
    EXPECT_EQ(memoryFileBytes(files, session.file.FileName), before);

    EXPECT_EQ(usersOfANewSession(files, {"Fred", "Anna"}), std::vector<std::string>{"Fred"});
  }
}

// A commit hit by write and flush faults, single or persistent (a full disk
// stays full, so putting the previous file back fails too): after the
// fault is gone, the session that failed, a reopen of it and a new session
// all see the last committed root, or the new one when the commit
// succeeded. The file never reads as new after a reported failure.
TEST(ConfigFileFaultTest, CommitFaultsLeaveTheLastCommittedRootReadable) {
  using A = TBRNFaultAction;
  // Calls counted from the commit: write 1 is the backup copy, 2 the body,
  // 3 the header, 4 the commit image, then the image put back as it was
  // (when it was written) and the copy put back. Flushes as numbered here
  // are those of a commit whose file no commit image holds: 1 the backup
  // copy, 2 the image (or, when the image's write failed, the file), then
  // the file when the image failed, then the image and the file put back;
  // where an image holds it the backup copy is not flushed, and each
  // number is one less. A commit whose image fails stands once the file's
  // own sync succeeded.
  struct Fault {
    A action;
    int32_t nth;
    bool persistent;
  };
  const struct {
    const char* name;
    std::vector<Fault> faults;
    bool committed;
  } cases[] = {
      {"backup copy", {{A::FailWrite, 1, false}}, false},
      {"backup copy, disk full", {{A::FailWrite, 1, true}}, false},
      {"backup copy flush", {{A::FailFlush, 1, false}}, false},
      {"body", {{A::FailWrite, 2, false}}, false},
      {"body, disk full", {{A::FailWrite, 2, true}}, false},
      {"body, short, disk full", {{A::ShortWrite, 2, false}, {A::FailWrite, 3, true}}, false},
      {"header", {{A::FailWrite, 3, false}}, false},
      {"header, disk full", {{A::FailWrite, 3, true}}, false},
      {"header, short, disk full", {{A::ShortWrite, 3, false}, {A::FailWrite, 4, true}}, false},
      {"image", {{A::FailWrite, 4, false}}, true},
      {"image, disk full", {{A::FailWrite, 4, true}}, true},
      {"image, short, disk full", {{A::ShortWrite, 4, false}, {A::FailWrite, 5, true}}, true},
      {"image, file sync", {{A::FailWrite, 4, false}, {A::FailFlush, 2, false}}, false},
      {"image, disk full, file sync", {{A::FailWrite, 4, true}, {A::FailFlush, 2, false}}, false},
      {"image, short, disk full, file sync",
       {{A::ShortWrite, 4, false}, {A::FailWrite, 5, true}, {A::FailFlush, 2, false}},
       false},
      {"flush", {{A::FailFlush, 2, false}}, true},
      {"flush, then disk full", {{A::FailFlush, 2, false}, {A::FailWrite, 5, true}}, true},
      {"flush, file sync", {{A::FailFlush, 2, false}, {A::FailFlush, 3, false}}, false},
      {"flush, file sync, then disk full",
       {{A::FailFlush, 2, false}, {A::FailFlush, 3, false}, {A::FailWrite, 5, true}},
       false},
      {"every flush", {{A::FailFlush, 2, true}}, false},
      {"copy put back, short", {{A::FailWrite, 2, false}, {A::ShortWrite, 4, false}}, false},
      {"image, its put back short",
       {{A::FailWrite, 4, false}, {A::FailFlush, 2, false}, {A::ShortWrite, 5, false}},
       false},
      {"image, copy put back short",
       {{A::FailWrite, 4, false}, {A::FailFlush, 2, false}, {A::ShortWrite, 6, false}},
       false},
      {"flush, file sync, image put back flush",
       {{A::FailFlush, 2, false}, {A::FailFlush, 3, false}, {A::FailFlush, 4, false}},
       false},
      {"after the commit", {{A::FailWrite, 6, true}}, true},
  };
  for (bool imageHeld : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (imageHeld ? ", image held" : ", no image"));
      bool flushesBackup = false;
      for (const Fault& f : c.faults) flushesBackup |= f.action == A::FailFlush && f.nth == 1;
      if (imageHeld && flushesBackup) continue;
      TBRNEnvironment environment;
      TBRNFaultFileManager files(&environment);
      Session session(files, "/memory");
      session.file.Open();
      commitNewUser(session, "Fred");
      // A file that no image holds: as an engine without images left it.
      if (!imageHeld) session.file.DeleteCommitImages();

      session.file.BeginUpdate();
      addNamedUser(session.config, "Anna");
      for (const Fault& f : c.faults) {
        const int32_t nth = imageHeld && f.action == A::FailFlush ? f.nth - 1 : f.nth;
        files.Arm({f.action, nth, f.persistent, ENOSPC, 10, ""});
      }
      bool failed = false;
      try {
        session.file.CommitUpdate();
      } catch (const EBRNException& e) {
        failed = true;
        EXPECT_EQ(e.ErrorCode, 600) << e.ErrorMessage;
      }
      files.Disarm();
      EXPECT_EQ(failed, !c.committed);
      if (failed) session.file.CancelUpdate();
      EXPECT_FALSE(session.file.InUpdate);
      EXPECT_EQ(hasUser(session.config, "Anna"), c.committed);
      EXPECT_TRUE(hasUser(session.config, "Fred"));

      // Each open also looks at the commit images: an image of the failed
      // commit would be taken for a newer root.
      session.file.Close();
      session.file.Open();
      EXPECT_EQ(hasUser(session.config, "Anna"), c.committed);
      EXPECT_TRUE(hasUser(session.config, "Fred"));
      Session other(files, "/memory");
      other.file.Open();
      EXPECT_EQ(hasUser(other.config, "Anna"), c.committed);
      EXPECT_TRUE(hasUser(other.config, "Fred"));

      // The next commit writes a whole file again.
      commitNewUser(other, "Olga");
      Session later(files, "/memory");
      later.file.Open();
      EXPECT_TRUE(hasUser(later.config, "Olga"));
      EXPECT_TRUE(hasUser(later.config, "Fred"));
      EXPECT_EQ(hasUser(later.config, "Anna"), c.committed);
    }
  }
}

// A recorded run of commits: the disk's events, the users (among Names)
// after each commit and the number of events by the time it returned;
// Attempts, when kept, the users each commit tried to write (those of a
// failed one may show until it returns).
struct RecordedCommits {
  std::vector<std::string> Names;
  std::vector<std::vector<std::string>> States;
  std::vector<size_t> ConfirmedAt;
  std::map<size_t, std::vector<std::string>> Attempts;

  void Note(Session& session, testing::RecordingFiles& files) {
    States.push_back(usersAmong(session.config, Names));
    ConfirmedAt.push_back(files.Events.size());
  }
};

// Rebuilds the disk as a power loss after each call from first on would
// leave it (what was synced kept, and the events before durableUpTo; each
// later write kept, dropped or torn at sectors; names since their folder's
// last sync kept up to some point). A new session must open the root of
// the last confirmed commit or of the one in flight, and commit after it.
void ExpectEveryCutOpensACommittedRoot(const std::vector<testing::DiskEvent>& events,
                                       const RecordedCommits& run, size_t first, size_t durableUpTo,
                                       int32_t randomImagesPerCut) {
  TBRNEnvironment environment;
  std::mt19937 random(1214);
  int32_t images = 0;
  for (size_t cut = first; cut <= events.size(); ++cut) {
    // Every change kept (as a kill leaves the disk), none, and random
    // choices of kept, dropped and torn writes.
    for (int32_t n = 0; n < 2 + randomImagesPerCut; ++n) {
      const int lossMode = std::min(n, 2);
      size_t confirmed = 0;
      while (confirmed + 1 < run.ConfirmedAt.size() && run.ConfirmedAt[confirmed + 1] <= cut)
        ++confirmed;
      const size_t inFlight = std::min(confirmed + 1, run.ConfirmedAt.size() - 1);
      SCOPED_TRACE("power lost after event " + std::to_string(cut) + " of " +
                   std::to_string(events.size()) + ", loss mode " + std::to_string(lossMode) +
                   ", commit " + std::to_string(confirmed) + " confirmed");
      testing::RecordingFiles disk(&environment);
      for (const auto& [name, bytes] :
           testing::PowerLossImage(events, cut, durableUpTo, lossMode, random))
        disk.Load(name, bytes);
      ++images;
      {
        Session reader(disk, "/memory");
        std::string error;
        try {
          reader.file.Open();
        } catch (const EBRNException& e) {
          error = e.ErrorMessage;
        }
        ASSERT_EQ(error, "") << "the file opens";
        const std::vector<std::string> found = usersAmong(reader.config, run.Names);
        const auto attempt = run.Attempts.find(inFlight);
        EXPECT_TRUE(
            found == run.States[confirmed] || found == run.States[inFlight] ||
            (inFlight > confirmed && attempt != run.Attempts.end() && found == attempt->second))
            << ::testing::PrintToString(found);
        commitNewUser(reader, "Zoe");
      }
      Session later(disk, "/memory");
      later.file.Open();
      EXPECT_TRUE(hasUser(later.config, "Zoe"));
      EXPECT_TRUE(hasUser(later.config, run.Names[0]));
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(images, 20);
}

// Filler users make the file span sectors, which a power loss may tear.
void commitFillers(Session& session) {
  session.file.BeginUpdate();
  for (int32_t i = 0; i < 40; ++i) addNamedUser(session.config, "Filler" + std::to_string(i));
  session.file.CommitUpdate();
}

// A session over recorded files whose run of commits has begun: the file
// opened, the fillers and the first of names committed (not yet noted).
struct RecordedSession {
  explicit RecordedSession(std::vector<std::string> names) {
    run.Names = std::move(names);
    session.file.Open();
    commitFillers(session);
    commitNewUser(session, run.Names[0]);
  }

  TBRNEnvironment environment;
  testing::RecordingFiles files{&environment};
  RecordedCommits run;
  Session session{files, "/memory"};
};

// Commits name as a new user, cancelling the update when the commit fails;
// whether it reported success.
bool commitNewUserOrCancel(Session& session, const std::string& name) {
  session.file.BeginUpdate();
  addNamedUser(session.config, name);
  try {
    session.file.CommitUpdate();
  } catch (const EBRNException&) {
    session.file.CancelUpdate();
    return false;
  }
  return true;
}

// A power loss after any call of a run of commits, each of which syncs
// one image alone. The run starts from a file that no commit image holds
// (as an engine without images leaves it), whose commit has no image to
// fall back on but the file it has not yet touched.
TEST(ConfigFilePowerLossTest, EveryCutOpensTheLastConfirmedRootOrTheOneInFlight) {
  TBRNEnvironment environment;
  testing::RecordingFiles files(&environment);
  RecordedCommits run;
  run.Names = {"Fred", "Anna", "Olga", "Ida", "Ben"};
  {
    Session session(files, "/memory");
    session.file.Open();
    commitFillers(session);
    commitNewUser(session, run.Names[0]);
    session.file.DeleteCommitImages();
    run.Note(session, files);
    for (size_t i = 1; i < run.Names.size(); ++i) {
      commitNewUser(session, run.Names[i]);
      run.Note(session, files);
      int32_t syncs = 0;
      for (size_t e = run.ConfirmedAt[i - 1]; e < run.ConfirmedAt[i]; ++e)
        syncs += files.Events[e].What == testing::DiskEvent::Sync ? 1 : 0;
      EXPECT_EQ(syncs, i == 1 ? 2 : 1) << run.Names[i];
    }
  }
  ExpectEveryCutOpensACommittedRoot(files.Events, run, run.ConfirmedAt[0], run.ConfirmedAt[0], 4);
}

// A writer that stopped part way through the file (its commit never
// confirmed) leaves the file damaged under sessions that had it open: the
// next commit, by one of them, finds no image holding the file, and it
// must not write over the newest image, which alone holds the last
// confirmed root durably (the backup copy and the file were written
// without a sync since).
TEST(ConfigFilePowerLossTest, ACommitOverAFileAStoppedWriterDamagedKeepsTheNewestImage) {
  TBRNEnvironment environment;
  testing::RecordingFiles files(&environment);
  RecordedCommits run;
  run.Names = {"Fred", "Anna", "Ben", "Ida", "Olga"};
  size_t durableUpTo = 0, damagedAt = 0;
  {
    Session session(files, "/memory");
    session.file.Open();
    commitFillers(session);
    // The commits alternate between the images, each leaving the other
    // as it was: the last one's image is the first.
    for (size_t i = 0; i + 1 < run.Names.size(); ++i) {
      commitNewUser(session, run.Names[i]);
      // The last one's writes may be lost but for its image.
      if (i + 3 == run.Names.size()) durableUpTo = files.Events.size();
    }
    run.Note(session, files);
    // Another session with the file open and read: no commit of its own
    // told it which image holds the file.
    Session other(files, "/memory");
    other.file.Open();
    {
      std::unique_ptr<TBRNFileStream> stream =
          files.OpenFile(session.file.FileName, false, false, false);
      const std::string garbage(200, 'x');
      stream->SetPosition(kConfigFileHeaderSize + 100);
      stream->Write(garbage.data(), int32_t(garbage.size()));
    }
    damagedAt = files.Events.size();
    commitNewUser(other, run.Names.back());
    run.Note(other, files);
  }
  ExpectEveryCutOpensACommittedRoot(files.Events, run, damagedAt, durableUpTo, 40);
}

// The bytes a run of recorded events wrote into the file named name.
int64_t bytesWrittenTo(const std::vector<testing::DiskEvent>& events, size_t from,
                       const std::string& name) {
  int64_t written = 0;
  for (size_t e = from; e < events.size(); ++e)
    if (events[e].What == testing::DiskEvent::Write && events[e].Name == name)
      written += int64_t(events[e].Bytes.size());
  return written;
}

// A commit of a small change to a large root writes into the file and the
// image it syncs only the pages that changed, not the whole root, whether
// the committing session knows the image from its own last commit or reads
// it first (another session's commit came between); what it leaves is the
// whole new file all the same, in the file, in the image and (the file as
// it was) in the backup copy. The backup copy too gets only the pages that
// changed while the session knows what it holds: its own last commit wrote
// it and no other writer came since.
TEST(ConfigFileCommitTest, ACommitOfASmallChangeWritesOnlyThePagesThatChanged) {
  TBRNEnvironment environment;
  testing::RecordingFiles files(&environment);
  Settings plain;
  plain.Encrypt = false;
  Session session(files, "/memory", plain);
  session.file.Open();
  session.file.BeginUpdate();
  for (int32_t i = 0; i < 1000; ++i) addNamedUser(session.config, "Filler" + std::to_string(i));
  session.file.CommitUpdate();
  commitNewUser(session, "Fred");
  Session other(files, "/memory", plain);
  other.file.Open();
  const std::string name = session.file.FileName;
  const auto size = int64_t(memoryFileBytes(files, name).size());
  ASSERT_GT(size, 32 * 1024);
  const std::string backupName = session.file.GetBackupFileName();
  struct Step {
    Session* by;
    const char* user;
    bool backupKnown;  // the same session wrote the last commit
  };
  for (const Step& step : {Step{&session, "Anna", true}, Step{&session, "Olga", true},
                           Step{&other, "Ida", false}, Step{&session, "Ben", false},
                           Step{&session, "Eva", true}}) {
    SCOPED_TRACE(step.user);
    const size_t from = files.Events.size();
    const std::string before = memoryFileBytes(files, name);
    commitNewUser(*step.by, step.user);
    const std::string committed = memoryFileBytes(files, name);
    const int32_t slot =
        memoryFileBytes(files, step.by->file.GetCommitImageName(0)) == committed ? 0 : 1;
    EXPECT_EQ(memoryFileBytes(files, step.by->file.GetCommitImageName(slot)), committed);
    EXPECT_EQ(memoryFileBytes(files, backupName), before);
    EXPECT_LT(bytesWrittenTo(files.Events, from, name), size / 4);
    EXPECT_LT(bytesWrittenTo(files.Events, from, step.by->file.GetCommitImageName(slot)),
              size / 4);
    if (step.backupKnown) {
      EXPECT_LT(bytesWrittenTo(files.Events, from, backupName), size / 4);
    } else {
      EXPECT_GE(bytesWrittenTo(files.Events, from, backupName), size);
    }
  }
  const std::vector<std::string> users = {"Filler0", "Filler999", "Fred", "Anna",
                                          "Olga",    "Ida",       "Ben",  "Eva"};
  EXPECT_EQ(usersOfANewSession(files, users, plain), users);
}

// A commit keeps, between commits, the CRC of each page of the body it
// wrote and which pages of the files it writes over are known alike, so
// that it neither computes nor compares them again. After random commits
// (users added and removed, descriptions of one length changed in the
// middle of the body, commits of another session, failed writes and
// syncs, reopens) the file's CRC must be the whole body's, and the file,
// its image and its backup copy must hold exactly what a full rewrite
// would have left.
TEST(ConfigFileCommitTest, KeptPageCRCsAndKnownPagesMatchAFullRecomputation) {
  using A = TBRNFaultAction;
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt ? "encrypted" : "plain");
    Settings settings;
    settings.Encrypt = encrypt;
    TBRNEnvironment environment;
    TBRNFaultFileManager files(&environment);
    Session session(files, "/memory", settings);
    Session other(files, "/memory", settings);
    session.file.Open();
    other.file.Open();
    std::mt19937 random(4711);
    std::map<std::string, std::string> users;  // name -> description
    int32_t next = 0;
    auto describe = [&](TBRNConfig& config, const std::string& name, const std::string& text) {
      auto* user = static_cast<TBRNUser*>(config.Users->FindByName(name, false));
      ASSERT_NE(user, nullptr) << name;
      user->SetDescription(text);
    };
    auto someUser = [&]() {
      auto at = users.begin();
      std::advance(at, std::uniform_int_distribution<size_t>(0, users.size() - 1)(random));
      return at->first;
    };
    for (int32_t step = 0; step < 150; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const uint32_t kind = std::uniform_int_distribution<uint32_t>(0, 9)(random);
      if (kind == 9) {
        session.file.Close();
        session.file.Open();
        continue;
      }
      Session& by = kind == 8 ? other : session;
      const std::string file = memoryFileBytes(files, by.file.FileName);
      std::map<std::string, std::string> wanted = users;
      by.file.BeginUpdate();
      if (kind <= 2 || users.size() < 4) {
        // Added with a description of many pages, so that the body grows
        // by pages at a time and then shrinks again.
        const std::string name = "User" + std::to_string(next++);
        addNamedUser(by.config, name);
        const std::string text(size_t(std::uniform_int_distribution<int32_t>(0, 9000)(random)),
                               char('a' + step % 26));
        describe(by.config, name, text);
        wanted[name] = text;
      } else if (kind == 3) {
        const std::string name = someUser();
        TBRNConfigObject* user = by.config.Users->FindByName(name, false);
        delete by.config.Users->RemoveObject(user->Index);
        wanted.erase(name);
      } else {
        // One length: the pages after the change stay as they were.
        const std::string name = someUser();
        std::string text = wanted[name];
        if (!text.empty()) {
          const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(random);
          text[at] = char('A' + step % 26);
        }
        describe(by.config, name, text);
        wanted[name] = text;
      }
      const bool fault = std::uniform_int_distribution<int32_t>(0, 5)(random) == 0;
      if (fault) {
        const A action = random() % 2 == 0 ? A::FailWrite : A::FailFlush;
        files.Arm({action, std::uniform_int_distribution<int32_t>(1, 4)(random), false, ENOSPC,
                   10, ""});
      }
      bool committed = true;
      try {
        by.file.CommitUpdate();
      } catch (const EBRNException& e) {
        committed = false;
        EXPECT_EQ(e.ErrorCode, 600) << e.ErrorMessage;
        by.file.CancelUpdate();
      }
      files.Disarm();
      if (committed) users = wanted;
      const std::string written = memoryFileBytes(files, by.file.FileName);
      const StoredHeader header = parseStoredHeader(written, settings.Password, encrypt);
      ASSERT_EQ(written.size(), size_t(kConfigFileHeaderSize) + size_t(header.BodyLength));
      EXPECT_EQ(uint32_t(header.Reserved),
                UpdateCRC32Register(kCRC32Start,
                                    reinterpret_cast<const uint8_t*>(written.data()) +
                                        kConfigFileHeaderSize,
                                    size_t(header.BodyLength)));
      if (committed && !fault) {
        EXPECT_EQ(memoryFileBytes(files, by.file.GetBackupFileName()), file);
        const bool inImage =
            memoryFileBytes(files, by.file.GetCommitImageName(0)) == written ||
            memoryFileBytes(files, by.file.GetCommitImageName(1)) == written;
        EXPECT_TRUE(inImage);
      }
      Session reader(files, "/memory", settings);
      reader.file.Open();
      std::map<std::string, std::string> found;
      for (const auto& [name, text] : users) {
        auto* user = static_cast<TBRNUser*>(reader.config.Users->FindByName(name, false));
        if (user != nullptr) found[name] = user->Description;
      }
      EXPECT_EQ(found, users);
      if (HasFailure()) return;
    }
  }
}

// A writer that stopped after its image and part way through the body
// (its header not yet written) leaves a sound image newer than the file.
// The next commit, by a session that had the file open, must win over
// that image when a power loss then takes the file it wrote without a
// sync: its image carries a newer counter, whichever slot either is in.
TEST(ConfigFilePowerLossTest, ACommitOverAStoppedWriterOutranksItsImage) {
  TBRNEnvironment environment;
  TBRNFaultFileManager files(&environment);
  Session first(files, "/memory");
  first.file.Open();
  commitNewUser(first, "Fred");
  commitNewUser(first, "Anna");
  Session live(files, "/memory");
  live.file.Open();
  const std::string name = first.file.FileName;
  const std::string committed = memoryFileBytes(files, name);
  // The stopped writer: its image whole, the file the last committed one
  // with a body that no longer matches its header.
  Session stopped(files, "/memory");
  stopped.file.Open();
  commitNewUser(stopped, "Zed");
  std::string torn = committed;
  torn[size_t(kConfigFileHeaderSize) + 3] ^= 0x5A;
  writeMemoryFile(files, name, torn);

  commitNewUser(live, "Ben");
  // The power loss keeps the images but not the file's last write.
  writeMemoryFile(files, name, torn);
  EXPECT_EQ(usersOfANewSession(files, {"Ben", "Anna", "Zed"}),
            (std::vector<std::string>{"Ben", "Anna"}));
}

// A commit whose image cannot be written stands on the file's own sync,
// and leaves no image that holds the new file: one that read as it
// without being durable would be taken by the next commit for the copy
// that keeps the root while that commit rewrites the file.
TEST(ConfigFileFaultTest, ACommitWhoseImageFailsStandsOnTheFileAloneAndLeavesNoImageOfIt) {
  TBRNEnvironment environment;
  TBRNFaultFileManager files(&environment);
  Session session(files, "/memory");
  session.file.Open();
  commitNewUser(session, "Fred");
  commitNewUser(session, "Anna");
  const std::string name = session.file.FileName;
  for (const TBRNFaultAction action : {TBRNFaultAction::FailWrite, TBRNFaultAction::FailFlush}) {
    SCOPED_TRACE(int(action));
    const std::string user = action == TBRNFaultAction::FailWrite ? "Ben" : "Ida";
    for (int32_t slot : {0, 1})
      files.Arm({action, 1, false, EIO, 0, session.file.GetCommitImageName(slot)});
    const int32_t flushes = files.FlushCount();
    EXPECT_NO_THROW(commitNewUser(session, user));
    files.Disarm();
    EXPECT_GT(files.FlushCount() - flushes, action == TBRNFaultAction::FailFlush ? 1 : 0)
        << "the file synced";
    const std::string committed = memoryFileBytes(files, name);
    for (int32_t slot : {0, 1}) {
      const std::string image = session.file.GetCommitImageName(slot);
      if (files.FileExists(image)) {
        EXPECT_NE(memoryFileBytes(files, image), committed);
      }
    }
    Session other(files, "/memory");
    other.file.Open();
    EXPECT_TRUE(hasUser(other.config, user));
  }
  // The next commit makes an image of the file again.
  commitNewUser(session, "Olga");
  const std::string committed = memoryFileBytes(files, name);
  int32_t holding = 0;
  for (int32_t slot : {0, 1}) {
    const std::string image = session.file.GetCommitImageName(slot);
    if (files.FileExists(image) && memoryFileBytes(files, image) == committed) ++holding;
  }
  EXPECT_EQ(holding, 1);
}

// A power loss after any call of a commit one of whose writes or syncs
// fails (each in turn), and of the next commit: every cut opens the last
// confirmed root or the one in flight. A commit whose image failed and
// that stood on the file's own sync is durable from its return; one that
// reported its failure never comes back.
TEST(ConfigFilePowerLossTest, ACommitWithAFailedCallIsDurableWhenItReportsSuccessAndGoneWhenNot) {
  int32_t succeeded = 0, failed = 0;
  for (int32_t fail = 1;; ++fail) {
    SCOPED_TRACE("failing call " + std::to_string(fail));
    RecordedSession recorded({"Fred", "Anna", "Olga"});
    auto& [environment, files, run, session] = recorded;
    run.Note(session, files);
    const int32_t calls = files.Calls;
    files.FailAt = calls + fail;
    const bool reported = commitNewUserOrCancel(session, run.Names[1]);
    files.FailAt = -1;
    // Past the commit's last call: every call has been failed once.
    if (calls + fail > files.Calls) break;
    ++(reported ? succeeded : failed);
    EXPECT_EQ(hasUser(session.config, run.Names[1]), reported);
    run.Note(session, files);
    commitNewUser(session, run.Names[2]);
    run.Note(session, files);
    ExpectEveryCutOpensACommittedRoot(files.Events, run, run.ConfirmedAt[0], run.ConfirmedAt[0], 4);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(failed, 0);
}

// Two failures: the N-th write or sync of a commit fails, and then the
// M-th after it (one of the way back: the file's own sync, the image put
// back, the file put back); a power loss after any call of it and of the
// next commit opens the last confirmed root or the one in flight, so a
// commit that reported success stays and one that reported its failure
// never comes back. The commit writes over an image, or makes a new one
// (no image held the file). CI takes the first few calls after each N;
// the rest under BRN_FAULT_SWEEP_ALL.
TEST(ConfigFilePowerLossTest, ASecondFailureOnTheWayBackLosesNoReportedCommit) {
  const char* const all = std::getenv("BRN_FAULT_SWEEP_ALL");
  const bool sweepAll = all != nullptr && std::string(all) != "" && std::string(all) != "0";
  int32_t failed = 0;
  for (const bool imageHeld : {true, false}) {
    for (int32_t fail = 1;; ++fail) {
      bool past = false;
      for (int32_t also = 1; also <= (sweepAll ? 12 : 3); ++also) {
        SCOPED_TRACE("failing call " + std::to_string(fail) + ", then call " +
                     std::to_string(also) + " after it" +
                     (imageHeld ? "" : ", no image held the file"));
        RecordedSession recorded({"Fred", "Anna", "Olga"});
        auto& [environment, files, run, session] = recorded;
        if (!imageHeld) session.file.DeleteCommitImages();
        run.Note(session, files);
        const int32_t calls = files.Calls;
        files.FailAt = calls + fail;
        files.FailAlsoAt = calls + fail + also;
        const bool reported = commitNewUserOrCancel(session, run.Names[1]);
        files.FailAt = files.FailAlsoAt = -1;
        // Past the commit's last call: every call has been failed once.
        if (calls + fail > files.Calls) {
          past = true;
          break;
        }
        // No second failure: the single one is swept elsewhere.
        if (calls + fail + also > files.Calls) break;
        failed += reported ? 0 : 1;
        EXPECT_EQ(hasUser(session.config, run.Names[1]), reported);
        run.Note(session, files);
        run.Attempts[1] = {run.Names[0], run.Names[1]};
        commitNewUser(session, run.Names[2]);
        run.Note(session, files);
        ExpectEveryCutOpensACommittedRoot(files.Events, run, run.ConfirmedAt[0], run.ConfirmedAt[0],
                                          sweepAll ? 4 : 2);
        if (::testing::Test::HasFailure()) return;
      }
      if (past) break;
    }
  }
  // Every second failure that hits falls on the way back from an image
  // that failed: the file's sync or what follows its failure.
  EXPECT_GT(failed, 3);
}

bool isCommitImageName(const std::string& name) {
  return name.ends_with(".Commit1") || name.ends_with(".Commit2");
}

// A commit whose image is written but cannot be synced, and can then be
// neither deleted nor cut, stands on the file's own sync, the image
// reading as the new file without being durable. The next commit must not
// take that image for the durable copy of the root while it rewrites the
// file: a power loss after any call of it opens the commit before it or
// its own.
TEST(ConfigFilePowerLossTest, ACommitWhoseImageCannotBeTakenBackStaysDurable) {
  RecordedSession recorded({"Fred", "Anna", "Ben", "Olga"});
  auto& [environment, files, run, session] = recorded;
  commitNewUser(session, run.Names[1]);
  run.Note(session, files);
  const size_t durableUpTo = files.Events.size();
  files.FailsOn = [](testing::DiskEvent::Kind kind, const std::string& name) {
    return isCommitImageName(name) && kind != testing::DiskEvent::Write;
  };
  EXPECT_NO_THROW(commitNewUser(session, run.Names[2]));
  files.FailsOn = nullptr;
  run.Note(session, files);
  commitNewUser(session, run.Names[3]);
  run.Note(session, files);
  ExpectEveryCutOpensACommittedRoot(files.Events, run, run.ConfirmedAt[1], durableUpTo, 8);
}

// A commit whose image is written but not synced, whose file cannot be
// synced either, and whose image can then be neither put back (rewritten
// or deleted) nor cut, fails; its root never comes back: not in the
// session, not at a reopen (which looks at the images for a root newer
// than the file), not in another session, and the next commit builds on
// the root before it.
TEST(ConfigFileFaultTest, AFailedCommitWhoseImageCannotBeTakenBackNeverComesBack) {
  using A = TBRNFaultAction;
  for (const bool imageExisted : {true, false}) {
    SCOPED_TRACE(imageExisted ? "the image held an older root" : "the image was new");
    TBRNEnvironment environment;
    TBRNFaultFileManager files(&environment);
    Session session(files, "/memory");
    session.file.Open();
    commitNewUser(session, "Fred");
    if (!imageExisted) session.file.DeleteCommitImages();
    commitNewUser(session, "Anna");
    // The next commit writes the image that does not hold the file.
    const std::string committed = memoryFileBytes(files, session.file.FileName);
    std::string target;
    for (int32_t slot : {0, 1}) {
      const std::string image = session.file.GetCommitImageName(slot);
      if (!files.FileExists(image) || memoryFileBytes(files, image) != committed) target = image;
    }
    ASSERT_EQ(files.FileExists(target), imageExisted);
    files.Arm({A::FailFlush, 1, true, EIO, 0, target});
    files.Arm({A::FailFlush, 1, false, EIO, 0, session.file.FileName});
    files.Arm({A::FailWrite, 2, true, EIO, 0, target});
    files.Arm({A::FailDelete, 1, true, EIO, 0, target});
    files.Arm({A::FailSetSize, 1, true, EIO, 0, target});
    session.file.BeginUpdate();
    addNamedUser(session.config, "Ben");
    EXPECT_EQ(CaughtError([&] { session.file.CommitUpdate(); }).ErrorCode, 600);
    files.Disarm();
    session.file.CancelUpdate();
    EXPECT_FALSE(hasUser(session.config, "Ben"));

    session.file.Close();
    session.file.Open();
    EXPECT_FALSE(hasUser(session.config, "Ben")) << "a reopen";
    EXPECT_TRUE(hasUser(session.config, "Anna"));
    Session other(files, "/memory");
    other.file.Open();
    EXPECT_FALSE(hasUser(other.config, "Ben")) << "another session";
    commitNewUser(other, "Olga");
    EXPECT_EQ(usersOfANewSession(files, {"Olga", "Anna", "Ben"}),
              (std::vector<std::string>{"Olga", "Anna"}));
  }
}

// A creation that fails at any write leaves no file (or, when the partly
// written file cannot be deleted, one of zeros that counts as never made),
// no lock and the first error; the next open creates the file afresh. An
// open of an existing file that fails never deletes it.
// The disk stops taking the file's changes part way through a commit:
// from the N-th call that changes the file, its backup copy or an image
// on, every such call fails (writes, cuts, syncs, creations, deletes), for
// each N the commit makes; reads go on working, or (the second round) the
// file's own reads fail too from then on. A commit that reports success
// has its root in the file for this session, another one and a new open; a
// failure has none of it; an outcome-unknown error leaves this session,
// once its update is cancelled, reading what the others read.
TEST(ConfigFileFaultTest, ACommitThatCannotPutThePreviousFileBackReportsByTheRootThatStands) {
  int32_t succeeded = 0, failed = 0, unknown = 0;
  for (const bool readsFail : {false, true}) {
    for (int32_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(readsFail ? "reads failing, " : "") + "every change from call " +
                   std::to_string(n));
      TBRNEnvironment environment;
      TBRNFaultFileManager files(&environment);
      Session session(files, "/memory");
      session.file.Open();
      commitNewUser(session, "Fred");
      commitNewUser(session, "Anna");
      const int32_t injected = files.InjectedCount();
      TBRNFileFault changes{TBRNFaultAction::FailWrite, n, true, EIO, 0, session.file.FileName};
      changes.NamePrefix = true;
      changes.EveryChange = true;
      files.Arm(changes);
      if (readsFail) {
        files.Arm({TBRNFaultAction::FailRead, 1, true, EIO, 0, session.file.FileName, true});
      }
      session.file.BeginUpdate();
      addNamedUser(session.config, "Ben");
      enum { kDone, kFailed, kUnknown } outcome = kDone;
      try {
        session.file.CommitUpdate();
      } catch (const EBRNCommitOutcomeUnknown& error) {
        EXPECT_EQ(error.ErrorCode, 600);
        outcome = kUnknown;
      } catch (const EBRNException& error) {
        EXPECT_EQ(error.ErrorCode, 600);
        outcome = kFailed;
      }
      files.Disarm();
      if (files.InjectedCount() == injected) {
        EXPECT_EQ(outcome, kDone);
        break;
      }
      if (outcome != kDone) {
        EXPECT_NO_THROW(session.file.CancelUpdate());
      }
      Session other(files, "/memory");
      ASSERT_NO_THROW(other.file.Open());
      const bool stands = hasUser(other.config, "Ben");
      if (outcome == kDone) {
        ++succeeded;
        EXPECT_TRUE(stands) << "reported done";
      } else if (outcome == kFailed) {
        ++failed;
        EXPECT_FALSE(stands) << "reported failed";
      } else {
        ++unknown;
      }
      ASSERT_NO_THROW(session.file.Open());
      EXPECT_EQ(hasUser(session.config, "Ben"), stands) << "the session that committed";
      // Every later commit works as before.
      ASSERT_NO_THROW(commitNewUser(session, "Ida"));
      Session later(files, "/memory");
      later.file.Open();
      const std::vector<std::string> expected =
          stands ? std::vector<std::string>{"Fred", "Anna", "Ben", "Ida"}
                 : std::vector<std::string>{"Fred", "Anna", "Ida"};
      EXPECT_EQ(usersAmong(later.config, {"Fred", "Anna", "Ben", "Ida"}), expected);
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(failed, 0);
  EXPECT_GT(unknown, 0);
}

TEST(ConfigFileFaultTest, FailedCreationLeavesNoFileAndTheNextOpenCreatesIt) {
  using A = TBRNFaultAction;
  const std::string name = "/memory/config.BRNCfg";
  const struct {
    const char* step;
    A action;
    int32_t nth;
    bool existing;  // the file is there before the failing open
    bool holdOpen;  // another stream keeps the new file open: the delete fails
  } cases[] = {
      {"size to header", A::FailSetSize, 1, false, false},
      {"body", A::FailWrite, 1, false, false},
      {"body, short", A::ShortWrite, 1, false, false},
      {"header", A::FailWrite, 2, false, false},
      {"header, short", A::ShortWrite, 2, false, false},
      {"flush", A::FailFlush, 1, false, false},
      {"body, undeletable", A::FailWrite, 1, false, true},
      {"read of an existing file", A::FailRead, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    TBRNEnvironment environment;
    TBRNFaultFileManager files(&environment);
    std::string before;
    if (c.existing) {
      Session writer(files, "/memory");
      writer.file.Open();
      commitNewUser(writer, "Fred");
      before = memoryFileBytes(files, name);
    }
    {
      Session session(files, "/memory");
      std::unique_ptr<TBRNFileStream> holder;
      if (c.holdOpen) {
        session.file.OnBeforeSave = [&](TBRNLockableConfigObject*) {
          holder = files.OpenFile(name, false, true, false);
        };
      }
      // An existing file is one that cannot be read at all.
      files.Arm({c.action, c.nth, c.existing, ENOSPC, 10, name});
      EBRNException e = CaughtError([&] { session.file.Open(); });
      files.Disarm();
      EXPECT_EQ(e.ErrorCode, 600);
      EXPECT_EQ(e.ErrorMessage.find("Access denied"), std::string::npos) << e.ErrorMessage;
      EXPECT_FALSE(session.file.Opened);
      EXPECT_EQ(session.file.FileStream, nullptr);
      if (c.existing) {
        EXPECT_EQ(memoryFileBytes(files, name), before);
      } else if (c.holdOpen) {
        EXPECT_EQ(memoryFileBytes(files, name), std::string(size_t(kConfigFileHeaderSize), '\0'));
      } else {
        EXPECT_FALSE(files.FileExists(name));
      }
    }
    // Sound files from here on: the next session opens, creating the file
    // when it is not there, and every lock was given back.
    Session next(files, "/memory");
    int32_t saves = 0;
    next.file.OnBeforeSave = [&](TBRNLockableConfigObject*) { ++saves; };
    next.file.Open();
    EXPECT_EQ(saves, c.existing ? 0 : 1);
    EXPECT_EQ(next.file.UpdateCounter, c.existing ? 2 : 1);
    EXPECT_EQ(hasUser(next.config, "Fred"), c.existing);
    commitNewUser(next, "Anna");
    Session reader(files, "/memory");
    reader.file.Open();
    EXPECT_TRUE(hasUser(reader.config, "Anna"));
  }
}

// ---------------------------------------------------------------------------
// Two processes

// A forked process that runs body and talks through two pipes: the parent
// sends one byte per step, the child answers with int32 results. The child
// leaves with _exit, so nothing it made is freed or reported.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<void(ChildProcess&)>& body) {
    if (pipe(toChild_) != 0 || pipe(fromChild_) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(toChild_[1]);
      close(fromChild_[0]);
      try {
        body(*this);
      } catch (...) {
        Report(-99);
      }
      _exit(0);
    }
    close(toChild_[0]);
    close(fromChild_[1]);
  }
  ~ChildProcess() {
    close(toChild_[1]);
    close(fromChild_[0]);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  // Child side.
  void WaitForGo() {
    char c;
    while (read(toChild_[0], &c, 1) < 0) {
    }
  }
  void Report(int32_t value) {
    if (write(fromChild_[1], &value, sizeof value) != sizeof value) _exit(2);
  }
  // Parent side.
  void Go() {
    char c = 'g';
    if (write(toChild_[1], &c, 1) != 1) ADD_FAILURE() << "child gone";
  }
  int32_t Result() {
    int32_t value = -1;
    if (read(fromChild_[0], &value, sizeof value) != sizeof value) return -1;
    return value;
  }

 private:
  pid_t pid_ = -1;
  int toChild_[2] = {-1, -1};
  int fromChild_[2] = {-1, -1};
};

// A session of its own process: its own file manager and so its own open
// files and locks.
Session* sessionInThisProcess(const std::string& folder) {
  auto* environment = new TBRNEnvironment;
  auto* files = new TBRNOSFileManager(environment);
  return new Session(*files, folder);
}

TEST_F(ConfigFileTest, AnotherProcessReloadsAfterACommitAndKeepsItsObjects) {
  Session parent(files_, dir_.Path);
  parent.file.Open();
  ChildProcess child([&](ChildProcess& self) {
    Session* session = sessionInThisProcess(dir_.Path);
    session->file.Open();
    TBRNUser* administrator = session->config.AdministratorUser;
    self.Report(hasUser(session->config, "Fred") ? 2 : 1);
    self.WaitForGo();
    session->file.BeginRead();
    int32_t result = 0;
    if (!hasUser(session->config, "Fred")) result |= 1;
    if (session->config.AdministratorUser != administrator ||
        session->config.Users->GetItem(1) != administrator) {
      result |= 2;
    }
    if (session->file.UpdateCounter != 2) result |= 4;
    session->file.EndRead();
    self.Report(result);
  });
  ASSERT_EQ(child.Result(), 1);
  commitNewUser(parent, "Fred");
  child.Go();
  EXPECT_EQ(child.Result(), 0);
}

TEST_F(ConfigFileTest, TwoProcessesThatFindNoFileCreateItOnce) {
  auto body = [&](ChildProcess& self) {
    Session* session = sessionInThisProcess(dir_.Path);
    int32_t saves = 0;
    session->file.OnBeforeSave = [&](TBRNLockableConfigObject*) { ++saves; };
    self.Report(1);
    self.WaitForGo();
    session->file.Open();
    self.Report(saves * 100 + session->file.UpdateCounter);
  };
  ChildProcess first(body), second(body);
  ASSERT_EQ(first.Result(), 1);
  ASSERT_EQ(second.Result(), 1);
  first.Go();
  second.Go();
  int32_t a = first.Result(), b = second.Result();
  EXPECT_EQ(a + b, 100 + 1 + 1) << a << " " << b;  // one creator, both at counter 1
  EXPECT_EQ(storedHeader().Counter, 1);
}

}  // namespace
}  // namespace brn
