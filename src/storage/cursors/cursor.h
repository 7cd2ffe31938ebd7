#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/core/memory_stream.h"
#include "foundation/locks/operation_codes.h"
#include "foundation/runtime/handle_objects.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/indexes.h"
#include "storage/cursors/cursor_columns.h"
#include "storage/cursors/key_values.h"
#include "storage/rows/navigator.h"
#include "storage/rows/row_locks.h"
#include "storage/rows/row_values.h"

namespace brn {

class TBRNCursor;
class TBRNCursorRow;
class TBRNExprToken;

// Cursor errors.
inline constexpr int32_t kCursorErrorCode = 1000;  // "An error occurred with the cursor %s (%s)"
inline constexpr int32_t kFilterErrorCode = 1001;  // "A filter error occurred (%s)"

// The operation code of each cursor operation: the request code of the remote
// cursor and the operation a failure is logged with.
inline constexpr TBRNOperationCode kOpRefreshCursor = 180;
inline constexpr TBRNOperationCode kOpFlushCursor = 181;
inline constexpr TBRNOperationCode kOpEmptyCursor = 183;
inline constexpr TBRNOperationCode kOpReadBlob = 190;
inline constexpr TBRNOperationCode kOpWriteBlob = 191;
inline constexpr TBRNOperationCode kOpSetActiveIndex = 200;
inline constexpr TBRNOperationCode kOpFirstRow = 210;
inline constexpr TBRNOperationCode kOpLastRow = 211;
inline constexpr TBRNOperationCode kOpStepNext = 212;
inline constexpr TBRNOperationCode kOpStepPrior = 213;
inline constexpr TBRNOperationCode kOpSetToSequenceNumber = 214;
inline constexpr TBRNOperationCode kOpSetToRowNumber = 215;
inline constexpr TBRNOperationCode kOpSetToRowValues = 216;
inline constexpr TBRNOperationCode kOpSetToBookmark = 217;
inline constexpr TBRNOperationCode kOpLocateRow = 218;
inline constexpr TBRNOperationCode kOpFindRowByKey = 219;
inline constexpr TBRNOperationCode kOpSetRange = 220;
inline constexpr TBRNOperationCode kOpCancelRange = 221;
inline constexpr TBRNOperationCode kOpCreateFilter = 222;
inline constexpr TBRNOperationCode kOpDropFilter = 223;
inline constexpr TBRNOperationCode kOpActivateFilter = 224;
inline constexpr TBRNOperationCode kOpDeactivateFilter = 225;
inline constexpr TBRNOperationCode kOpSetSequenceRange = 226;
inline constexpr TBRNOperationCode kOpCancelSequenceRange = 227;
inline constexpr TBRNOperationCode kOpLockRow = 230;
inline constexpr TBRNOperationCode kOpUnlockRow = 231;
inline constexpr TBRNOperationCode kOpUnlockAllRows = 232;
inline constexpr TBRNOperationCode kOpInitializeRow = 233;
inline constexpr TBRNOperationCode kOpGetCurrentRow = 234;
inline constexpr TBRNOperationCode kOpInsertRow = 235;
inline constexpr TBRNOperationCode kOpUpdateRow = 236;
inline constexpr TBRNOperationCode kOpDeleteRow = 237;
inline constexpr TBRNOperationCode kOpCancelRow = 238;
inline constexpr TBRNOperationCode kOpLoadCursorFromStream = 240;
inline constexpr TBRNOperationCode kOpSaveCursorToStream = 241;
inline constexpr TBRNOperationCode kOpStartCachedUpdates = 242;
inline constexpr TBRNOperationCode kOpApplyCachedUpdates = 243;
inline constexpr TBRNOperationCode kOpCancelCachedUpdates = 244;

// The handle of a filter a cursor created (0 = none).
using TBRNFilterHandle = int32_t;

// The largest BLOB or CLOB value a row stream carries in its BLOB list.
inline constexpr int32_t kMaxStreamedBlobLength = 1 << 30;

// The values of a cursor row, bound to the row's buffer. BLOB reads and writes
// go to the row's cursor with the row's RowVersion as the BLOB's owner;
// computed columns are evaluated by the cursor.
class TBRNCursorRowValues : public TBRNRowValues {
 public:
  // Over the cursor's table columns, computed columns evaluated. The row and
  // its cursor outlive the values.
  explicit TBRNCursorRowValues(TBRNCursorRow& Row);
  ~TBRNCursorRowValues() override;

