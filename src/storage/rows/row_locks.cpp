/*
 * Keeps the row locks of a cursor or table manager in a sparse bitmap, one bit per locked row,
 * with each row's TBRNRowLock attached as the bit's object and owned by the set. After
 * SetPlainRecord, rows added with the plain holder and value get only a bit, and FindLock,
 * NextLock and DetachLock read a bit with no object as the shared plain record.
 */
#include "storage/rows/row_locks.h"

#include <memory>
#include <stdexcept>

namespace brn {

namespace {

constexpr int32_t kMaxLockedRow = 2147483647;

bool isRow(int32_t Row) {
  return Row >= 1;
}

}  // namespace

TBRNRowLocks::TBRNRowLocks() : Bitmap(true, true, 0) {
  // Covers every row number isRow accepts, 1..2147483647.
  Bitmap.Size = kMaxLockedRow;
}

TBRNRowLocks::~TBRNRowLocks() = default;

void TBRNRowLocks::SetPlainRecord(TBRNHandleObject* Holder, int32_t Value) {
  // Refused once any row is present: from here on, a bit without an object reads as the plain
  // record.
  if (!Bitmap.Empty()) throw std::logic_error("plain row lock record set on a set in use");
  hasPlain_ = true;
  plain_.Holder = Holder;
  plain_.Value = Value;
}

void TBRNRowLocks::AddLock(TBRNHandleObject* Holder, int32_t Row, int32_t Value) {
  if (hasPlain_ && Holder == plain_.Holder && Value == plain_.Value) {
    // No search first: setting the bit of a row present already leaves it,
    // and its record, as they are.
    if (!isRow(Row)) throw std::out_of_range("row lock of a row outside 1..2147483647");
    Bitmap.SetBit(Row);
    return;
  }
  // A duplicate row keeps its first holder's record; no new record is made.
  if (isRow(Row) && Bitmap.IsBitSet(Row)) return;
  // The record stays owned here until SetBitObject returns, so a throwing attach frees it.
  auto lock = std::make_unique<TBRNRowLock>(Holder, Value);
  Bitmap.SetBitObject(Row, lock.get(), true);
  lock.release();
}

void TBRNRowLocks::PutLock(int32_t Row, TBRNRowLock* Lock) {
  // The set owns Lock from the call on, also when attaching it fails.
  std::unique_ptr<TBRNRowLock> owned(Lock);
  Bitmap.SetBitObject(Row, Lock, true);
  owned.release();
}

bool TBRNRowLocks::IsLocked(int32_t Row) const {
  return isRow(Row) && Bitmap.IsBitSet(Row);
}

TBRNRowLock* TBRNRowLocks::FindLock(int32_t Row) const {
  TBRNBitmapObject* object = nullptr;
  if (!isRow(Row) || !Bitmap.GetBitObject(Row, object)) return nullptr;
  if (object == nullptr && hasPlain_) return &plain_;
  return static_cast<TBRNRowLock*>(object);
}

bool TBRNRowLocks::NextLockedRow(int32_t& Row) const {
  return Bitmap.FindNextSet(Row);
}

bool TBRNRowLocks::NextLock(int32_t& Row, TBRNRowLock*& Lock) const {
  TBRNBitmapObject* object = nullptr;
  bool found = Bitmap.FindNextSetObject(Row, object);
  Lock = found ? static_cast<TBRNRowLock*>(object) : nullptr;
  if (found && Lock == nullptr && hasPlain_) Lock = &plain_;
  return found;
}

TBRNRowLock* TBRNRowLocks::DetachLock(int32_t Row) {
  TBRNRowLock* lock = FindLock(Row);
  // The plain record is shared, so the caller gets a fresh copy; false here, unlike RemoveLock's
  // true, leaves the handed-out record unfreed.
  if (lock == &plain_) {
    auto copy = std::make_unique<TBRNRowLock>(plain_.Holder, plain_.Value);
    Bitmap.ClearBit(Row, false);
    return copy.release();
  }
  if (IsLocked(Row)) Bitmap.ClearBit(Row, false);
  return lock;
}

void TBRNRowLocks::RemoveLock(int32_t Row) {
  if (IsLocked(Row)) Bitmap.ClearBit(Row, true);
}

void TBRNRowLocks::Clear() {
  Bitmap.ClearAll();
}

int32_t TBRNRowLocks::Count() const {
  return Bitmap.CountSet();
}

}  // namespace brn
