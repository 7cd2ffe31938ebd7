/*
 * Tests the fault-injecting file manager by arming one fault at a time and checking what reaches
 * the caller. Each fault names an action, the call it hits, whether it stays armed, an errno, the
 * bytes a short write keeps, and a file name, where an empty name hits any file. A test arms the
 * fault, runs stream or name operations, and compares the error text from FileError with the
 * manager's call and injection counters. Disarm comes before the file is reopened, so the
 * read-back in Contents and the next case run unfaulted.
 */
#include "foundation/files/fault_file_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/memory_stream.h"
#include "foundation/file_test_support.h"
#include "foundation/text/environment.h"

namespace brn {
namespace {

using testing::FileError;

class FaultFileManagerTest : public ::testing::Test {
 protected:
  // Recreates kName with all three flags off. Creating over a closed file truncates it, so each
  // case starts from an empty file.
  std::unique_ptr<TBRNFileStream> Create(const std::string& name = kName) {
    return manager.CreateFile(name, false, false, false);
  }
  // Reads the whole file in one Read of its current size; the EXPECT reports a short read. Call it
  // only after the writing stream is gone and faults are disarmed, or an armed open or read fault
  // would hit this helper instead.
  std::string Contents(const std::string& name = kName) {
    auto stream = manager.OpenFile(name, false, false, false);
    std::string text(size_t(stream->GetSize()), '\0');
    EXPECT_EQ(stream->Read(text.data(), int32_t(text.size())), int32_t(text.size()));
    return text;
  }
  // Builds the exact text FileError returns for kName, e.g. Message("Cannot write to the file",
  // "Only 3 of 8 bytes were written").
  static std::string Message(const std::string& what, const std::string& reason) {
    return "File manager error (" + what + " " + kName + " (OS Error: " + reason + "))";
  }