  TBRNCursorRow& GetRow() const { return Row; }

  // The cursor's ReadBlob(Row.RowVersion, BlockRef, Stream, Compressed).
  void ReadBlob(int32_t BlockRef, TBRNMemoryStream& Stream, bool Compressed) override;
  // The cursor's WriteBlob with the same arguments.
  void WriteBlob(int32_t RowVersion, int32_t& BlockRef, TBRNMemoryStream& Stream,
                 int32_t Compression, int32_t& StoredLength) override;
  // The cursor's ComputeColumn(ExpressionRoot, *this).
  void ComputeColumn(TBRNExprToken* ExpressionRoot) override;

 private:
  friend class TBRNCursorRow;

  TBRNCursorRow& Row;
  // Set while a BLOB list is loaded: the values take their data from the
  // stream, so the reads that mark them loaded fetch nothing from the cursor.
  bool SkipBlobReads = false;
};

// The row buffer that travels between a cursor and its user: copies of the
// stored row's header fields, the row image in a buffer sized to the cursor's
// table columns at creation, the typed values over it, and the row's bookmark
// and key (references to its values).
//
// Stream forms (little-endian):
//   SaveToStream            int32 RowNumber, byte RowStatus, int32 RowVersion,
//                           int32 UpdateCounter, int32 RowReserved, then the
//                           row image from offset 17 to the end of the buffer
//   SaveToStreamWithBlobs   the same, then with WithFlags one Boolean byte per
//                           value (its Modified flag, column order), then
//                           with WithBlobs the BLOB list
//   BLOB list               int32 count n of the modified stored BLOB/CLOB
//                           values, then n times in column order: int32
//                           column index, int32 length L, L bytes of data
// A BLOB that is not modified is not sent: the receiver reads it later
// through the cursor's ReadBlob.
//
// The loading forms read from untrusted bytes. Every count, column index and
// length is checked against the row's columns and the bytes that remain
// before anything changes; a damaged stream raises the value conversion
// error (1011) and leaves the row as it was.
//
// Threads: the row, its values and its cursor are used by one thread at a
// time; freeing a row CreateRow handed out is a use of its cursor (while the
// cursor stands). Reading or writing a row needs its cursor and the table
// columns unchanged; a row may merely be freed after its cursor is gone.
class TBRNCursorRow final {
 private:
  // First, so that the values below are built over them.
  TBRNCursor& Cursor;
  TBRNMemoryStream Buffer;

 public:
  explicit TBRNCursorRow(TBRNCursor& Cursor);
  virtual ~TBRNCursorRow();
  TBRNCursorRow(const TBRNCursorRow&) = delete;
  TBRNCursorRow& operator=(const TBRNCursorRow&) = delete;

  // A row is often made and freed per result: the memory of freed rows is
  // kept by each thread for its next rows (other sizes, of a derived class,
  // come from the heap).
  static void* operator new(size_t Size);
  // For a constructor that throws.
  static void operator delete(void* Block, size_t Size) noexcept;
  // A row CreateRow handed out, freed while its cursor stands and before
  // the cursor handed its lists on, is offered to the cursor for its next
  // CreateRow (TBRNCursor::keepSpareRow); any other row (the cursor's own,
  // or one freed after its cursor, whose link the cursor cleared) is
  // destroyed and its memory goes as above.
  static void operator delete(TBRNCursorRow* Row, std::destroying_delete_t) noexcept;

  TBRNCursor& GetCursor() const { return Cursor; }
  // Whether the row is laid out as the cursor's table columns stand: they
  // are unedited since the row was made. A column added to the cursor
  // later (a query computing a value over the cursor) has no place in it.
  bool FitsCursorColumns() const;
  // The row image: the 17-byte header (zeros unless SetAllNull wrote it) and
  // the columns at their row offsets.
  TBRNMemoryStream& GetBuffer() { return Buffer; }

