#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brn {

class TBRNFileStream;
class TBRNLocalSessionManager;
class TBRNStoreManager;
class TBRNStream;

// The bytes moved per store transfer call when a file is carried to or
// from a store that is reached only forward.
inline constexpr int32_t kBRNStoreSpoolChunkSize = 1 << 20;

// A store file reached at any position, for the commands that seek in the
// file they write or read (backups, update files, imports and exports). A
// store that holds the file on this machine lends its transfer stream; a
// store of another server is reached only forward, so the file is made in a
// temporary file of this machine and carried over in one pass once it is
// complete, or fetched whole into one and checked before anything changes.
// Either way the bytes pass in chunks: memory does not grow with the file.
// The temporary file goes with this object.
//
// Begin the store's transfer first. Used by the session's thread only.
class TBRNStoreFileMedium {
 public:
  // Raises the command's own error with the reason; it must not return.
  using TRaise = std::function<void(const std::string& reason)>;

  // prefix starts the temporary file's name.
  TBRNStoreFileMedium(TBRNLocalSessionManager& session, TBRNStoreManager& store, std::string prefix,
                      TRaise raise);
  ~TBRNStoreFileMedium();
  TBRNStoreFileMedium(const TBRNStoreFileMedium&) = delete;
  TBRNStoreFileMedium& operator=(const TBRNStoreFileMedium&) = delete;

  TBRNStream& Stream();
  // True when the store lends its own stream (no temporary file).
  bool IsDirect() const { return direct_ != nullptr; }

  // Writes the whole made file through the store's write transfer (nothing
  // for a direct stream). A store that takes fewer bytes than given raises
  // "Error writing the file <fileName>"; the store's own errors pass on.
  void CarryToStore(const std::string& fileName);
  // Reads the whole file of the store's read transfer (size bytes, as its
  // begin answered) into the temporary file and ends the transfer; a file
  // that ends early raises "Error reading the file <fileName>". Nothing for
  // a direct stream. The stream is left at position 0.
  void FetchFromStore(const std::string& fileName, int64_t size);

 private:
  void openSpool();
  [[noreturn]] void raise(const std::string& reason);

  TBRNLocalSessionManager& session_;
  TBRNStoreManager& store_;
  TBRNStream* direct_;
  std::string prefix_;
  TRaise raise_;
  std::string spoolName_;
  std::unique_ptr<TBRNFileStream> spool_;
};

}  // namespace brn
