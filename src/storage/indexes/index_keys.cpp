/*
 * Turns an index's key columns into fixed-width byte records and orders those records.
 * TBRNIndexKeyLayout gives each column a kind, an offset and a stored size. EncodeKey writes
 * values into a zeroed buffer: each column gets a flag byte (0 null, 1 present), then
 * little-endian integers or doubles, or text and bytes with a 16-bit length prefix when variable.
 * TBRNIndexSearchKey captures search values once and compares them with stored keys, and
 * CompareEncodedKeys orders two stored keys the same way. TBRNIndexKey is a cursor over a page's
 * entries and their duplicate items, and each TBRNIndexKeyValue reads and writes one column of the
 * entry the cursor stands on, in place in the page.
 */
#include "storage/indexes/index_keys.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "foundation/core/bitmap.h"
#include "foundation/core/byte_order.h"
#include "foundation/core/numeric_helpers.h"
#include "foundation/text/collation.h"
#include "foundation/values/contained_value.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/indexes.h"
#include "storage/indexes/index_pages.h"

namespace brn {

namespace {

// Picks the storage kind from type and subtype. The stFixed and stGuid subtypes choose the fixed
// forms for char and bytes, so dtDate maps to Int32 and dtDecimal to Int64. Any type not listed
// throws, so such a column can never reach a layout.
TBRNIndexKeyKind kindOf(TBRNDataTypeCode type, TBRNDataSubType subType) {
  bool fixed = subType == stFixed || subType == stGuid;
  switch (type) {
    case dtChar:
      return fixed ? TBRNIndexKeyKind::FixedText : TBRNIndexKeyKind::Text;
    case dtBytes:
      return fixed ? TBRNIndexKeyKind::FixedBytes : TBRNIndexKeyKind::Bytes;
    case dtBoolean:
      return TBRNIndexKeyKind::Boolean;
    case dtSmallInt:
      return TBRNIndexKeyKind::Int16;
    case dtInteger:
    case dtDate:
    case dtTime:
    case dtYearMonthInterval:
      return TBRNIndexKeyKind::Int32;
    case dtBigInt:
    case dtDecimal:
    case dtTimestamp:
    case dtDayTimeInterval:
      return TBRNIndexKeyKind::Int64;
    case dtFloat:
      return TBRNIndexKeyKind::Float;
    default:
      throw std::invalid_argument("index key column of a type that cannot be keyed");
  }
}

// Bytes the column needs after its flag byte.
int32_t dataSizeOf(const TBRNIndexKeyColumn& column) {
  // A Text column of Length 10 needs 12 bytes: a 2-byte length plus 10 data bytes, or 13 with the
  // flag. Fixed forms carry no prefix.
  switch (column.Kind) {
    case TBRNIndexKeyKind::Text:
    case TBRNIndexKeyKind::Bytes:
      return 2 + column.Length;
    case TBRNIndexKeyKind::FixedText:
    case TBRNIndexKeyKind::FixedBytes:
      return column.Length;
    case TBRNIndexKeyKind::Boolean:
      return 1;
    case TBRNIndexKeyKind::Int16:
      return 2;
    case TBRNIndexKeyKind::Int32:
      return 4;
    case TBRNIndexKeyKind::Int64:
    case TBRNIndexKeyKind::Float:
      return 8;
  }
  // Reached only if Kind holds a value outside the listed enumerators.
  return 0;
}

bool isTextKind(TBRNIndexKeyKind kind) {
  return kind == TBRNIndexKeyKind::Text || kind == TBRNIndexKeyKind::FixedText;
}

bool isVariableKind(TBRNIndexKeyKind kind) {
  return kind == TBRNIndexKeyKind::Text || kind == TBRNIndexKeyKind::Bytes;
}

template <typename T>
int32_t compareOrdered(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The stored length of a variable column, held to its declared length: the
// page bytes are untrusted.
int32_t storedLength(const TBRNIndexKeyColumn& column, const uint8_t* flag) {
  // Fixed kinds hold exactly Length bytes. Numeric kinds have Length 0 and are never read through
  // here.
  if (!isVariableKind(column.Kind)) return column.Length;
  int32_t n = LoadLittleEndian<uint16_t>(flag + 1);
  // With a declared Length of 10 and a stored prefix of 300, the read length is 10.
  return n < column.Length ? n : column.Length;
}

const uint8_t* storedData(const TBRNIndexKeyColumn& column, const uint8_t* flag) {
  // Variable columns skip the flag and the two length bytes. Every other kind skips only the flag.
  return flag + (isVariableKind(column.Kind) ? 3 : 1);
}

// A value's integer datum for a column of that kind, converted when the
// value's type differs from the column's.
int64_t integerFor(const TBRNIndexKeyColumn& column, const TBRNValue& value) {
  // A value of the column's own type yields its raw datum. Any other type goes through the GetAs
  // conversion, and interval conversions take the column subtype as their qualifier. Unlisted
  // types give 0.
  bool same = value.GetDataType() == column.DataType;
  switch (column.DataType) {
    case dtBoolean:
      return value.GetAsBoolean() ? 1 : 0;
    case dtSmallInt:
      return same ? value.GetSmallIntData() : value.GetAsSmallInt();
    case dtInteger:
      return same ? value.GetInt32Data() : value.GetAsInteger();
    case dtDate:
      return same ? value.GetInt32Data() : value.GetAsDate();
    case dtTime:
      return same ? value.GetInt32Data() : value.GetAsTime();
    case dtYearMonthInterval:
      return same ? value.GetInt32Data() : value.GetAsQualifiedYearMonthInterval(column.SubType);
    case dtBigInt:
      return same ? value.GetInt64Data() : value.GetAsBigInt();
    case dtDecimal:
      return same ? value.GetDecimalData() : value.GetAsDecimal();
    case dtTimestamp:
      return same ? value.GetInt64Data() : value.GetAsTimestamp();
    case dtDayTimeInterval:
      return same ? value.GetInt64Data() : value.GetAsQualifiedDayTimeInterval(column.SubType);
    default:
      return 0;
  }
}

}  // namespace

// ---- TBRNIndexKeyLayout ----

TBRNIndexKeyLayout::TBRNIndexKeyLayout(TBRNIndex& index)
    : index_(&index), indexName_(index.Name), indexType_(index.IndexType) {
  // A text index keys on a single dtChar word column of IndexedWordLength. It takes the first key
  // column's collation, or 0 when the index lists no columns.
  TBRNIndexColumns& keyColumns = *index.Columns;
  if (index.IsTextIndex()) {
    TBRNIndexKeyColumn word;
    word.DataType = dtChar;
    word.Length = index.IndexedWordLength;
    word.Collation = keyColumns.Count() > 0 ? keyColumns.GetItem(0)->Collation : 0;
    columns_.push_back(word);
  } else {
    for (int32_t i = 0; i < keyColumns.Count(); ++i) {
      TBRNIndexColumn* keyColumn = keyColumns.GetItem(i);
      TBRNColumn* column = keyColumn->GetColumn();
      if (column == nullptr) throw std::invalid_argument("index column without table column");
      TBRNIndexKeyColumn c;
      c.DataType = column->DataType;
      c.SubType = column->SubType;
      c.Scale = column->Scale;
      // Only text and byte columns keep a length. Numeric columns get 0, so dataSizeOf falls back
      // to their fixed widths.
      c.Length = IsTextDataType(column->DataType, column->SubType) || column->DataType == dtBytes
                     ? column->Length
                     : 0;
      c.Collation = keyColumn->Collation;
      c.Descending = keyColumn->Descending;
      // The stored size decides where the next column starts.
      c.KeySize = column->GetKeySize();
      columns_.push_back(c);
    }
  }
  // Fills each column's Kind and Offset and the key width. A zero KeySize becomes the tight size.
  finishColumns();
  // A recorded key size larger than the summed column sizes widens the key with trailing padding.
  // A smaller one throws, since the columns would not fit.
  if (keyColumns.KeySize > 0) {
    if (keyColumns.KeySize < keyWidth_)
      throw std::invalid_argument("index key columns wider than the recorded key size");
    keyWidth_ = keyColumns.KeySize;
  }
}

TBRNIndexKeyLayout::TBRNIndexKeyLayout(std::string indexName, int32_t indexType,
                                       std::vector<TBRNIndexKeyColumn> columns)
    : indexName_(std::move(indexName)), indexType_(indexType), columns_(std::move(columns)) {
  // With every KeySize zeroed, finishColumns sizes each column tightly from its type, so this
  // layout never has padding between columns.
  for (TBRNIndexKeyColumn& c : columns_) c.KeySize = 0;
  finishColumns();
}

void TBRNIndexKeyLayout::finishColumns() {
  // Only a primary-key index type counts as unique here.
  unique_ = indexType_ == kIndexPrimaryKey;
  textIndex_ = indexType_ == kIndexText;
  int32_t offset = 0;
  for (TBRNIndexKeyColumn& c : columns_) {
    c.Kind = kindOf(c.DataType, c.SubType);
    // The bound of 65535 matches the uint16 length prefix of variable columns.
    if (c.Length < 0 || c.Length > 65535) throw std::invalid_argument("index key column length");
    int32_t needed = 1 + dataSizeOf(c);
    // An Int32 column needs 5 bytes. If the catalog recorded 8, the next column starts 8 bytes
    // later and 3 bytes stay unused. For Int32 then Text of Length 10, both sized tightly, the
    // offsets are 0 and 5 and the width is 18.
    if (c.KeySize == 0) c.KeySize = needed;
    if (c.KeySize < needed) throw std::invalid_argument("index key column smaller than its type");
    c.Offset = offset;
    offset += c.KeySize;
  }
  keyWidth_ = offset;
}

void TBRNIndexKeyLayout::EncodeKey(const TBRNValues& values, uint8_t* key) const {
  // Zeroing first means a null column and a missing trailing value both encode as a zero flag and
  // zero data. It also means any padding is all zeros.
  std::memset(key, 0, size_t(keyWidth_));
  int32_t count = values.GetCount();
  for (int32_t i = 0; i < GetColumnCount(); ++i) {
    const TBRNIndexKeyColumn& c = columns_[size_t(i)];
    const TBRNValue* value = i < count ? values.GetItem(i) : nullptr;
    uint8_t* at = key + c.Offset;
    // Values beyond the given count are treated as null, so a shorter value list encodes a key
    // whose trailing columns are null.
    if (value == nullptr || value->GetNull()) continue;
    at[0] = 1;
    switch (c.Kind) {
      case TBRNIndexKeyKind::Text:
      case TBRNIndexKeyKind::FixedText:
      case TBRNIndexKeyKind::Bytes:
      case TBRNIndexKeyKind::FixedBytes: {
        bool text = isTextKind(c.Kind);
        std::string converted;
        TBRNBytes convertedBytes;
        const void* data = nullptr;
        int32_t length = 0;
        // The value's own buffer is used when its type matches the column. Otherwise a converted
        // copy is made, and it lives in a local until the memcpy below.
        if (text && value->IsTextType()) {
          data = value->GetStringBuffer(length);
        } else if (!text && value->GetDataType() == dtBytes) {
          data = value->GetBytesBuffer(length);
        } else if (text) {
          converted = value->GetAsString();
          data = converted.data();
          length = int32_t(converted.size());
        } else {
          convertedBytes = value->GetAsBytes();
          data = convertedBytes.data();
          length = int32_t(convertedBytes.size());
        }
        // Data longer than the column is cut. With Length 4, "abcdef" stores "abcd", and a Text
        // column records a prefix of 4.
        length = std::clamp(length, 0, c.Length);
        uint8_t* target = at + (isVariableKind(c.Kind) ? 3 : 1);
        if (isVariableKind(c.Kind)) StoreLittleEndian<uint16_t>(at + 1, uint16_t(length));
        if (length > 0) std::memcpy(target, data, size_t(length));
        // Fixed text is padded with spaces. Fixed bytes and variable kinds keep the zero padding
        // left by the memset.
        if (c.Kind == TBRNIndexKeyKind::FixedText && length < c.Length)
          std::memset(target + length, ' ', size_t(c.Length - length));
        break;
      }
      case TBRNIndexKeyKind::Boolean:
        at[1] = value->GetAsBoolean() ? 1 : 0;
        break;
      case TBRNIndexKeyKind::Int16:
        // The cast to the narrower type keeps only the low bits of the converted datum.
        StoreLittleEndian<int16_t>(at + 1, int16_t(integerFor(c, *value)));
        break;
      case TBRNIndexKeyKind::Int32:
        StoreLittleEndian<int32_t>(at + 1, int32_t(integerFor(c, *value)));
        break;
      case TBRNIndexKeyKind::Int64:
        StoreLittleEndian<int64_t>(at + 1, integerFor(c, *value));
        break;
      case TBRNIndexKeyKind::Float:
        StoreLittleEndian<double>(
            at + 1, value->GetDataType() == dtFloat ? value->GetFloatData() : value->GetAsFloat());
        break;
    }
  }
}

// ---- TBRNIndexSearchKey ----

namespace {

// The stored width of an integer key column of kind, 0 for other kinds.
int32_t soleIntegerWidth(TBRNIndexKeyKind kind) {
  return kind == TBRNIndexKeyKind::Int16   ? 2
         : kind == TBRNIndexKeyKind::Int32 ? 4
         : kind == TBRNIndexKeyKind::Int64 ? 8
                                           : 0;
}

}  // namespace

// Each column adds at most one converted entry, so a capacity of count_ is enough to make sure no
// push_back reallocates.
void TBRNIndexSearchKey::reserveConverted() {
  // Converted texts are referenced by pointer: room for all of them before
  // the first, so that none moves.
  if (converted_.capacity() < size_t(count_)) converted_.reserve(size_t(count_));
}

void TBRNIndexSearchKey::Prepare(const TBRNIndexKeyLayout& layout, const TBRNKeyValues& values,
                                 int32_t partialLength, bool caseInsensitive) {
  layout_ = &layout;
  // Values beyond the layout's columns are ignored. Fewer values than columns make a prefix
  // search, because compareColumns looks only at the first count_ columns.
  count_ = std::min(values.GetCount(), layout.GetColumnCount());
  // A negative partial length counts as none.
  partialLength_ = partialLength > 0 ? partialLength : 0;
  caseInsensitive_ = caseInsensitive;
  rowID_ = values.GetRowID();
  if (count_ == 1) {
    // One integer value (a counter key, most row inserts' keys): the
    // column's datum, nothing to convert, no other column to clear.
    const TBRNIndexKeyColumn& c = layout.GetColumn(0);
    const int32_t width = soleIntegerWidth(c.Kind);
    const TBRNValue* value = values.GetItem(0);
    if (width != 0 && value != nullptr && !value->GetNull()) {
      // The fast path uses the inline array and sets up only column 0.
      columns_ = inline_;
      inline_[0] = Column();
      inline_[0].Null = false;
      inline_[0].Int = integerFor(c, *value);
      converted_.clear();
      noteSoleInteger(c, width, inline_[0].Int);
      // A partial length cuts only a text column.
      linear_ = false;
      return;
    }
  }
  // Up to kInlineColumns columns live in the inline array, and more columns use heap_.
  if (count_ <= kInlineColumns) {
    columns_ = inline_;
  } else {
    heap_.resize(size_t(count_));
    columns_ = heap_.data();
  }
  // Every used column is reset, so a column skipped as null keeps the default state and no data
  // from an earlier Prepare remains.
  std::fill(columns_, columns_ + count_, Column());
  converted_.clear();
  for (int32_t i = 0; i < count_; ++i) {
    const TBRNIndexKeyColumn& c = layout.GetColumn(i);
    const TBRNValue* value = values.GetItem(i);
    Column& s = columns_[size_t(i)];
    if (value == nullptr || value->GetNull()) continue;
    s.Null = false;
    switch (c.Kind) {
      case TBRNIndexKeyKind::Text:
      case TBRNIndexKeyKind::FixedText:
        if (value->IsTextType()) {
          // The search key points into the value's own buffer. The values must therefore stay
          // alive and unchanged for as long as this search key is compared.
          s.Data = value->GetStringBuffer(s.Length);
        } else {
          reserveConverted();
          converted_.push_back(value->GetAsString());
          s.Data = converted_.back().data();
          s.Length = int32_t(converted_.back().size());
        }
        break;
      case TBRNIndexKeyKind::Bytes:
      case TBRNIndexKeyKind::FixedBytes:
        if (value->GetDataType() == dtBytes) {
          // Same borrowing as for text. Converted bytes, below, are kept in converted_ instead.
          s.Data = reinterpret_cast<const char*>(value->GetBytesBuffer(s.Length));
        } else {
          TBRNBytes bytes = value->GetAsBytes();
          reserveConverted();
          // Bytes are stored as a std::string so that both converted kinds can share converted_.
          converted_.emplace_back(bytes.begin(), bytes.end());
          s.Data = converted_.back().data();
          s.Length = int32_t(converted_.back().size());
        }
        break;
      case TBRNIndexKeyKind::Boolean:
        s.Int = value->GetAsBoolean() ? 1 : 0;
        break;
      case TBRNIndexKeyKind::Int16:
      case TBRNIndexKeyKind::Int32:
      case TBRNIndexKeyKind::Int64:
        s.Int = integerFor(c, *value);
        break;
      case TBRNIndexKeyKind::Float:
        s.Float = value->GetDataType() == dtFloat ? value->GetFloatData() : value->GetAsFloat();
        break;
    }
    // A column with no buffer compares as empty rather than reading through a null pointer.
    if (s.Data == nullptr) s.Length = 0;
  }
  soleInteger_ = false;
  if (count_ == 1 && !columns_[0].Null) {
    const TBRNIndexKeyColumn& c = layout.GetColumn(0);
    const int32_t width = soleIntegerWidth(c.Kind);
    if (width != 0) noteSoleInteger(c, width, columns_[0].Int);
  }
  // linear_ is set only when a partial length applies and the last searched column is text whose
  // collation has bits beyond CollationFlagMask.
  linear_ = false;
  if (partialLength_ > 0 && count_ > 0) {
    const TBRNIndexKeyColumn& last = layout.GetColumn(count_ - 1);
    linear_ = isTextKind(last.Kind) && (last.Collation & ~CollationFlagMask) != 0;
  }
}

// Returns the sign of the stored key relative to the search key. A stored value smaller than the
// search value gives -1, and a null stored value sorts before any non-null one.
int32_t TBRNIndexSearchKey::compareColumns(const uint8_t* key) const {
  // An empty search key is below every stored key.
  if (count_ == 0) return 1;
  for (int32_t i = 0; i < count_; ++i) {
    const TBRNIndexKeyColumn& c = layout_->GetColumn(i);
    const Column& s = columns_[size_t(i)];
    const uint8_t* at = key + c.Offset;
    bool null = at[0] == 0;
    int32_t result = 0;
    if (null || s.Null) {
      // Both sides null count as equal, and the comparison moves on to the next column.
      if (null == s.Null) continue;
      result = null ? -1 : 1;
    } else {
      switch (c.Kind) {
        case TBRNIndexKeyKind::Text:
        case TBRNIndexKeyKind::FixedText:
          result = CompareCollatedChars(
              c.Collation, reinterpret_cast<const char*>(storedData(c, at)), storedLength(c, at),
              s.Data, s.Length, caseInsensitive_, i == count_ - 1 ? partialLength_ : 0);
          break;
        case TBRNIndexKeyKind::Bytes:
        case TBRNIndexKeyKind::FixedBytes:
          result = CompareByteBuffers(storedData(c, at), storedLength(c, at), s.Data, s.Length);
          break;
        case TBRNIndexKeyKind::Boolean:
          result = compareOrdered<int64_t>(at[1] != 0 ? 1 : 0, s.Int);
          break;
        case TBRNIndexKeyKind::Int16:
          result = compareOrdered<int64_t>(LoadLittleEndian<int16_t>(at + 1), s.Int);
          break;
        case TBRNIndexKeyKind::Int32:
          result = compareOrdered<int64_t>(LoadLittleEndian<int32_t>(at + 1), s.Int);
          break;
        case TBRNIndexKeyKind::Int64:
          result = compareOrdered<int64_t>(LoadLittleEndian<int64_t>(at + 1), s.Int);
          break;
        case TBRNIndexKeyKind::Float:
          result = compareOrdered<double>(LoadLittleEndian<double>(at + 1), s.Float);
          break;
      }
    }
    // A descending column flips the sign. For a stored 5 against a searched 7, compareOrdered
    // gives -1, so the result is 1.
    if (result != 0) return c.Descending ? -result : result;
  }
  return 0;
}

// Gives the sign of a relative to b over every layout column, with the same null-first rule as
// compareColumns. It compares case-sensitively and never uses a partial length, and padding bytes
// are never compared.
int32_t CompareEncodedKeys(const TBRNIndexKeyLayout& layout, const uint8_t* a, const uint8_t* b) {
  for (int32_t i = 0; i < layout.GetColumnCount(); ++i) {
    const TBRNIndexKeyColumn& c = layout.GetColumn(i);
    const uint8_t* x = a + c.Offset;
    const uint8_t* y = b + c.Offset;
    const bool xNull = x[0] == 0;
    const bool yNull = y[0] == 0;
    int32_t result = 0;
    if (xNull || yNull) {
      if (xNull == yNull) continue;
      result = xNull ? -1 : 1;
    } else {
      switch (c.Kind) {
        case TBRNIndexKeyKind::Text:
        case TBRNIndexKeyKind::FixedText:
          result = CompareCollatedChars(
              c.Collation, reinterpret_cast<const char*>(storedData(c, x)), storedLength(c, x),
              reinterpret_cast<const char*>(storedData(c, y)), storedLength(c, y), false, 0);
          break;
        case TBRNIndexKeyKind::Bytes:
        case TBRNIndexKeyKind::FixedBytes:
          result = CompareByteBuffers(storedData(c, x), storedLength(c, x), storedData(c, y),
                                      storedLength(c, y));
          break;
        case TBRNIndexKeyKind::Boolean:
          result = compareOrdered<int64_t>(x[1] != 0 ? 1 : 0, y[1] != 0 ? 1 : 0);
          break;
        case TBRNIndexKeyKind::Int16:
          result = compareOrdered<int64_t>(LoadLittleEndian<int16_t>(x + 1),
                                           LoadLittleEndian<int16_t>(y + 1));
          break;
        case TBRNIndexKeyKind::Int32:
          result = compareOrdered<int64_t>(LoadLittleEndian<int32_t>(x + 1),
                                           LoadLittleEndian<int32_t>(y + 1));
          break;
        case TBRNIndexKeyKind::Int64:
          result = compareOrdered<int64_t>(LoadLittleEndian<int64_t>(x + 1),
                                           LoadLittleEndian<int64_t>(y + 1));
          break;
        case TBRNIndexKeyKind::Float:
          result = compareOrdered<double>(LoadLittleEndian<double>(x + 1),
                                          LoadLittleEndian<double>(y + 1));
          break;
      }
    }
    if (result != 0) return c.Descending ? -result : result;
  }
  return 0;
}

// ---- TBRNIndexKeyValue ----

TBRNIndexKeyValue::TBRNIndexKeyValue(TBRNIndexKey* key, const TBRNIndexKeyColumn& column)
    : key_(key), column_(column) {
  // Copies the column's attributes, so the value reports the key column's type whatever entry it
  // reads.
  DataType = column.DataType;
  SubType = column.SubType;
  Scale = column.Scale;
  Collation = column.Collation;
}

// Recomputed on every access, so the value follows the cursor to whatever entry it stands on. It
// gives null while the key is not positioned.
uint8_t* TBRNIndexKeyValue::at() const {
  if (!key_->IsPositioned()) return nullptr;
  return key_->GetPage()->Data() + key_->GetEntryOffset() + column_.Offset;
}

namespace {

uint8_t* writableAt(uint8_t* at) {
  // Writes through an unpositioned key throw, whereas reads fall back to null or zero.
  if (at == nullptr) throw std::logic_error("index key value written while the key stands nowhere");
  return at;
}

}  // namespace

bool TBRNIndexKeyValue::GetNull() const {
  const uint8_t* p = at();
  // An unpositioned key reads as null.
  return p == nullptr || p[0] == 0;
}

void TBRNIndexKeyValue::SetNullFlag(bool Value) {
  // The flag is the inverse of null: setting null writes 0, and clearing it writes 1.
  writableAt(at())[0] = Value ? 0 : 1;
}

int32_t TBRNIndexKeyValue::GetDataSize() const {
  // The size excludes the flag byte but includes any padding from a recorded key size larger than
  // the type needs.
  return column_.KeySize - 1;
}

void TBRNIndexKeyValue::SetDataSize(int32_t) {
  // The size of a key column is fixed by the layout.
}

// Variable kinds return the stored prefix capped at the declared length. Fixed kinds always report
// the declared length, trailing pad bytes included.
int32_t TBRNIndexKeyValue::GetLength() const {
  switch (column_.Kind) {
    case TBRNIndexKeyKind::Text:
    case TBRNIndexKeyKind::Bytes: {
      const uint8_t* p = at();
      return p == nullptr ? 0 : storedLength(column_, p);
    }
    case TBRNIndexKeyKind::FixedText:
    case TBRNIndexKeyKind::FixedBytes:
      return column_.Length;
    default:
      return 0;
  }
}

void TBRNIndexKeyValue::SetLength(int32_t Length) {
  // Fixed and numeric kinds have no length to set, so the call does nothing for them.
  if (!isVariableKind(column_.Kind)) return;
  uint8_t* p = writableAt(at());
  // With Length 10, SetLength(-3) stores 0 and SetLength(20) stores 10. The data bytes stay
  // unchanged.
  StoreLittleEndian<uint16_t>(p + 1, uint16_t(std::clamp(Length, 0, column_.Length)));
}

void TBRNIndexKeyValue::GetStringData(std::string& Text) const {
  int32_t length = 0;
  const char* data = GetStringBuffer(length);
  // The buffer points into the page and is not terminated, so the length bounds the copy. A null
  // buffer yields an empty string.
  Text.assign(data == nullptr ? "" : data, size_t(length));
}

const char* TBRNIndexKeyValue::GetStringBuffer(int32_t& Length) const {
  Length = 0;
  const uint8_t* p = at();
  // Numeric kinds and an unpositioned key give nullptr with Length 0. Text and byte kinds share
  // this path.
  if (p == nullptr || dataSizeOf(column_) == 0 ||
      !(isTextKind(column_.Kind) || column_.Kind == TBRNIndexKeyKind::Bytes ||
        column_.Kind == TBRNIndexKeyKind::FixedBytes))
    return nullptr;
  Length = storedLength(column_, p);
  return reinterpret_cast<const char*>(storedData(column_, p));
}

void TBRNIndexKeyValue::GetBytesData(TBRNBytes& Bytes) const {
  int32_t length = 0;
  const uint8_t* data = GetBytesBuffer(length);
  Bytes.assign(data, data + length);
}

const uint8_t* TBRNIndexKeyValue::GetBytesBuffer(int32_t& Length) const {
  // Because it reuses the text path, a text column can also be read as bytes.
  return reinterpret_cast<const uint8_t*>(GetStringBuffer(Length));
}

namespace {

// A stored float read as an integer: the bytes come from the file, so NaN
// reads 0 and values beyond the int64 range saturate (a plain cast of them is
// undefined).
int64_t floatToInteger(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is not representable in int64, so that value and anything above saturate. -2^63 is
  // representable, so only values strictly below it saturate.
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(value);
}

int64_t readInteger(const TBRNIndexKeyColumn& column, const uint8_t* p) {
  // An unpositioned key reads 0. Text and byte kinds also give 0.
  if (p == nullptr) return 0;
  switch (column.Kind) {
    case TBRNIndexKeyKind::Boolean:
      return p[1] != 0 ? 1 : 0;
    case TBRNIndexKeyKind::Int16:
      return LoadLittleEndian<int16_t>(p + 1);
    case TBRNIndexKeyKind::Int32:
      return LoadLittleEndian<int32_t>(p + 1);
    case TBRNIndexKeyKind::Int64:
      return LoadLittleEndian<int64_t>(p + 1);
    case TBRNIndexKeyKind::Float:
      // Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2.
      return floatToInteger(LoadLittleEndian<double>(p + 1));
    default:
      return 0;
  }
}

void writeInteger(const TBRNIndexKeyColumn& column, uint8_t* p, int64_t value) {
  // Narrows by cast, so 70000 written to an Int16 column stores 4464, which is 70000 minus 65536.
  switch (column.Kind) {
    case TBRNIndexKeyKind::Boolean:
      p[1] = value != 0 ? 1 : 0;
      break;
    case TBRNIndexKeyKind::Int16:
      StoreLittleEndian<int16_t>(p + 1, int16_t(value));
      break;
    case TBRNIndexKeyKind::Int32:
      StoreLittleEndian<int32_t>(p + 1, int32_t(value));
      break;
    case TBRNIndexKeyKind::Int64:
      StoreLittleEndian<int64_t>(p + 1, value);
      break;
    case TBRNIndexKeyKind::Float:
      StoreLittleEndian<double>(p + 1, double(value));
      break;
    default:
      // Text kinds throw before the flag is touched, which leaves the stored column unchanged.
      throw std::logic_error("numeric data written to a text key column");
  }
  // Any successful numeric write marks the column present.
  p[0] = 1;
}

}  // namespace

bool TBRNIndexKeyValue::GetBooleanData() const {
  return readInteger(column_, at()) != 0;
}

int16_t TBRNIndexKeyValue::GetSmallIntData() const {
  return int16_t(readInteger(column_, at()));
}

int32_t TBRNIndexKeyValue::GetInt32Data() const {
  return int32_t(readInteger(column_, at()));
}

int64_t TBRNIndexKeyValue::GetInt64Data() const {
  return readInteger(column_, at());
}

int64_t TBRNIndexKeyValue::GetDecimalData() const {
  return readInteger(column_, at());
}

double TBRNIndexKeyValue::GetFloatData() const {
  const uint8_t* p = at();
  // A Float column is read directly. Other kinds go through the integer read and are widened to
  // double.
  if (p != nullptr && column_.Kind == TBRNIndexKeyKind::Float)
    return LoadLittleEndian<double>(p + 1);
  return double(readInteger(column_, p));
}

void TBRNIndexKeyValue::writeData(const void* data, int32_t count) {
  // The position check comes first, so a write to an unpositioned key throws logic_error before
  // the kind is checked.
  uint8_t* p = writableAt(at());
  if (dataSizeOf(column_) == 0 ||
      !(isTextKind(column_.Kind) || column_.Kind == TBRNIndexKeyKind::Bytes ||
        column_.Kind == TBRNIndexKeyKind::FixedBytes))
    throw std::logic_error("text data written to a numeric key column");
  int32_t length = std::clamp(count, 0, column_.Length);
  uint8_t* target = p + (isVariableKind(column_.Kind) ? 3 : 1);
  // The whole declared region is cleared, with spaces for fixed text and zeros otherwise, so a
  // shorter value leaves no bytes from the old one. Padding beyond Length stays untouched.
  std::memset(target, column_.Kind == TBRNIndexKeyKind::FixedText ? ' ' : 0,
              size_t(column_.Length));
  if (length > 0) std::memcpy(target, data, size_t(length));
  // Only variable kinds record a length. Fixed kinds rely on the padding instead.
  if (isVariableKind(column_.Kind)) StoreLittleEndian<uint16_t>(p + 1, uint16_t(length));
  p[0] = 1;
}

void TBRNIndexKeyValue::SetStringData(std::string_view Text) {
  // The size is capped at 65535 before the cast to int32, so very large inputs cannot wrap to a
  // negative count. writeData then clamps it to the column length.
  writeData(Text.data(), int32_t(std::min<size_t>(Text.size(), 65535)));
}

void TBRNIndexKeyValue::SetBytesData(std::span<const uint8_t> Bytes) {
  writeData(Bytes.data(), int32_t(std::min<size_t>(Bytes.size(), 65535)));
}

void TBRNIndexKeyValue::SetStreamData(TBRNStream*, int32_t) {
  throw std::logic_error("index keys hold no BLOB data");
}

void TBRNIndexKeyValue::SetBooleanData(bool Value) {
  writeInteger(column_, writableAt(at()), Value ? 1 : 0);
}

void TBRNIndexKeyValue::SetSmallIntData(int16_t Value) {
  writeInteger(column_, writableAt(at()), Value);
}

void TBRNIndexKeyValue::SetInt32Data(int32_t Value) {
  writeInteger(column_, writableAt(at()), Value);
}

void TBRNIndexKeyValue::SetInt64Data(int64_t Value) {
  writeInteger(column_, writableAt(at()), Value);
}

void TBRNIndexKeyValue::SetDecimalData(int64_t Value) {
  writeInteger(column_, writableAt(at()), Value);
}

void TBRNIndexKeyValue::SetFloatData(double Value) {
  uint8_t* p = writableAt(at());
  if (column_.Kind == TBRNIndexKeyKind::Float) {
    StoreLittleEndian<double>(p + 1, Value);
    p[0] = 1;
  } else {
    // Non-float kinds take the value truncated toward zero, then narrowed as writeInteger does.
    writeInteger(column_, p, int64_t(Value));
  }
}

// ---- TBRNIndexKey ----

TBRNIndexKey::TBRNIndexKey(const TBRNIndexKeyLayout& layout) : layout_(&layout) {
  // Creates one value per layout column, each bound to this key, so all the values read from the
  // entry the key currently stands on.
  for (int32_t i = 0; i < layout.GetColumnCount(); ++i)
    Add(new TBRNIndexKeyValue(this, layout.GetColumn(i)));
}

// The key bytes of the current entry begin at the cached entry offset.
const uint8_t* TBRNIndexKey::GetKeyBytes() const {
  return IsPositioned() ? page_->Data() + entryOffset_ : nullptr;
}

int32_t TBRNIndexKey::GetItemNumber() const {
  if (!usable()) return 0;
  // A position past the last entry reports ItemTotal, one beyond the last item number. Otherwise
  // the entry's first item plus the duplicate index is used: an entry starting at item 7 with
  // duplicate 2 gives 9.
  if (entry_ >= page_->EntryCount) return page_->ItemTotal;
  return page_->GetFirstItem(entry_) + duplicate_;
}

bool TBRNIndexKey::Last() {
  // An empty or unbound page falls back to First(). Otherwise the key moves to the last duplicate
  // of the last entry.
  if (page_ == nullptr || !page_->IsBound() || page_->EntryCount == 0) return First();
  entry_ = page_->EntryCount - 1;
  duplicate_ = page_->GetItemCount(entry_) - 1;
  UpdateOffsets();
  return true;
}

bool TBRNIndexKey::Next() {
  if (!IsPositioned()) return false;
  // Walks the duplicates of an entry before moving to the next entry's first duplicate. At the
  // page end it returns false and leaves the position unchanged.
  if (duplicate_ + 1 < page_->GetItemCount(entry_)) {
    ++duplicate_;
  } else if (entry_ + 1 < page_->EntryCount) {
    ++entry_;
    duplicate_ = 0;
  } else {
    return false;
  }
  UpdateOffsets();
  return true;
}

bool TBRNIndexKey::Prior() {
  if (!IsPositioned()) return false;
  // Mirrors Next: it steps back to the last duplicate of the previous entry and returns false at
  // the page start.
  if (duplicate_ > 0) {
    --duplicate_;
  } else if (entry_ > 0) {
    --entry_;
    duplicate_ = page_->GetItemCount(entry_) - 1;
  } else {
    return false;
  }
  UpdateOffsets();
  return true;
}

void TBRNIndexKey::SetEntry(int32_t i) {
  if (!usable() || i < 0 || i >= page_->EntryCount)
    throw std::out_of_range("index key: entry out of range");
  entry_ = i;
  // Choosing an entry always starts at its first duplicate.
  duplicate_ = 0;
  UpdateOffsets();
}

void TBRNIndexKey::SetDuplicate(int32_t j) {
  if (!usable() || entry_ >= page_->EntryCount || j < 0 || j >= page_->GetItemCount(entry_))
    throw std::out_of_range("index key: item out of range");
  duplicate_ = j;
  UpdateOffsets();
}

void TBRNIndexKey::SetItem(int32_t n) {
  if (!usable()) throw std::out_of_range("index key: no page");
  page_->FindItem(n, entry_, duplicate_);
  // The cached offsets are recomputed after the page resolves the item number.
  UpdateOffsets();
}

bool TBRNIndexKey::FindDuplicate(int32_t rowID, bool forInsert) {
  if (!usable() || entry_ >= page_->EntryCount)
    throw std::out_of_range("index key: no entry to search");
  int32_t count = page_->GetItemCount(entry_);
  // Unique pages hold one item per entry and store no row ID, so only a rowID of 0 counts as
  // found.
  if (page_->IsUnique()) {
    duplicate_ = 0;
    UpdateOffsets();
    return rowID == 0;
  }
  // Items are 8 bytes each, a row ID then a row pointer, and the binary search needs them sorted
  // by ascending row ID within an entry.
  const uint8_t* items = page_->Data() + page_->GetItemsOffset() + page_->GetFirstItem(entry_) * 8;
  int32_t low = 0;
  int32_t high = count - 1;
  while (low <= high) {
    int32_t middle = (low + high) / 2;
    int32_t id = LoadLittleEndian<int32_t>(items + middle * 8);
    if (id == rowID) {
      duplicate_ = middle;
      UpdateOffsets();
      return true;
    }
    if (id < rowID) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  // On a miss, an insert gets low, the insertion point; other searches get high, the nearest lower
  // item, or low when none is lower. For IDs 10, 20, 30 and a search for 25, an insert lands on 2
  // and other searches on 1. A search for 5 lands on 0 in both cases.
  duplicate_ = forInsert || high < 0 ? low : high;
  UpdateOffsets();
  return false;
}

void TBRNIndexKey::CopyPosition(const TBRNIndexKey& source) {
  // Cached offsets are copied along with the position, so the copy needs no UpdateOffsets.
  page_ = source.page_;
  entry_ = source.entry_;
  duplicate_ = source.duplicate_;
  entryOffset_ = source.entryOffset_;
  itemOffset_ = source.itemOffset_;
}

void TBRNIndexKey::SetRowPointer(int32_t pointer) {
  if (!IsPositioned()) throw std::logic_error("index key: row pointer written nowhere");
  uint8_t* data = page_->Data();
  // On a unique page the row pointer follows the entry's key. Otherwise it is the second half of
  // the current item.
  if (page_->IsUnique()) {
    StoreLittleEndian<int32_t>(data + entryOffset_ + GetKeyWidth(), pointer);
  } else {
    StoreLittleEndian<int32_t>(data + itemOffset_ + 4, pointer);
  }
}

int32_t TBRNIndexKey::GetDuplicateCount() const {
  if (!IsPositioned()) return 0;
  return page_->GetItemCount(entry_);
}

void TBRNIndexKey::SetDuplicateCount(int32_t count) {
  if (!usable() || entry_ >= page_->EntryCount)
    throw std::logic_error("index key: item count written nowhere");
  // Unique pages keep no duplicate count, so the call is ignored there.
  if (page_->IsUnique()) return;
  // The count is held as a uint16 after the key, in the slot where unique pages hold the row
  // pointer, so it must lie between 1 and 65535.
  if (count < 1 || count > 65535) throw std::out_of_range("index key: item count");
  StoreLittleEndian<uint16_t>(page_->Data() + entryOffset_ + GetKeyWidth(), uint16_t(count));
}

namespace {

// n runs over item numbers. On unique pages an item number equals an entry number, which is why
// GetEntryOffset(n) is used there.
void addRows(const TBRNIndexPage& page, int32_t first, int32_t last, TBRNBitmap& bitmap) {
  for (int32_t n = first; n < last; ++n) {
    const uint8_t* data = page.Data();
    int32_t row =
        page.IsUnique()
            ? LoadLittleEndian<int32_t>(data + page.GetEntryOffset(n) + page.Layout->GetKeyWidth())
            : LoadLittleEndian<int32_t>(data + page.GetItemsOffset() + n * 8 + 4);
    // Row numbers read from the page outside 1..Size are dropped rather than set.
    if (row >= 1 && row <= bitmap.Size) bitmap.SetBit(row);
  }
}

}  // namespace

void TBRNIndexKey::AddRowsToBitmap(TBRNBitmap& bitmap) const {
  if (!IsPositioned()) return;
  int32_t first = page_->GetFirstItem(entry_);
  // Adds the current duplicate and every later duplicate of the entry.
  addRows(*page_, first + duplicate_, first + page_->GetItemCount(entry_), bitmap);
}

void TBRNIndexKey::AddPriorRowsToBitmap(TBRNBitmap& bitmap) const {
  if (!IsPositioned()) return;
  int32_t first = page_->GetFirstItem(entry_);
  // Adds only the duplicates before the current one, excluding it.
  addRows(*page_, first, first + duplicate_, bitmap);
}

int32_t TBRNIndexKey::AddRowsToList(std::vector<int32_t>& rows, int32_t limit) const {
  if (!IsPositioned()) return 0;
  const int32_t first = page_->GetFirstItem(entry_);
  const int32_t last = first + page_->GetItemCount(entry_);
  const uint8_t* data = page_->Data();
  for (int32_t n = first + duplicate_; n < last; ++n) {
    const int32_t row =
        page_->IsUnique()
            ? LoadLittleEndian<int32_t>(data + page_->GetEntryOffset(n) + GetKeyWidth())
            : LoadLittleEndian<int32_t>(data + page_->GetItemsOffset() + n * 8 + 4);
    if (row >= 1 && row <= limit) rows.push_back(row);
  }
  // Counts every item scanned, including those dropped by the limit. An entry of 5 items at
  // duplicate 2 returns 3.
  return last - first - duplicate_;
}

int32_t TBRNIndexKey::TakeRowsToPageEnd(std::vector<int32_t>& rows, int32_t limit) {
  if (!IsPositioned()) return 0;
  const uint8_t* data = page_->Data();
  const int32_t lastEntry = page_->EntryCount - 1;
  const int32_t lastItem = page_->ItemTotal - 1;
  const int32_t item = page_->GetFirstItem(entry_) + duplicate_;
  // On the page's last item, or past it, nothing is taken and the position stays as it was.
  if (item >= lastItem) return 0;
  if (page_->IsUnique()) {
    // One item per entry: the row pointer follows each entry's key.
    const int32_t width = GetKeyWidth();
    for (int32_t i = item + 1; i <= lastItem; ++i) {
      const int32_t row = LoadLittleEndian<int32_t>(data + page_->GetEntryOffset(i) + width);
      if (row >= 1 && row <= limit) rows.push_back(row);
    }
  } else {
    // The items of every entry lie in one run after the entries.
    const uint8_t* items = data + page_->GetItemsOffset();
    for (int32_t n = item + 1; n <= lastItem; ++n) {
      const int32_t row = LoadLittleEndian<int32_t>(items + size_t(n) * 8 + 4);
      if (row >= 1 && row <= limit) rows.push_back(row);
    }
  }
  entry_ = lastEntry;
  duplicate_ = page_->GetItemCount(lastEntry) - 1;
  UpdateOffsets();
  // Rows after the current item are taken, and the cursor ends on the page's last item. With
  // ItemTotal 10 from item 3, items 4 to 9 are scanned and 6 is returned.
  return lastItem - item;
}

int32_t TBRNIndexKey::GetColumnCollation(int32_t Index) const {
  return layout_->GetColumn(Index).Collation;
}

bool TBRNIndexKey::GetColumnDescending(int32_t Index) const {
  return layout_->GetColumn(Index).Descending;
}

int32_t TBRNIndexKey::GetRowID() const {
  // Unique pages hold no row ID, so they read 0.
  if (!IsPositioned() || page_->IsUnique()) return 0;
  return LoadLittleEndian<int32_t>(page_->Data() + itemOffset_);
}

void TBRNIndexKey::SetRowID(int32_t ID) {
  if (!IsPositioned()) throw std::logic_error("index key: row ID written nowhere");
  // Unique pages have no row-ID slot, so the write is ignored there.
  if (page_->IsUnique()) return;
  StoreLittleEndian<int32_t>(page_->Data() + itemOffset_, ID);
}

// ---- TBRNIndexLayoutKeyValues ----

TBRNIndexLayoutKeyValues::TBRNIndexLayoutKeyValues(const TBRNIndexKeyLayout& layout)
    : layout_(&layout) {}

int32_t TBRNIndexLayoutKeyValues::GetColumnCollation(int32_t Index) const {
  // An index beyond the layout's columns gives collation 0.
  return Index < layout_->GetColumnCount() ? layout_->GetColumn(Index).Collation : 0;
}

bool TBRNIndexLayoutKeyValues::GetColumnDescending(int32_t Index) const {
  // An index beyond the layout's columns reads as ascending.
  return Index < layout_->GetColumnCount() && layout_->GetColumn(Index).Descending;
}

TBRNContainedIndexKeyValues::TBRNContainedIndexKeyValues(const TBRNIndexKeyLayout& layout)
    : TBRNIndexLayoutKeyValues(layout) {
  for (int32_t i = 0; i < layout.GetColumnCount(); ++i) {
    const TBRNIndexKeyColumn& c = layout.GetColumn(i);
    auto* value = new TBRNContainedValue();
    Add(value);
    value->SetDataType(c.DataType);
    value->SetDataSubType(c.SubType);
    // Only a positive length is set, so numeric columns keep the value's default length.
    if (c.Length > 0) value->SetDeclaredLengthOnly(c.Length);
    value->SetScale(c.Scale);
    value->SetCollation(c.Collation);
  }
}

}  // namespace brn