  // The stored row's number in the row file (0: not stored) and copies of
  // its header fields. RowVersion is the owner that BLOB reads and writes
  // of the row pass on; UpdateCounter is what change detection compares.
  int32_t RowNumber = 0;
  uint8_t RowStatus = 0;
  int32_t RowVersion = 0;
  int32_t UpdateCounter = 0;
  int32_t RowReserved = 0;

  TBRNCursorRowValues Values;
  // The values of the cursor's bookmark columns (after BuildBookmark).
  TBRNBookmarkValues Bookmark;
  // The values of the active index's columns (the cursor's FillKeyValues).
  TBRNCursorKeyValues KeyValues;

  // The five header fields and the row values (the image; see
  // TBRNRowValues::Assign). Both rows belong to cursors with the same
  // table columns.
  void Assign(const TBRNCursorRow& Other);
  // Every value NULL, the whole buffer zeroed (TBRNRowValues::SetAllNull).
  void Clear();
  // The bookmark refers to the row's values of the cursor's bookmark
  // columns, in their order.
  void BuildBookmark();

  void SaveToStream(TBRNMemoryStream& Stream) const;
  void LoadFromStream(TBRNMemoryStream& Stream);
  // Loads the values' BLOB data when the BLOB list needs it (through the
  // cursor's ReadBlob).
  void SaveToStreamWithBlobs(TBRNMemoryStream& Stream, bool WithFlags, bool WithBlobs);
  void LoadFromStreamWithBlobs(TBRNMemoryStream& Stream, bool WithFlags, bool WithBlobs);
  // The BLOB list alone. Loading sets each named value's data without
  // marking it modified and marks it loaded.
  void SaveBlobsToStream(TBRNMemoryStream& Stream);
  void LoadBlobsFromStream(TBRNMemoryStream& Stream);

 private:
  // One entry of a BLOB list that was checked: the value, where its data
  // starts in the stream and its length.
  struct TBlobEntry {
    int32_t Index;
    int32_t Position;
    int32_t Length;
  };

  friend class TBRNCursor;

  // The cursor's table columns' edit stamp when the row was made.
  uint64_t columnsStamp_ = 0;
  // Set while the row is in its cursor's list of rows CreateRow handed out
  // (the cursor, and the neighbours in the list); the cursor clears them
  // all before it goes or hands its lists on, so a row never follows a
  // link to a cursor that is gone.
  TBRNCursor* handedBy_ = nullptr;
  TBRNCursorRow* prevHanded_ = nullptr;
  TBRNCursorRow* nextHanded_ = nullptr;

  // Destroys the row and frees its memory, never kept by the cursor.
  static void destroy(TBRNCursorRow* Row) noexcept;
  // Makes a row kept by its cursor what a new row of the cursor would be
  // (the cursor's table columns unedited since the row was made); false:
  // its values cannot be made new so, and nothing changed.
  bool renew();

  int32_t imageSize() const;
  // Checks the BLOB list at the stream's position without changing the row
  // and leaves the position behind the list.
  std::vector<TBlobEntry> scanBlobList(TBRNMemoryStream& Stream) const;
  // Sets the data of the checked entries from Stream.
  void applyBlobList(TBRNMemoryStream& Stream, const std::vector<TBlobEntry>& Entries);
  // Checks the header, image and flags at the stream's position (and the
  // BLOB list behind them), then loads them.
  void loadRow(TBRNMemoryStream& Stream, bool WithFlags, bool WithBlobs);
};

// What a cursor's table columns and indexes were copied from and the edit
// stamps of both sides right after the copy. While a later look finds all
// of it the same (the source lists are the same objects, unedited, in the
// same definition generation, and the copies unedited), copying the source
// again would give what the copies hold. Generation 0: nothing is known.
struct TBRNDefinitionCopy {
  const void* Columns = nullptr;
  const void* Indexes = nullptr;
  uint64_t Generation = 0;
  uint64_t Epoch = 0;
  uint64_t ColumnsStamp = 0;
  uint64_t IndexesStamp = 0;
  uint64_t CopyColumnsStamp = 0;
  uint64_t CopyIndexesStamp = 0;

