/*
 * Tracks what a manager's commit images, last commit and backup copy hold, forgetting dependent
 * pieces together. Dropping the committed image drops the commit and all that hangs on it;
 * dropping the other image drops only what lives there. NoteImageRead and NoteCommit swap buffers
 * in, so callers get the old buffers back for reuse.
 */
#include "metadata/config/commit_knowledge.h"

namespace brn {

void TBRNCommitKnowledge::Forget() noexcept {
  imageKnown_[0] = imageKnown_[1] = false;
  ForgetCommit();
}

void TBRNCommitKnowledge::ForgetCommit() noexcept {
  committedValid_ = false;
  committedSlot_ = -1;
  crcsCommitted_ = false;
  backupKnown_ = false;
  imagesSame_.clear();
}

void TBRNCommitKnowledge::ForgetImage(int32_t slot) noexcept {
  imageKnown_[slot] = false;
  if (slot == committedSlot_) {
    ForgetCommit();
  } else {
    // The other image: the backup copy kept in it and the pages alike.
    if (backupInImage_) backupKnown_ = false;
    imagesSame_.clear();
  }
}

void TBRNCommitKnowledge::NoteImageRead(int32_t slot, TBRNBytes& bytes, bool exists) {
  ForgetImage(slot);
  images_[slot].swap(bytes);
  // A missing image is known too, as holding nothing, so the swapped-in bytes are dropped.
  if (!exists) images_[slot].clear();
  imageKnown_[slot] = true;
}

int32_t TBRNCommitKnowledge::CommittedSlot(bool haveSequence, uint64_t changes) const {
  // Example: a commit noted at change sequence 7 answers its slot only while changes is still 7;
  // at 8 another writer may have written the file, so -1.
  return haveSequence && commitStands() && changes == committedChanges_ ? committedSlot_ : -1;
}

const TBRNBytes* TBRNCommitKnowledge::BackupHolds(const std::string& name,
                                                  const std::vector<uint8_t>*& same) const {
  same = nullptr;
  if (!commitStands() || !backupKnown_ || backupName_ != name) return nullptr;
  if (!backupInImage_) return &backupBytes_;
  // The image the commit did not write: slot 0 gives 1, slot 1 gives 0.
  const int32_t other = 1 - committedSlot_;
  if (!imageKnown_[other]) return nullptr;
  same = &imagesSame_;
  return &images_[other];
}

bool TBRNCommitKnowledge::TakeCRCsOfCommit() noexcept {
  const bool held = crcsCommitted_ && commitStands();
  // The registers answer once: whatever the result, the next prepared body replaces them.
  crcsCommitted_ = false;
  return held;
}

void TBRNCommitKnowledge::NoteCommit(int32_t slot, TBRNBytes& next, uint64_t changes,
                                     std::vector<uint8_t>& bodySame, TBackup backup,
                                     const std::string& backupName, TBRNBytes& previous) {
  images_[slot].swap(next);
  imageKnown_[slot] = true;
  committedSlot_ = slot;
  committedChanges_ = changes;
  committedValid_ = true;
  crcsCommitted_ = true;
  // Alike pages of the two images: the other one holds the file replaced
  // when it is known; otherwise nothing reads them.
  imagesSame_.swap(bodySame);
  // Alike pages are only read while the other image is known, so they are cleared when it is not.
  if (!imageKnown_[1 - slot]) imagesSame_.clear();
  backupKnown_ = backup != TBackup::None;
  backupInImage_ = backup == TBackup::InOtherImage;
  // previous gets the old backup buffer back.
  if (backup == TBackup::InBytes) backupBytes_.swap(previous);
  if (backupKnown_) backupName_ = backupName;
}

}  // namespace brn
