#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/core/byte_order.h"
#include "foundation/types/data_types.h"
#include "foundation/values/value.h"
#include "foundation/values/value_list.h"

namespace brn {

class TBRNBitmap;
class TBRNIndex;
class TBRNIndexPage;

// How one key column is stored and compared. Every key column takes one flag
// byte (1 = a value is present, 0 = NULL) followed by the value stored as in
// the row image: fixed-length character and byte values take their declared
// length, variable ones a uint16 length and at most the declared length,
// scalars their fixed width.
enum class TBRNIndexKeyKind : uint8_t {
  Text,        // uint16 length, characters
  FixedText,   // declared length of characters, blank padded
  Bytes,       // uint16 length, bytes
  FixedBytes,  // declared length of bytes, zero padded
  Boolean,     // one byte
  Int16,
  Int32,  // Integer, Date, Time, year-month intervals
  Int64,  // BigInt, Decimal (scaled), Timestamp, day-time intervals
  Float,  // IEEE double
};

struct TBRNIndexKeyColumn {
  TBRNDataTypeCode DataType = dtInteger;
  TBRNDataSubType SubType = stDefault;
  int32_t Scale = 0;
  // Declared length of character and byte columns (characters or bytes of
  // data at most); 0 for scalars.
  int32_t Length = 0;
  int32_t Collation = 0;
  bool Descending = false;
  // Filled by TBRNIndexKeyLayout: where the flag byte lies in the key and
  // how many bytes (flag included) the column takes.
  TBRNIndexKeyKind Kind = TBRNIndexKeyKind::Int32;
  int32_t Offset = 0;
  int32_t KeySize = 0;
};

// The byte layout of the keys of one index: the key columns with their
// offsets, the key width, whether entries carry a row pointer (unique: the
// primary key) or an item list sorted by row ID (every other kind, the text
// index included), and the index name for messages. Immutable once built;
// the index file keeps one per index and pages and keys refer to it.
class TBRNIndexKeyLayout {
 public:
  // From an index definition: its columns resolved in its table (collation
  // and direction of each index column); a text index keys one word of
  // IndexedWordLength characters under its first column's collation. The
  // key width is the one the definition records (Columns->KeySize); columns
  // that do not fit in it, a BLOB column or a column the table lacks raise
  // std::invalid_argument.
  explicit TBRNIndexKeyLayout(TBRNIndex& index);
  // A layout given directly (indexes without a catalog definition, tests):
  // each column's Kind, Offset and KeySize are computed here, the key width
  // is their sum.
  TBRNIndexKeyLayout(std::string indexName, int32_t indexType,
                     std::vector<TBRNIndexKeyColumn> columns);

  TBRNIndex* GetIndex() const { return index_; }
  const std::string& GetIndexName() const { return indexName_; }
  int32_t GetIndexType() const { return indexType_; }
  bool IsUnique() const { return unique_; }
  bool IsTextIndex() const { return textIndex_; }
  int32_t GetKeyWidth() const { return keyWidth_; }
  int32_t GetColumnCount() const { return int32_t(columns_.size()); }
  const TBRNIndexKeyColumn& GetColumn(int32_t i) const { return columns_[size_t(i)]; }
  // Unique: key + int32 pointer; otherwise key + uint16 item count.
  int32_t GetEntrySize() const { return keyWidth_ + (unique_ ? 4 : 2); }
  // 8 (int32 row ID, int32 pointer) or 0 in a unique index.
  int32_t GetItemSize() const { return unique_ ? 0 : 8; }

  // Writes values (converted to each column's type where they differ) into
  // key at key width bytes; a value beyond the declared length is cut, fixed
  // ones are padded. Columns without a value are stored NULL.
  void EncodeKey(const TBRNValues& values, uint8_t* key) const;

 private:
  void finishColumns();

  TBRNIndex* index_ = nullptr;
  std::string indexName_;
  int32_t indexType_ = 0;
  bool unique_ = false;
  bool textIndex_ = false;
  int32_t keyWidth_ = 0;
  std::vector<TBRNIndexKeyColumn> columns_;
};

// Two stored keys of layout (key width bytes each) in index order: -1 when a
// comes first, 0 when they are equal, 1 when b does; each column under its
// collation and direction, NULL below every value, as CompareStored weighs a
// stored key against search values made from the other key's values (case
// sensitive, whole values). Lets a caller order keys it encoded itself
// without a value object per comparison.
int32_t CompareEncodedKeys(const TBRNIndexKeyLayout& layout, const uint8_t* a, const uint8_t* b);

// Search values read out once, so that a page search compares stored keys in
// place without a virtual call or a value object per comparison. The text
// and bytes of the values are referenced, not copied (converted ones are
// kept here): the values must stay unchanged while the search key is used.
class TBRNIndexSearchKey {
 public:
  TBRNIndexSearchKey() = default;
  TBRNIndexSearchKey(const TBRNIndexSearchKey&) = delete;
  TBRNIndexSearchKey& operator=(const TBRNIndexSearchKey&) = delete;