  bool Known() const { return Generation != 0; }
  bool operator==(const TBRNDefinitionCopy&) const = default;
};

// What a cursor's bookmark columns were built from by SetActiveIndex: the
// index (a member of the cursor's index list, compared by address only)
// and the edit stamps of the index list, that index's column list, the
// table columns and the bookmark list right after the build. While the
// index list still has that stamp its members are the same objects, so
// with the other stamps also unmoved a build for that index would make
// the same columns. Index nullptr: nothing known.
struct TBRNBookmarkBuild {
  const TBRNIndex* Index = nullptr;
  uint64_t IndexesStamp = 0;
  uint64_t IndexColumnsStamp = 0;
  uint64_t TableColumnsStamp = 0;
  uint64_t BookmarkStamp = 0;
};

// The lists a cursor keeps over its columns, handed from a cursor that is
// done with them to a new one whose lists would be built from the same
// description (TBRNCursor::TakeLists and the constructor taking them). The
// bookmark columns are those of the active index named here. The row-lock
// set comes along empty, so that the next cursor need not make its own.
struct TBRNCursorLists {
  std::unique_ptr<TBRNColumns> TableColumns;
  std::unique_ptr<TBRNCursorColumns> CursorColumns;
  std::unique_ptr<TBRNBookmarkColumns> BookmarkColumns;
  // Bookmark columns that no cursor shows: the next cursor shows them in
  // place of its own only when it takes the index they were built for while
  // their build still holds (nullptr: none; the cursor then has no spare).
  std::unique_ptr<TBRNBookmarkColumns> SpareBookmarkColumns;
  // What BookmarkColumns and SpareBookmarkColumns were built from.
  TBRNBookmarkBuild BookmarkBuilt;
  TBRNBookmarkBuild SpareBookmarkBuilt;
  std::unique_ptr<TBRNCursorIndexes> Indexes;
  // Empty; nullptr: the cursor makes its own.
  std::unique_ptr<TBRNRowLocks> RowLocks;
  bool BookmarkHasRowID = true;
  std::string ActiveIndexName;
  // What TableColumns and Indexes are an unedited copy of, when known.
  TBRNDefinitionCopy Copy;
  // CursorColumns are what BuildColumns made from TableColumns while the
  // two edit stamps below are still theirs (0: not known to be).
  uint64_t ColumnsBuiltFromStamp = 0;
  uint64_t ColumnsBuiltStamp = 0;

  bool Empty() const { return TableColumns == nullptr; }
};

// Called by a cursor's row filter for the filter row (TBRNCursor::
// GetFilterRow) with the data pointer given with it; Accept comes in true.
using TBRNRowFilterEvent = std::function<void(void* Data, bool& Accept)>;

// The interface through which statements, the server and the access
// components see an open table, view or query result. Local cursors work on
// table managers; the remote cursor turns each operation into one request
// whose code is the operation's (kOp... above). The base holds what both
// share: the cursor's own copy of the table columns, its cursor columns,
// bookmark columns, indexes and row locks, the row filter, and the
// operations that need no table.
//
// Moves answer whether the cursor stands on a row afterwards. Bof and Eof
// are cached: a descendant keeps them current (SetBof/SetEof) or answers
// them live through GetBof/GetEof, which UpdateBofEof copies into the cache.
//
// Every implementation writes a failed operation to the log with its
// operation code before passing the exception on.
//
// Threads: a cursor, its rows and its lists are used by the thread of the
// session that owns the cursor.
class TBRNCursor : public TBRNHandleObject, public TBRNCursorShape {
 public:
  // The owned lists (empty) and the row locks. A descendant fills the table
  // columns and indexes, then calls BuildColumns.
  TBRNCursor(const std::string& Name, bool ReadOnly, bool Exclusive);
  // Over Lists, which it takes and binds to itself, with their bookmark
  // flag and active index name; a list Lists lacks is made new, as by the
  // constructor above. It holds no row lock.
  TBRNCursor(const std::string& Name, bool ReadOnly, bool Exclusive, TBRNCursorLists&& Lists);
  ~TBRNCursor() override;

  std::string Name;
  // Requested read-only, or the table's own read-only flag.
  bool ReadOnly;
  // The cursor's table was opened exclusively.
  bool Exclusive;