  static inline const std::string kName = "/faults/a.dat";
  TBRNFaultFileManager manager{nullptr};
};

// Every way the engine writes through a file stream, and a read, each hit by
// a fault: the caller gets the file error with the system's reason, the stream
// position counts only the bytes that reached the file, and the file holds
// exactly those bytes.
TEST_F(FaultFileManagerTest, EveryInjectedFailureReachesTheCallerAsTheFileError) {
  using Action = std::function<void(TBRNFileStream&)>;
  // Eight bytes, so a short write keeping 3 leaves "abc" and position 3.
  const Action write = [](TBRNFileStream& s) { s.Write("abcdefgh", 8); };
  TBRNMemoryStream source;
  source.WriteString("abcd");  // 8 bytes: length and text
  struct Case {
    const char* what;
    TBRNFileFault fault;
    Action action;
    std::string message;
    std::string stored;
  };
  using A = TBRNFaultAction;
  // In each case, stored is both the expected stream position and the file's final contents. For
  // "memory stream saved", 5 of the 8 serialized bytes survive: the four length bytes and "a". For
  // "second write", the fault hits call 2, so "ab" is kept.
  const Case cases[] = {
      {"failing write",
       {A::FailWrite, 1, false, ENOSPC, 0, ""},
       write,
       Message("Cannot write to the file", OSErrorMessage(ENOSPC)),
       ""},
      {"short write",
       {A::ShortWrite, 1, false, ENOSPC, 3, ""},
       write,
       Message("Cannot write to the file", "Only 3 of 8 bytes were written"),
       "abc"},
      {"write of nothing kept",
       {A::ShortWrite, 1, false, ENOSPC, 0, ""},
       write,
       Message("Cannot write to the file", "Only 0 of 8 bytes were written"),
       ""},
      {"array write",
       {A::FailWrite, 1, false, EIO, 0, ""},
       [](TBRNFileStream& s) {
         s.WriteFromArray(TBRNBytes{1, 2, 3}, 0, 3);
       },
       Message("Cannot write to the file", OSErrorMessage(EIO)),
       ""},
      {"integer helper",
       {A::ShortWrite, 1, false, ENOSPC, 1, ""},
       [](TBRNFileStream& s) { s.WriteLongInt(0x64636261); },
       Message("Cannot write to the file", "Only 1 of 4 bytes were written"),
       "a"},
      {"memory stream saved",
       {A::ShortWrite, 1, false, ENOSPC, 5, ""},
       [&](TBRNFileStream& s) { source.SaveToStream(s, 0); },
       Message("Cannot write to the file", "Only 5 of 8 bytes were written"),
       std::string("\x04\0\0\0a", 5)},
      {"copy",
       {A::FailWrite, 1, false, EFBIG, 0, ""},
       [&](TBRNFileStream& s) { s.CopyFrom(source, 0); },
       Message("Cannot write to the file", OSErrorMessage(EFBIG)),
       ""},
      {"second write",
       {A::FailWrite, 2, false, ENOSPC, 0, ""},
       [&](TBRNFileStream& s) {
         s.Write("ab", 2);
         s.Write("cd", 2);
       },
       Message("Cannot write to the file", OSErrorMessage(ENOSPC)),
       "ab"},
      {"size change",
       {A::FailSetSize, 1, false, EFBIG, 0, ""},
       [](TBRNFileStream& s) { s.SetSize(100); },
       Message("Cannot write to the file", OSErrorMessage(EFBIG)),
       ""},
      {"flush",
       {A::FailFlush, 1, false, EIO, 0, ""},
       [&](TBRNFileStream& s) {
         write(s);
         s.Flush();
       },
       Message("Cannot flush the file", OSErrorMessage(EIO)),
       "abcdefgh"},
      {"read",
       {A::FailRead, 1, false, EIO, 0, ""},
       [&](TBRNFileStream& s) {
         write(s);
         char back[8];
         s.Read(back, 8);
       },
       Message("Cannot read from the file", OSErrorMessage(EIO)),
       "abcdefgh"},
  };
  // Every case gets a freshly truncated stream. The injected count is read after arming, so
  // exactly one injection per case is required.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stream = Create();
    manager.Arm(c.fault);
    int32_t injected = manager.InjectedCount();
    EXPECT_EQ(FileError([&] { c.action(*stream); }), c.message);
    EXPECT_EQ(manager.InjectedCount(), injected + 1);
    // The position counts only the bytes that reached the file: 3 for the short write, and 8 when
    // the write succeeded and a later flush or read failed.
    EXPECT_EQ(stream->GetPosition(), int64_t(c.stored.size()));
    // Disarm before closing and reopening, so neither the close nor the read-back in Contents is
    // faulted.
    manager.Disarm();
    stream.reset();
    EXPECT_EQ(Contents(), c.stored);
  }
}

// The write fault is tied to b, so only b's writes count toward its call number 2. a's two writes
// pass, b's second fails, and b's third passes because a non-persistent fault fires once.
TEST_F(FaultFileManagerTest, FaultsCountTheirOwnCallsOnTheirOwnFiles) {
  auto a = Create();
  auto b = Create("/faults/b.dat");
  manager.Arm({TBRNFaultAction::FailWrite, 2, false, EIO, 0, "/faults/b.dat"});
  // Persistent and tied to no file, so it fails the first flush and every later one on both a and
  // b.
  manager.FailFlush(1, EIO, true);
  a->Write("1", 1);
  a->Write("2", 1);
  b->Write("1", 1);
  EXPECT_THROW(b->Write("2", 1), EBRNException) << "the second write on b";
  b->Write("3", 1);  // spent: one call only
  EXPECT_THROW(a->Flush(), EBRNException);
  EXPECT_THROW(b->Flush(), EBRNException) << "persistent";
  // Counts include the failed calls. There are five writes, one of them refused, and the three
  // injections are one write plus two flushes.
  EXPECT_EQ(manager.WriteCount(), 5);
  EXPECT_EQ(manager.FlushCount(), 2);
  EXPECT_EQ(manager.InjectedCount(), 3);
  manager.Disarm();
  a->Flush();
  a.reset();
  b.reset();
  // The refused write left nothing behind, so b holds "13" and a holds "12".
  EXPECT_EQ(Contents(), "12");
  EXPECT_EQ(Contents("/faults/b.dat"), "13");
  // Call numbers start at 1, so 0 is rejected.
  EXPECT_THROW(manager.FailWrite(0), std::invalid_argument);
}

// The operations on names, each hit by a fault: the caller gets the file
// error with the system's reason and the names are as before, except that
// a rename whose folder sync fails has renamed, as on disk. A new file's
// folder is synced with its first flush (once), a rename's after it, and a
// folder sync batch syncs each folder it noted once, at its end.
TEST_F(FaultFileManagerTest, FailingOperationsOnNamesChangeNoName) {
  // Each case arms its action for the first call on any file. Afterwards the registered names must
  // match the list: only the rename whose folder sync failed and the new file change it.
  const std::string other = "/faults/b.dat";
  const std::string moved = "/elsewhere/b.dat";
  Create()->Write("ab", 2);
  using A = TBRNFaultAction;
  struct Case {
    const char* what;
    A action;
    std::function<void()> call;
    std::string message;
    std::vector<std::string> names;  // the files after the failure
  };
  const std::string text = OSErrorMessage(EIO);
  const Case cases[] = {
      {"create", A::FailCreate, [&] { manager.CreateFile(other, false, false, false); },
       "File manager error (Cannot create file " + other + " (OS Error: " + text + "))",
       {kName}},
      {"create over a file", A::FailCreate, [&] { Create(); },
       "File manager error (Cannot create file " + kName + " (OS Error: " + text + "))",
       {kName}},
      {"open", A::FailOpen, [&] { manager.OpenFile(kName, false, false, false); },
       "File manager error (Cannot open file " + kName + " (OS Error: " + text + "))", {kName}},
      {"rename", A::FailRename, [&] { manager.RenameFile(kName, other); },
       "File manager error (Cannot rename the file " + kName + " to " + other +
           " (OS Error: " + text + "))",
       {kName}},
      {"delete", A::FailDelete, [&] { manager.DeleteFile(kName); },
       "File manager error (Cannot delete the file " + kName + " (OS Error: " + text + "))",
       {kName}},
      {"folder sync of a rename", A::FailFolderSync, [&] { manager.RenameFile(kName, other); },
       "File manager error (Cannot flush the file " + other + " (OS Error: " + text + "))",
       {other}},
      {"folder sync of a new file", A::FailFolderSync,
       [&] { manager.CreateFile(other, false, false, false)->Flush(); },
       "File manager error (Cannot flush the file " + other + " (OS Error: " + text + "))",
       {kName, other}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager.Arm({c.action, 1, false, EIO, 0, ""});
    const int32_t calls = manager.CallCount(c.action);
    // The failing call itself is counted by CallCount, hence the rise of one.
    EXPECT_EQ(FileError(c.call), c.message);
    EXPECT_EQ(manager.CallCount(c.action), calls + 1);
    manager.Disarm();
    std::vector<std::string> names;
    for (const auto& file : manager.Files) names.push_back(file->Name);
    EXPECT_EQ(names, c.names);
    // Restores the single file kName holding "ab" when a case left other names. The check at 222
    // then also shows that a failed create over kName kept its old contents.
    if (names != std::vector<std::string>{kName}) {
      for (const std::string& name : names) manager.DeleteFile(name);
      Create()->Write("ab", 2);
    }
    EXPECT_EQ(Contents(), "ab");
  }

  // Folder syncs: one for a new file's first flush, two for a rename
  // between folders, none for a file left to a rename or temporary.
  const int32_t syncs = manager.CallCount(A::FailFolderSync);
  // Two flushes of a new file sync its folder only once.
  auto stream = manager.CreateFile(other, false, false, false);
  stream->Flush();
  stream->Flush();
  stream.reset();
  EXPECT_EQ(manager.CallCount(A::FailFolderSync), syncs + 1);
  manager.RenameFile(other, moved);
  EXPECT_EQ(manager.CallCount(A::FailFolderSync), syncs + 3);
  stream = manager.CreateFile(other, false, false, false);
  // A file left to a rename, and a temporary one (second flag true), sync no folder when flushed.
  stream->LeaveNameToRename();
  stream->Flush();
  stream = manager.CreateFile("/faults/c.tmp", false, true, false);
  stream->Flush();
  stream.reset();
  EXPECT_EQ(manager.CallCount(A::FailFolderSync), syncs + 3);
  {
    // Inside the batch, the create-flush and the rename add no syncs. All the noted names are in
    // /faults, so End makes one folder sync, which the armed fault fails; the count ends exactly
    // one higher.
    TBRNFolderSyncBatch batch;
    manager.CreateFile("/faults/d.dat", false, false, false)->Flush();
    manager.RenameFile("/faults/d.dat", "/faults/e.dat");
    EXPECT_EQ(manager.CallCount(A::FailFolderSync), syncs + 3);
    manager.Arm({A::FailFolderSync, 1, false, EIO, 0, ""});
    EXPECT_THROW(batch.End(), EBRNException);
    manager.Disarm();
  }
  EXPECT_EQ(manager.CallCount(A::FailFolderSync), syncs + 4);
  // A temporary file's delete at its close never fails.
  manager.Arm({A::FailDelete, 1, true, EIO, 0, ""});
  manager.CreateFile("/faults/f.tmp", false, true, false).reset();
  EXPECT_FALSE(manager.FileExists("/faults/f.tmp"));
  EXPECT_THROW(manager.DeleteFile(kName), EBRNException);
  manager.Disarm();
}

// A workload of records, each written and flushed, with a fault at every
// possible call in turn: whatever the fault, a record the workload was told
// was stored is in the file, and every failure reached it as the file error.
TEST_F(FaultFileManagerTest, NoFaultLosesARecordSilently) {
  // For each action and each call number 1..6, six attempts are made against a fault that fires
  // once. So exactly one attempt fails and five records are acknowledged.
  constexpr int kRecords = 6;
  constexpr int32_t kRecordSize = 16;
  auto record = [](int i) { return std::string(size_t(kRecordSize), char('A' + i)); };
  using A = TBRNFaultAction;
  for (A action : {A::FailWrite, A::ShortWrite, A::FailFlush}) {
    for (int nth = 1; nth <= kRecords; ++nth) {
      SCOPED_TRACE(::testing::Message() << int(action) << " at call " << nth);
      auto stream = Create();
      manager.Arm({action, nth, false, ENOSPC, kRecordSize / 2, ""});
      int stored = 0, failures = 0;
      for (int i = 0; i < kRecords; ++i) {
        try {
          // Retries start from the record boundary, not from the stream position. A short write
          // has moved the position by the 8 bytes it kept, and the retry overwrites them.
          stream->SetPosition(int64_t(stored) * kRecordSize);
          std::string text = record(stored);
          stream->Write(text.data(), kRecordSize);
          stream->Flush();
          ++stored;
        } catch (const EBRNException& e) {
          EXPECT_EQ(e.ErrorCode, 600);
          ++failures;
        }
      }
      EXPECT_EQ(failures, 1);
      EXPECT_EQ(stored, kRecords - 1);
      manager.Disarm();
      stream.reset();
      std::string contents = Contents();
      // The file may run past the acknowledged records. With ShortWrite at call 6 it holds 5×16+8
      // = 88 bytes. With FailFlush at call 6 the sixth record was written but not acknowledged, so
      // it holds 96.
      ASSERT_GE(contents.size(), size_t(stored * kRecordSize));
      for (int i = 0; i < stored; ++i) {
        EXPECT_EQ(contents.substr(size_t(i * kRecordSize), kRecordSize), record(i));
      }
    }
  }
}

// Thread 0 keeps re-arming a write fault while all four threads write. How many injections happen
// depends on scheduling, so only the totals are compared: the exceptions caught against
// InjectedCount, and all 800 writes, failed ones included, against WriteCount.
TEST_F(FaultFileManagerTest, ThreadsArmingAndWritingDoNotRace) {
  constexpr int kThreads = 4, kWrites = 200;
  std::vector<std::unique_ptr<TBRNFileStream>> streams;
  for (int t = 0; t < kThreads; ++t) streams.push_back(Create("/faults/" + std::to_string(t)));
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        if (t == 0 && i % 10 == 0) manager.FailWrite(3);
        try {
          streams[size_t(t)]->Write("x", 1);
        } catch (const EBRNException&) {
          ++failures[size_t(t)];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int total = 0;
  for (int f : failures) total += f;
  EXPECT_EQ(total, manager.InjectedCount());
  EXPECT_EQ(manager.WriteCount(), kThreads * kWrites);
}

}  // namespace
}  // namespace brn