  // partialLength > 0 compares only that many characters of the last text
  // value; caseInsensitive ignores case in text columns.
  void Prepare(const TBRNIndexKeyLayout& layout, const TBRNKeyValues& values, int32_t partialLength,
               bool caseInsensitive);

  // The stored key at key (key width bytes) against the values: -1 stored
  // below, 0 equal, 1 stored above, each column under its collation and
  // direction. Only the columns the values have are compared; an empty
  // value list is below every key.
  int32_t CompareStored(const uint8_t* key) const {
    if (!soleInteger_) return compareColumns(key);
    // One integer column sought by a value: a page search compares this
    // way at every step, so it needs neither the column loop nor the kind's
    // dispatch. A stored NULL is below every value.
    const uint8_t* at = key + sole_.Offset;
    const int32_t result = sole_.Width == 4   ? CompareStoredInteger<int32_t>(at, sole_.Value)
                           : sole_.Width == 8 ? CompareStoredInteger<int64_t>(at, sole_.Value)
                                              : CompareStoredInteger<int16_t>(at, sole_.Value);
    return sole_.Descending ? -result : result;
  }

  // A stored integer column of type T (at: its flag byte) weighed against
  // value in ascending order: -1 below, 0 equal, 1 above; a stored NULL is
  // below every value.
  template <typename T>
  static int32_t CompareStoredInteger(const uint8_t* at, int64_t value) {
    if (at[0] == 0) return -1;
    const int64_t stored = LoadLittleEndian<T>(at + 1);
    return int32_t(stored > value) - int32_t(stored < value);
  }

  // Writes the stored key (layout's key width) of a key that is one
  // integer value, byte for byte as layout.EncodeKey writes it from the
  // values this key was prepared from, without reading the values again;
  // false (nothing written) for any other key or another layout.
  bool EncodeSoleInteger(const TBRNIndexKeyLayout& layout, uint8_t* key) const {
    if (!soleInteger_ || layout_ != &layout) return false;
    std::memset(key, 0, size_t(layout.GetKeyWidth()));
    uint8_t* at = key + sole_.Offset;
    at[0] = 1;
    if (sole_.Width == 4)
      StoreLittleEndian<int32_t>(at + 1, int32_t(sole_.Value));
    else if (sole_.Width == 8)
      StoreLittleEndian<int64_t>(at + 1, sole_.Value);
    else
      StoreLittleEndian<int16_t>(at + 1, int16_t(sole_.Value));
    return true;
  }

  // A key of one non-NULL value of an Int16, Int32 or Int64 column: where
  // the column's flag byte lies in a stored key, the stored width in bytes,
  // its direction and the value as the column stores it.
  struct SoleInteger {
    int32_t Offset = 0;
    int32_t Width = 0;
    bool Descending = false;
    int64_t Value = 0;
  };
  // The key as one integer value, nullptr when it is not one; it compares
  // with CompareStored's order.
  const SoleInteger* GetSoleInteger() const { return soleInteger_ ? &sole_ : nullptr; }

  int32_t GetRowID() const { return rowID_; }
  // The key prepared from values that differ from the prepared ones in
  // their row ID alone (a key's check without it, then its insert with it).
  void SetRowID(int32_t rowID) { rowID_ = rowID; }
  int32_t GetCount() const { return count_; }
  int32_t GetPartialLength() const { return partialLength_; }
  // A partial length on a last text column with a locale collation: such
  // prefixes do not follow the key order, so page searches scan linearly.
  // (Fewer values than key columns keep the order: whole columns compare.)
  bool NeedsLinearScan() const { return linear_; }

 private:
  struct Column {
    bool Null = true;
    int64_t Int = 0;
    double Float = 0;
    const char* Data = nullptr;
    int32_t Length = 0;
  };

  void reserveConverted();
  int32_t compareColumns(const uint8_t* key) const;
  // The key is one value of column c, stored width bytes wide.
  void noteSoleInteger(const TBRNIndexKeyColumn& c, int32_t width, int64_t value) {
    soleInteger_ = true;
    sole_ = {c.Offset, width, c.Descending, value};
  }