  TBRNColumns& GetTableColumns() const { return *TableColumns; }
  TBRNCursorColumns& GetCursorColumns() const { return *CursorColumns; }
  TBRNBookmarkColumns& GetBookmarkColumns() const { return *BookmarkColumns; }
  TBRNCursorIndexes& GetIndexes() const { return *Indexes; }
  TBRNRowLocks& GetRowLocks() const { return *RowLocks; }
  // Whether a bookmark carries the row identifier: the active index is not
  // a primary key, or there is none (the bookmark is then the row ID alone).
  bool GetBookmarkHasRowID() const { return BookmarkHasRowID; }

  // TBRNCursorShape: the table columns, the cursor columns and the index at
  // GetActiveIndex.
  TBRNColumns* GetCursorTableColumns() const override { return TableColumns.get(); }
  TBRNCursorColumns* GetCursorColumnList() const override { return CursorColumns.get(); }
  TBRNIndex* GetCursorActiveIndex() const override;

  // --- Virtual operations (the numbers are the operation codes) ---

  // The active index's position in GetIndexes; -1 none. Base: -1.
  virtual int32_t GetActiveIndex() const;
  // 200. For a valid index other than the current one: the bookmark columns
  // become the index's columns, BookmarkHasRowID whether it is not a primary
  // key, its name is kept and the filter row's bookmark rebuilt. An index
  // of -1, beyond the list or the current one changes nothing. A descendant
  // switches its own order after calling this. The spare bookmark list
  // (taken with the lists) is shown instead of a new build while its build
  // for that very index still holds; the list shown before becomes the
  // spare. GetBookmarkColumns may thus name another list afterwards.
  virtual void SetActiveIndex(int32_t Index);
  virtual bool GetRanged() = 0;
  // The bounds of the current range (owned by the cursor).
  virtual TBRNContainedCursorKeyValues* GetRangeStartValues() = 0;
  virtual TBRNContainedCursorKeyValues* GetRangeEndValues() = 0;
  // 1000 with "An attempt was made to update a read-only cursor".
  [[noreturn]] virtual void RaiseReadOnlyError() const;
  // Base: the cached flags.
  virtual bool GetBof();
  virtual bool GetEof();
  // 1001 "A filter error occurred (<Message>)".
  [[noreturn]] virtual void RaiseFilterError(const std::string& Message) const;
  virtual bool GetFiltered() = 0;
  // Seconds the active filters took.
  virtual double GetFilterTime() = 0;
  // The current row's number; 0 when none.
  virtual int32_t GetRowNumber() = 0;
  virtual bool SetToRowNumber(int32_t RowNumber) = 0;  // 215
  // Whether the current row is in the row locks.
  virtual bool IsRowLocked();
  virtual int32_t GetRowCount() = 0;
  virtual int32_t GetTotalRowCount() = 0;
  // Reads the current row into Row, without the row filter.
  virtual void ReadRow(TBRNCursorRow& Row) = 0;
  // One row on or back, without the row filter (212, 213).
  virtual void StepNext() = 0;
  virtual void StepPrior() = 0;
  // 190: the BLOB chain at BlockRef of the row of RowVersion into Stream.
  virtual void ReadBlob(int32_t RowVersion, int32_t BlockRef, TBRNMemoryStream& Stream,
                        bool Compressed) = 0;
  // 191: Stream as the BLOB of the row of RowVersion, reusing the chain at
  // BlockRef; answers the first block and the stored length.
  virtual void WriteBlob(int32_t RowVersion, int32_t& BlockRef, TBRNMemoryStream& Stream,
                         int32_t Compression, int32_t& StoredLength) = 0;
  // Evaluates a computed column's tree with RowValues as the current row.
  virtual void ComputeColumn(TBRNExprToken* ExpressionRoot, TBRNRowValues& RowValues) = 0;
  virtual bool FirstRow() = 0;  // 210
  virtual bool NextRow() = 0;
  virtual bool PriorRow() = 0;
  virtual bool LastRow() = 0;        // 211
  virtual bool RefreshCursor() = 0;  // 180
  // 230: locks Row.RowNumber for this cursor (value 1). The options (-1 when
  // not given) are carried by the remote cursor only. A row that is not
  // stored (0) is a misuse (std::out_of_range).
  virtual void LockRow(TBRNCursorRow& Row, int32_t Option1 = -1, int32_t Option2 = -1);
  virtual void UnlockRow(TBRNCursorRow& Row);  // 231
  virtual void UnlockAllRows();                // 232
  // A new row for this cursor (sized to its table columns at this moment).
  virtual std::unique_ptr<TBRNCursorRow> CreateRow();
  // A row kept by the cursor for reading rows one after another across
  // calls (a server writes its row blocks through it), so that each read
  // does not build and free a row: made by CreateRow on first use and made
  // again once the table columns were edited, since a row lies over the
  // columns as they were. It holds whatever was read into it last; it goes
  // with the cursor or its lists.
  TBRNCursorRow& GetReadRow();
  // 233: Row.Clear.
  virtual void InitializeRow(TBRNCursorRow& Row);
  virtual void GetCurrentRow(TBRNCursorRow& Row, bool ForUpdate) = 0;  // 234
  // The current row as a new row to insert: GetCurrentRow(Row, false), then
  // RowNumber 0, UpdateCounter 0, the first value (the row identifier) 0,
  // the BLOBs loaded and every value modified.
  virtual void CopyCurrentRow(TBRNCursorRow& Row);
  virtual bool InsertRow(TBRNCursorRow& Row) = 0;                         // 235
  virtual bool UpdateRow(TBRNCursorRow& Row) = 0;                         // 236
  virtual bool DeleteRow(TBRNCursorRow& Row) = 0;                         // 237
  virtual void CancelRow(TBRNCursorRow& Row) = 0;                         // 238
  virtual void FlushCursor() = 0;                                         // 181
  virtual bool SetToBookmark(TBRNContainedBookmarkValues& Bookmark) = 0;  // 217
  virtual bool SetToSequenceNumber(int32_t Sequence) = 0;                 // 214
  virtual bool SetToRowValues(TBRNCursorRow& Row) = 0;                    // 216
  // 218: the first row whose Columns match KeyValues.
  virtual bool LocateRow(TBRNMappedCursorColumns& Columns, TBRNValues& KeyValues,
                         int32_t PartialLength, bool CaseInsensitive) = 0;
  // Row's key values: the row values of the first Count columns of the
  // active index (all for -1); answers how many were added (0 without an
  // active index).
  virtual int32_t FillKeyValues(TBRNCursorRow& Row, int32_t Count = -1);
  // 219: searches the active index; with Partial the last key value matches
  // as a prefix of its own length (GetPartialKeyLength). True when the
  // cursor then stands on an accepted row whose key matches; otherwise it
  // stays on the nearest key.
  virtual bool FindRowByKey(TBRNContainedCursorKeyValues& KeyValues, bool Partial,
                            bool CaseInsensitive) = 0;
  virtual bool SetRange(TBRNContainedCursorKeyValues& StartValues,
                        TBRNContainedCursorKeyValues& EndValues) = 0;  // 220
  virtual bool CancelRange() = 0;                                      // 221
  virtual bool SetSequenceRange(int32_t Start, int32_t End) = 0;       // 226
  virtual bool CancelSequenceRange() = 0;                              // 227
  // 222: a filter on Text, a condition over the cursor's columns.
  virtual TBRNFilterHandle CreateFilter(const std::string& Text, bool CaseInsensitive,
                                        bool NoPartialCompare, bool EstimateCosts) = 0;
  virtual bool DropFilter(TBRNFilterHandle Filter) = 0;        // 223
  virtual bool ActivateFilter(TBRNFilterHandle Filter) = 0;    // 224
  virtual bool DeactivateFilter(TBRNFilterHandle Filter) = 0;  // 225
  // 240, 241: the cursor stream of SQL execution.
  virtual void LoadFromStream(TBRNMemoryStream& Stream) = 0;
  virtual void SaveToStream(TBRNMemoryStream& Stream) = 0;
  virtual bool RefilterCurrentRow() = 0;
  // 183: checks ReadOnly and empties the table.
  virtual void EmptyCursor(bool SkipScan) = 0;
  // 242: the cache cursor, a cursor over a private copy of this cursor's
  // rows that the client edits (owned by this cursor); each call copies
  // the current rows again, dropping the edits not applied.
  virtual TBRNCursor* StartCachedUpdates() = 0;
  // 243: writes every edit of the cache cursor to the table at once, all
  // or nothing; 244: drops the edits. Both keep the cache cursor open.
  virtual void ApplyCachedUpdates(bool IgnoreMissing) = 0;
  virtual void CancelCachedUpdates() = 0;

