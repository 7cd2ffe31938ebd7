#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/core/bytes.h"

namespace brn {

// What a metadata file's manager knows its files hold from its own last
// commit, so that the next commit reads neither the file nor an image
// back, writes over each only the pages that differ, and computes the CRC
// only of the pages that changed:
//   - the bytes each commit image holds (what the manager last wrote there
//     or read from it in a commit);
//   - the image the last commit synced, which holds the file as that
//     commit left it while the file's change sequence stands at the value
//     noted with it (no writer of any session or process has taken the
//     Write lock since);
//   - the backup copy, which holds the file as that commit found it: kept
//     here, or in the other image when that commit found the file as the
//     commit before it left it;
//   - which body pages the two images hold alike, and whether the CRC
//     registers of the body last prepared are those of the committed
//     image's body.
//
// Invariant: every piece hangs on the ones it was derived from: the
// commit on its image being known, the backup copy and the pages alike on
// the commit (and, when they live in the other image, on that image being
// known), the CRC registers on the commit. The queries below answer only
// what the whole chain still supports, so a piece forgotten takes what
// hangs on it along. Forget drops everything at once: the way back from
// any commit that did not end as planned.
//
// Owned by one manager and used by its one thread at a time.
class TBRNCommitKnowledge {
 public:
  // Nothing known any more; the buffers keep their memory.
  void Forget() noexcept;
  // The last commit no longer known to hold (another writer may have
  // written the file, or the file was closed); the images stay known.
  void ForgetCommit() noexcept;
  // The backup copy about to be written by other means.
  void ForgetBackup() noexcept { backupKnown_ = false; }
  // The image about to be written: unknown from its first byte on; what
  // hangs on it goes along.
  void ForgetImage(int32_t slot) noexcept;

  bool ImageKnown(int32_t slot) const { return imageKnown_[slot]; }
  // What a known image holds.
  const TBRNBytes& Image(int32_t slot) const { return images_[slot]; }
  // The image read whole into bytes (swapped in: bytes gets the old
  // buffer); exists false: there is none, which is known too. What hung on
  // the image before goes.
  void NoteImageRead(int32_t slot, TBRNBytes& bytes, bool exists);

  // The slot of the image that holds the file as this manager's last
  // commit left it, when changes (the file's change sequence now) still
  // stands at that commit's; -1 otherwise. The caller checks that the
  // file begins as that image does.
  int32_t CommittedSlot(bool haveSequence, uint64_t changes) const;
  // What the backup copy under name holds, when known (the commit of
  // CommittedSlot stands); nullptr otherwise. same: the pages it holds
  // alike with the committed image, when known (nullptr: compare them).
  const TBRNBytes* BackupHolds(const std::string& name, const std::vector<uint8_t>*& same) const;
  // The pages the two images hold alike in their bodies (valid while the
  // commit stands and both images are known; empty otherwise).
  const std::vector<uint8_t>& ImagesSame() const { return imagesSame_; }
  // Whether the CRC registers of the last prepared body are the committed
  // image's; the next prepared body makes them no commit's.
  bool TakeCRCsOfCommit() noexcept;

  // A commit that stands: slot's image holds next (swapped in, next gets
  // the image's old buffer) and the file, at the change sequence changes;
  // bodySame (swapped in) marks the pages next holds alike with the file
  // it replaced. Backup: how the backup copy under backupName holds that
  // file: not at all, in the other image (that file was the last commit's
  // image), or in previous (swapped in).
  enum class TBackup : uint8_t { None, InOtherImage, InBytes };
  void NoteCommit(int32_t slot, TBRNBytes& next, uint64_t changes, std::vector<uint8_t>& bodySame,
                  TBackup backup, const std::string& backupName, TBRNBytes& previous);

 private:
  bool commitStands() const {
    return committedValid_ && committedSlot_ >= 0 && imageKnown_[committedSlot_];
  }

  TBRNBytes images_[2];
  bool imageKnown_[2] = {false, false};
  int32_t committedSlot_ = -1;
  uint64_t committedChanges_ = 0;
  bool committedValid_ = false;
  std::vector<uint8_t> imagesSame_;
  bool crcsCommitted_ = false;
  TBRNBytes backupBytes_;
  std::string backupName_;
  bool backupKnown_ = false;
  bool backupInImage_ = false;
};

}  // namespace brn