  // Keys of up to kInlineColumns columns need no allocation.
  static constexpr int32_t kInlineColumns = 4;

  const TBRNIndexKeyLayout* layout_ = nullptr;
  Column inline_[kInlineColumns];
  std::vector<Column> heap_;
  Column* columns_ = inline_;
  std::vector<std::string> converted_;
  int32_t count_ = 0;
  int32_t partialLength_ = 0;
  bool caseInsensitive_ = false;
  bool linear_ = false;
  int32_t rowID_ = 0;
  // Set by Prepare when the key is one non-NULL value of an integer column.
  bool soleInteger_ = false;
  SoleInteger sole_;
};

class TBRNIndexKey;

// One key column's value in the page bytes of the item an index key stands
// on: it reads and writes the flag byte and the value in place (writing
// marks nothing: the page operations mark the page modified). Lengths read
// from the page are held to the column's declared length. BLOB data is never
// part of a key: the stream setters throw std::logic_error.
class TBRNIndexKeyValue final : public TBRNValue {
 public:
  TBRNIndexKeyValue(TBRNIndexKey* key, const TBRNIndexKeyColumn& column);

  const TBRNIndexKeyColumn& GetColumn() const { return column_; }

  bool GetNull() const override;
  void SetNullFlag(bool Value) override;
  int32_t GetDataSize() const override;
  void SetDataSize(int32_t Size) override;
  int32_t GetLength() const override;
  void SetLength(int32_t Length) override;
  const TBRNMemoryStream* GetStreamData() const override { return nullptr; }
  void GetStringData(std::string& Text) const override;
  const char* GetStringBuffer(int32_t& Length) const override;
  void GetBytesData(TBRNBytes& Bytes) const override;
  const uint8_t* GetBytesBuffer(int32_t& Length) const override;
  bool GetBooleanData() const override;
  int16_t GetSmallIntData() const override;
  int32_t GetInt32Data() const override;
  int64_t GetInt64Data() const override;
  int64_t GetDecimalData() const override;
  double GetFloatData() const override;
  void SetStringData(std::string_view Text) override;
  void SetBytesData(std::span<const uint8_t> Bytes) override;
  void SetStreamData(TBRNStream* Source, int32_t Count) override;
  void SetBooleanData(bool Value) override;
  void SetSmallIntData(int16_t Value) override;
  void SetInt32Data(int32_t Value) override;
  void SetInt64Data(int64_t Value) override;
  void SetDecimalData(int64_t Value) override;
  void SetFloatData(double Value) override;

 private:
  // The column's flag byte in the page (nullptr when the key stands nowhere).
  uint8_t* at() const;
  void writeData(const void* data, int32_t count);

  TBRNIndexKey* key_;
  TBRNIndexKeyColumn column_;
};

// A cursor on one item of one index page whose values are the page's bytes.
// Position: the entry, the item within the entry (the duplicate) and the
// derived byte offsets. A key with no page, or on a page without entries,
// stands nowhere: its values read as NULL. Positioning never reads outside
// the page's used bytes. Used by one thread.
class TBRNIndexKey : public TBRNKeyValues {
 public:
  explicit TBRNIndexKey(const TBRNIndexKeyLayout& layout);

  const TBRNIndexKeyLayout& GetLayout() const { return *layout_; }
  TBRNIndexPage* GetPage() const { return page_; }
  // Binds the key to page (nullptr: nowhere) and moves to its first item.
  // This and the other positioning steps declared inline are defined with
  // the page class (index_pages.h), which a caller includes.
  inline void SetPage(TBRNIndexPage* page);
  // What SetPage(nullptr) leaves (no page, position and offsets 0), skipped
  // for a key already bound to no page: such a key's position and offsets
  // are all 0 already (every way that leaves page_ null zeroes them).
  void Unbind() {
    if (page_ == nullptr) return;
    page_ = nullptr;
    entry_ = 0;
    duplicate_ = 0;
    entryOffset_ = 0;
    itemOffset_ = 0;
  }
  int32_t GetEntry() const { return entry_; }
  int32_t GetDuplicate() const { return duplicate_; }
  // The ordinal of the item in the page (0-based): first item of the entry
  // plus the duplicate.
  int32_t GetItemNumber() const;
  int32_t GetEntryOffset() const { return entryOffset_; }
  int32_t GetItemOffset() const { return itemOffset_; }
  int32_t GetKeyWidth() const { return layout_->GetKeyWidth(); }
  // Whether the key stands on an item.
  inline bool IsPositioned() const;
  // The stored key bytes of the entry (nullptr when not positioned).
  const uint8_t* GetKeyBytes() const;