  // --- Helpers ---

  // 1000 "An error occurred with the cursor <Name> (<Detail>)".
  [[noreturn]] void RaiseCursorError(const std::string& Detail) const;
  // RaiseReadOnlyError when ReadOnly.
  void CheckReadOnly() const;
  // The cache takes GetBof and GetEof. A descendant that answers both
  // from one state may override it to look that state up once (every
  // operation of a local cursor ends here); it must take exactly what
  // GetBof and GetEof answer.
  virtual void UpdateBofEof();

  // The row filter: Event is called for the filter row; nullptr removes it.
  // Setting one creates the filter row over the table columns as they are.
  void SetRowFilter(TBRNRowFilterEvent Event, void* Data);
  bool HasRowFilter() const { return static_cast<bool>(RowFilter); }
  // The row the filter inspects (nullptr without a filter).
  TBRNCursorRow* GetFilterRow() const { return FilterRow.get(); }
  // Whether the filter accepts the filter row as it stands (true without a
  // filter).
  bool RowFilterAccepts();
  // Moves to the nearest row the filter accepts: backward (Direction above
  // 1) with StepPrior until Bof, then forward with StepNext until Eof; the
  // mirror image forward. Each row tried is read into the filter row. True
  // without a filter or without rows (Bof and Eof), else only when the very
  // first row tried was accepted.
  bool ApplyRowFilter(TBRNDirection Direction);
  // Whether the current row's values of Columns match KeyValues
  // (TBRNRowValues::CompareWithKey is 0); false when Bof and Eof are both
  // set.
  bool CurrentRowMatchesKey(TBRNIndexColumns& Columns, const TBRNValues& KeyValues,
                            int32_t PartialLength, bool CaseInsensitive);
  // The text length of the last key value when its index column is a CHAR
  // column; 0 otherwise, for an empty key or without an active index.
  int32_t GetPartialKeyLength(const TBRNValues& KeyValues) const;
  // One cursor column for every table column not marked Internal, with its
  // ID, name, description and ReadOnly flag. The list is rebuilt unless it
  // is still the one an earlier build made from the table columns as they
  // stand (both edit stamps as that build left them: lists handed on by
  // TakeLists keep their columns for the next cursor of the table).
  void BuildColumns();
  // The name kept by the last SetActiveIndex ("" before).
  const std::string& GetActiveIndexName() const { return ActiveIndexName; }
  // Called by whoever sets the Origin of table columns in place (no edit
  // stamp moves): the copies then differ from their source. Base: the
  // lists are no longer known to be an unedited copy.
  virtual void NoteColumnOriginsEdited() { DefinitionCopy = TBRNDefinitionCopy(); }
  // The mapped lists below act on this cursor (locates, key values), so
  // they are made only from a cursor that may change.
  // The cursor columns named in NameList (names separated by ";", leading
  // blanks ignored, empty names skipped); an unknown name raises the
  // column list's not-found error (401).
  std::unique_ptr<TBRNMappedCursorColumns> CreateMappedColumns(const std::string& NameList);
  // For each column of index Index (-1: the active index; none gives an
  // empty list), the cursor column of the same name. Another index outside
  // the list is a misuse (std::out_of_range).
  std::unique_ptr<TBRNMappedCursorColumns> CreateIndexColumns(int32_t Index);
  std::unique_ptr<TBRNMappedCursorColumns> CreateActiveIndexColumns();
  // The first index, in index order, that is not a text index, has at least
  // as many columns as Columns and whose leading columns show Columns' table
  // columns in their order; for a CHAR column the index column's collation
  // must ignore case exactly when CaseInsensitive does. nullptr when none.
  TBRNIndex* FindIndexForColumns(TBRNMappedCursorColumns& Columns, bool CaseInsensitive) const;

