#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brn {

class TBRNIndexLayoutKeyValues;
class TBRNRowValues;
class TBRNTableManager;
class TBRNValues;
class TBRNWordList;

// The keys of a table's rows in its indexes, and their upkeep as rows
// change: building a row's key in an index's key buffer, telling whether a
// change moves it, and inserting, deleting or replacing it (for a text
// index, the key of each word of the row).
//
// Index is a position in the table's indexes; a number outside them raises
// the structure mismatch (100) as the manager's index accessors do. Row is
// the row's number in the row file. Values are row values of the table's
// columns; the stored row is the one the manager's row navigator stands on
// (the update and change checks compare with it). Each change of a row's
// keys in one index is one operation over the index file: all of it or
// nothing.
//
// Its one state is the count of its manager's row inserts; it works
// through the public interface of its table's manager alone (index
// navigators, key buffers and layouts, the row navigator and the index
// file). Precondition of every method: the
// manager is open (std::logic_error otherwise, where the method says it
// checks). Used by the manager's (the session's) thread only; it lives as
// long as its manager.
class TBRNTableKeys {
 public:
  explicit TBRNTableKeys(TBRNTableManager& Table) : table_(Table) {}
  TBRNTableKeys(const TBRNTableKeys&) = delete;
  TBRNTableKeys& operator=(const TBRNTableKeys&) = delete;

  // Fills index Index's key buffer from Values (WithRowID: the row ID too,
  // for the index types whose entries carry it). Checks.
  void BuildIndexKey(const TBRNRowValues& Values, int32_t Index, bool WithRowID);
  // Of the key buffer as built last.
  bool KeyHasNull(int32_t Index);
  bool KeyAllNull(int32_t Index);
  // A modified value of the key differs from the stored row's under the
  // key's collation. Checks.
  bool IndexKeyChanged(const TBRNRowValues& Values, int32_t Index);
  // A modified stored value differs from the stored row's. Checks.
  bool RowChanged(const TBRNRowValues& Values);
  std::vector<std::string> TextIndexWords(const TBRNRowValues& Values, int32_t Index);
  void InsertKey(const TBRNRowValues& Values, int32_t Row, int32_t Index);
  void InsertTextKeys(const TBRNRowValues& Values, int32_t Row, int32_t Index);
  void DeleteKey(const TBRNRowValues& Values, int32_t Row, int32_t Index);
  void DeleteTextKeys(const TBRNRowValues& Values, int32_t Row, int32_t Index);
  // The stored row's key replaced by Values' when it changed.
  void UpdateKey(const TBRNRowValues& Values, int32_t Row, int32_t Index);
  // Only the words that differ change; a new row ID renames them all.
  void UpdateTextKeys(const TBRNRowValues& Values, int32_t Row, int32_t Index);
  bool HasRowKey(const TBRNRowValues& Values, int32_t Row, int32_t Index);
  // Whether the index holds the key of every word of the row.
  bool HasRowTextKeys(const TBRNRowValues& Values, int32_t Row, int32_t Index);
  // Whether the index holds Key for a row other than ExceptRow (0: any
  // row). Checks.
  bool KeyExists(TBRNIndexLayoutKeyValues& Key, int32_t Index, int32_t ExceptRow);
  // Numbers the row inserts of the manager (InsertRow begins each with a
  // new number). A unique key's check of an insert hands the current
  // number to its index navigator, whose insert of the same row's key then
  // takes the check's search (see TBRNIndexNavigator::ContainsKey).
  uint64_t BeginRowInsert() { return ++rowInserts_; }
  uint64_t GetRowInsert() const { return rowInserts_; }

 private:
  void requireFiles(const char* Operation) const;
  std::unique_ptr<TBRNWordList> wordListOf(const TBRNValues& Values, int32_t Index);
  bool textSourceModified(const TBRNRowValues& Values, int32_t Index);
  void changeTextKeys(const TBRNWordList& Words, int32_t RowID, int32_t Row, int32_t Index,
                      bool Insert);

  TBRNTableManager& table_;
  uint64_t rowInserts_ = 0;
};

}  // namespace brn
