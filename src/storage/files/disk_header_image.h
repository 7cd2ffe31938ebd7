#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brn {

// The header record of a table file as the last header read found it on
// disk, or as the last whole header write put it there (still enciphered).
// Fresh until its file manager writes the header otherwise or forgets it
// (Forget); trusted, once the caller holds the lock that keeps every other
// writer out (see TBRNTableFileManager::TrustDiskHeader), for one flush,
// which then keeps it for its undo instead of reading it again. Trusted
// implies fresh. Owned by one TBRNTableFileManager and used by its thread
// only.
class TBRNDiskHeaderImage {
 public:
  const std::vector<uint8_t>& GetBytes() const { return bytes_; }
  bool Fresh() const { return fresh_; }
  bool Trusted() const { return trusted_; }
  // The record found on disk or written there whole: fresh, and trusted
  // only when trusted is given (a read under the lock that made the record
  // before trusted is as good as that one).
  void Note(const uint8_t* bytes, size_t size, bool trusted = false) {
    bytes_.assign(bytes, bytes + size);
    fresh_ = true;
    trusted_ = trusted;
  }
  // Trusted when fresh and open (the file's stream stands).
  void Trust(bool open) { trusted_ = fresh_ && open; }
  void Distrust() noexcept { trusted_ = false; }
  // Neither fresh nor trusted; the bytes stay held.
  void Forget() noexcept { fresh_ = trusted_ = false; }
  // Fresh again, not trusted: the bytes held were fresh when forgotten and
  // nothing of this file manager was written over them since (a close
  // that kept the file's handle and header, and the open that takes them
  // up).
  void Renew() noexcept {
    fresh_ = !bytes_.empty();
    trusted_ = false;
  }

 private:
  std::vector<uint8_t> bytes_;
  bool fresh_ = false;
  bool trusted_ = false;
};

}  // namespace brn