 protected:
  // Moves the table columns, cursor columns, bookmark columns (with the
  // spare bookmark list and what both were built from) and indexes (with
  // the bookmark flag and the active index's name) into Target, whose
  // lists are freed, unbound from this cursor: a cursor that is done with
  // them hands them to the next one built from the same description. The
  // row-lock set goes too, emptied (the locks are forgotten, not released).
  // The cursor is left without lists, so only its destruction may follow.
  // False, and nothing moves, while the cursor keeps a filter row, which
  // lies over its lists; rows of the descendants over the lists are theirs
  // to drop first. Target.Copy is DefinitionCopy while the edit stamps of
  // both copies are still the ones it recorded, else empty.
  bool TakeLists(TBRNCursorLists& Target);

  void SetBof(bool Flag) { Bof = Flag; }
  void SetEof(bool Flag) { Eof = Flag; }
  // ApplyRowFilter without its UpdateBofEof. Precondition: UpdateBofEof
  // was the last thing done to the cursor (no move since), so that Bof and
  // Eof already hold what it would take.
  bool applyRowFilterOnTakenBofEof(TBRNDirection Direction);

  bool Bof = false;
  bool Eof = false;
  bool BookmarkHasRowID = true;
  std::string ActiveIndexName;
  // What the table columns and indexes are a copy of: taken with the
  // lists, kept by the descendant that copies a definition into them, and
  // handed on by TakeLists only while both copies are still unedited.
  TBRNDefinitionCopy DefinitionCopy;

