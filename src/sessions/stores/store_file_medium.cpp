/*
 * Gives a command one stream for a store file: the store's own transfer stream when the store
 * lends one, otherwise a temporary file on this machine, opened on first use. CarryToStore copies
 * the finished temporary file into the store's write transfer. FetchFromStore fills the temporary
 * file from the store's read transfer. Both move at most kBRNStoreSpoolChunkSize bytes per round
 * through one reused memory stream, and both do nothing for a direct stream. Every failure goes
 * through raise, which calls the command's callback and never returns.
 */
#include "sessions/stores/store_file_medium.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

#include "foundation/core/memory_stream.h"
#include "foundation/core/stream.h"
#include "foundation/files/file_manager.h"
#include "foundation/files/path_helpers.h"
#include "foundation/text/environment.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "sessions/engine_settings.h"
#include "sessions/local/local_session_manager.h"
#include "sessions/manager_interfaces.h"

namespace brn {

namespace {
// The ending of every temporary file name that openSpool builds.
constexpr const char* kSpoolExtension = ".Tmp";
}  // namespace

TBRNStoreFileMedium::TBRNStoreFileMedium(TBRNLocalSessionManager& session, TBRNStoreManager& store,
                                         std::string prefix, TRaise raise)
    : session_(session),
      store_(store),
      direct_(store.GetTransferStream()),
      prefix_(std::move(prefix)),
      raise_(std::move(raise)) {}

TBRNStoreFileMedium::~TBRNStoreFileMedium() = default;

TBRNStream& TBRNStoreFileMedium::Stream() {
  // With a lent stream, the temporary file is never made.
  if (direct_ != nullptr) return *direct_;
  if (!spool_) openSpool();
  return *spool_;
}

void TBRNStoreFileMedium::CarryToStore(const std::string& fileName) {
  if (direct_ != nullptr) return;
  // Stream() opens the temporary file if nothing was written yet, so an untouched medium carries
  // zero bytes.
  TBRNStream& spool = Stream();
  const int64_t size = spool.GetSize();
  spool.SetPosition(0);
  TBRNMemoryStream chunk;
  for (int64_t done = 0; done < size;) {
    // A 2,621,440-byte file moves as 1,048,576, 1,048,576 and 524,288 bytes; count never exceeds
    // the chunk size, so the int32_t cast holds.
    const int32_t count = int32_t(std::min<int64_t>(size - done, kBRNStoreSpoolChunkSize));
    chunk.SetSize(count);
    if (spool.Read(chunk.GetMemory(), count) != count)
      raise(FormatText("Error reading the file %s", {spoolName_}));
    chunk.SetPosition(0);
    while (chunk.GetPosition() < count) {
      // Every byte the call moved past must have been written: a store
      // that took fewer would leave a hole in the file.
      const int64_t before = chunk.GetPosition();
      // WriteFile takes bytes from chunk at its position and may take only part of them; the loop
      // resumes from where the position stopped.
      const uint32_t written = store_.WriteFile(chunk, uint32_t(count - before));
      if (written == 0 || int64_t(written) != chunk.GetPosition() - before)
        raise(FormatText("Error writing the file %s", {fileName}));
    }
    done += count;
  }
}

void TBRNStoreFileMedium::FetchFromStore(const std::string& fileName, int64_t size) {
  if (direct_ != nullptr) return;
  TBRNStream& spool = Stream();
  // The check runs after Stream(), so the temporary file exists even when a negative size raises;
  // a size of 0 skips the loop but still ends the transfer.
  if (size < 0) raise(FormatText("Error reading the file %s", {fileName}));
  TBRNMemoryStream chunk;
  for (int64_t done = 0; done < size;) {
    const int32_t count = int32_t(std::min<int64_t>(size - done, kBRNStoreSpoolChunkSize));
    // The chunk is emptied each round, so ReadFile appends from position 0 and the position counts
    // the bytes received.
    chunk.SetSize(0);
    chunk.SetPosition(0);
    while (chunk.GetPosition() < count) {
      // A read that returns nothing before count bytes arrive means the store's file ended early.
      if (store_.ReadFile(chunk, uint32_t(count - chunk.GetPosition())) == 0)
        raise(FormatText("Error reading the file %s", {fileName}));
    }
    // A store that answered more than asked would leave the chunk longer.
    if (chunk.GetPosition() != count) raise(FormatText("Error reading the file %s", {fileName}));
    if (spool.Write(chunk.GetMemory(), count) != count)
      raise(FormatText("Error writing the file %s", {spoolName_}));
    done += count;
  }
  store_.EndReadFile();
  // Rewound so the caller reads the fetched file from its start.
  spool.SetPosition(0);
}

void TBRNStoreFileMedium::openSpool() {
  // One counter for the whole process, shared by every instance; together with the process id it
  // keeps two mediums, or two processes, from naming the same file.
  static std::atomic<uint32_t> next{0};
  std::string folder = session_.SessionSettings->GetTempTablesPath();
  if (folder.empty()) folder = session_.Engine->Environment->GetTempPath();
  // For a folder such as C:\Temp\, prefix "Exp", process 4120 and counter value 7, the name is
  // C:\Temp\Exp4120_7.Tmp.
  spoolName_ = AddTrailingBackslash(folder) + prefix_ +
               BigIntToString(int64_t(session_.Engine->Environment->GetProcessId())) + "_" +
               BigIntToString(int64_t(next.fetch_add(1))) + kSpoolExtension;
  // A temporary file: it is deleted when its stream goes.
  spool_ = session_.FileManager->CreateFile(spoolName_, true, true, false);
}

void TBRNStoreFileMedium::raise(const std::string& reason) {
  raise_(reason);
  // Reached only if the callback returns, so the [[noreturn]] promise holds and no caller runs
  // past a failed check.
  throw std::logic_error("the store file medium's error callback returned");
}

}  // namespace brn