  // Moves; false (position unchanged) when there is no such item.
  inline bool First();
  bool Last();
  // The next item of the entry, else the first item of the next entry.
  bool Next();
  bool Prior();
  // Entry i (0 <= i < entry count), its first item.
  void SetEntry(int32_t i);
  // Item j of the current entry (0 <= j < its item count).
  void SetDuplicate(int32_t j);
  // Item n of the page (0 <= n < item total).
  void SetItem(int32_t n);
  // Binary search of the entry's items by row ID: true on an equal row ID.
  // Otherwise the key stands on the last item with a smaller row ID or, with
  // forInsert (or when no item is smaller), on the first item with a larger
  // one; an insertion point after the entry's last item has duplicate ==
  // the item count.
  bool FindDuplicate(int32_t rowID, bool forInsert);
  void CopyPosition(const TBRNIndexKey& source);

  // 0 when the key stands on no item. Defined inline with the page class
  // (storage/indexes/index_pages.h): a walk asks it several times a step.
  int32_t GetRowPointer() const;
  void SetRowPointer(int32_t pointer);
  int32_t GetDuplicateCount() const;
  void SetDuplicateCount(int32_t count);
  // Sets the bits of the row pointers of the items from the position to the
  // end of the entry; numbers outside 1 .. the bitmap's size are skipped.
  void AddRowsToBitmap(TBRNBitmap& bitmap) const;
  // The same for the items of the entry before the position.
  void AddPriorRowsToBitmap(TBRNBitmap& bitmap) const;
  // Appends the row pointers of the items from the position to the end of
  // the entry to rows, in item order, leaving out numbers outside 1 ..
  // limit; answers how many items it read.
  int32_t AddRowsToList(std::vector<int32_t>& rows, int32_t limit) const;
  // Appends the row pointers of the page's items after the position to the
  // page's last item to rows, in item order, leaving out numbers outside
  // 1 .. limit, and moves to the last item (as that many Next calls would);
  // answers how many items it passed (0 on the last item or nowhere).
  int32_t TakeRowsToPageEnd(std::vector<int32_t>& rows, int32_t limit);

  int32_t GetColumnCollation(int32_t Index) const override;
  bool GetColumnDescending(int32_t Index) const override;
  // The item's row ID (0 in a unique index).
  int32_t GetRowID() const override;
  void SetRowID(int32_t ID) override;

  // Internal: recomputes the offsets after the page's bytes moved.
  inline void UpdateOffsets();

 private:
  friend class TBRNIndexPage;

  // A page whose bytes have been checked for the layout.
  inline bool usable() const;

  const TBRNIndexKeyLayout* layout_;
  TBRNIndexPage* page_ = nullptr;
  int32_t entry_ = 0;
  int32_t duplicate_ = 0;
  int32_t entryOffset_ = 0;
  int32_t itemOffset_ = 0;
};

// Key values detached from pages, bound to an index's layout: the collation
// and direction of each key column and a row ID. The list owns its values.
class TBRNIndexLayoutKeyValues : public TBRNKeyValues {
 public:
  explicit TBRNIndexLayoutKeyValues(const TBRNIndexKeyLayout& layout);

  const TBRNIndexKeyLayout& GetLayout() const { return *layout_; }
  int32_t GetColumnCollation(int32_t Index) const override;
  bool GetColumnDescending(int32_t Index) const override;
  int32_t GetRowID() const override { return rowID_; }
  void SetRowID(int32_t ID) override { rowID_ = ID; }

 private:
  const TBRNIndexKeyLayout* layout_;
  int32_t rowID_ = 0;
};

// Key values bound to an index's layout over values owned elsewhere (the
// table manager fills them with row values).
class TBRNIndexKeyValues : public TBRNValueReferences<TBRNIndexLayoutKeyValues> {
 public:
  using TBRNValueReferences::TBRNValueReferences;
};

// Key values owning contained values shaped like the key columns (a text
// index: one character value of the word length): search keys, range bounds
// and keys being inserted.
class TBRNContainedIndexKeyValues : public TBRNIndexLayoutKeyValues {
 public:
  explicit TBRNContainedIndexKeyValues(const TBRNIndexKeyLayout& layout);
};

}  // namespace brn