 private:
  // Declared in the order they are built; the filter row (over the table
  // columns) goes first.
  std::unique_ptr<TBRNColumns> TableColumns;
  std::unique_ptr<TBRNCursorColumns> CursorColumns;
  std::unique_ptr<TBRNBookmarkColumns> BookmarkColumns;
  std::unique_ptr<TBRNCursorIndexes> Indexes;
  std::unique_ptr<TBRNRowLocks> RowLocks;
  // Bookmark columns built earlier and not shown (nullptr: none), bound to
  // this cursor like the shown ones, and what each list was built from.
  std::unique_ptr<TBRNBookmarkColumns> spareBookmarkColumns_;
  TBRNBookmarkBuild bookmarkBuilt_;
  TBRNBookmarkBuild spareBookmarkBuilt_;
  TBRNRowFilterEvent RowFilter;
  void* RowFilterData = nullptr;
  std::unique_ptr<TBRNCursorRow> FilterRow;
  std::unique_ptr<TBRNCursorRow> readRow_;
  // The table columns' edit stamp when readRow_ was made.
  uint64_t readRowStamp_ = 0;
  // The edit stamps of the table columns and cursor columns as the last
  // BuildColumns left them (0: no build known). Stamps are never reused,
  // and the cursor's lists are edited only through their operations, so
  // equal stamps mean that a build now would make the same columns.
  uint64_t columnsBuiltFromStamp_ = 0;
  uint64_t columnsBuiltStamp_ = 0;

  // Whether Build, the record of what Columns hold, is a build for Index
  // (a member of the index list) that still holds.
  bool bookmarkBuildHolds(const TBRNBookmarkBuild& Build, const TBRNBookmarkColumns& Columns,
                          const TBRNIndex& Index) const;

  friend class TBRNCursorRow;
  struct TSpareRowDeleter {
    void operator()(TBRNCursorRow* Row) const noexcept;
  };
  // The first of the rows CreateRow handed out that are not freed yet
  // (linked through the rows' prevHanded_/nextHanded_).
  TBRNCursorRow* handedRows_ = nullptr;
  // Makes a row that is not handed out (the cursor's own rows).
  std::unique_ptr<TBRNCursorRow> newRow();
  // Takes Row out of the handed-out list and clears its link.
  void unlinkHandedRow(TBRNCursorRow& Row) noexcept;
  // Clears the link of every handed-out row: freed later, they are simply
  // destroyed.
  void releaseHandedRows() noexcept;
  // A row of this cursor its user freed, for the next CreateRow: a result
  // read once per execution of a prepared statement makes and frees a row
  // each time. It lies over the table columns as
  // they were when it was made and goes with the cursor or its lists,
  // never later.
  std::unique_ptr<TBRNCursorRow, TSpareRowDeleter> spareRow_;
  // Takes Row, which its user frees, as the spare row when the cursor has
  // none and Row is one a new row could be made from (its own filter or
  // read row, a row over other columns or with a built bookmark or key is
  // not, nor one made before an edit of the columns). True: taken, not
  // destroyed.
  bool keepSpareRow(TBRNCursorRow& Row) noexcept;
};

}  // namespace brn
