// The keys of a table's rows in its indexes and their upkeep on row
// changes.
#include "storage/tables/table_keys.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/text/word_list.h"
#include "metadata/catalog/columns.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/tables.h"
#include "storage/files/table_file_set.h"
#include "storage/indexes/index_file.h"
#include "storage/indexes/index_keys.h"
#include "storage/indexes/index_navigator.h"
#include "storage/rows/row_file_navigator.h"
#include "storage/tables/table_manager.h"

namespace brn {

namespace {

// The position of an index column's value among the row's values.
int32_t valuePosition(TBRNIndexColumn* indexColumn) {
  TBRNColumn* column = indexColumn->GetColumn();
  // A missing table column is raised rather than answered with a position, so no caller reads a
  // value from a guessed place.
  if (column == nullptr) throw std::logic_error("an index column without its table column");
  return column->Index;
}

// The row identifier: the first column as an integer, 0 when NULL.
int32_t rowIDOf(const TBRNValues& values) {
  // An empty list and a NULL first value both give 0, the same row ID BuildIndexKey sets for an
  // index whose entries carry none.
  const TBRNValue* id = values.GetCount() > 0 ? values.GetItem(0) : nullptr;
  return id != nullptr && !id->GetNull() ? id->GetAsInteger() : 0;
}

// Only ordinary, foreign-key and unique index entries carry the row ID; for every other type
// BuildIndexKey sets 0 even when WithRowID is asked for.
bool carriesRowID(int32_t indexType) {
  return indexType == kIndexOrdinary || indexType == kIndexForeignKey || indexType == kIndexUnique;
}

// Whether a modified value differs from the stored one under Collation.
bool changedValue(const TBRNRowValue& value, const TBRNValue& stored, int32_t collation) {
  // An unmodified value counts as unchanged without comparing, and a modified one equal to the
  // stored value under Collation counts as unchanged too, so writing a column's own value back
  // moves no key.
  return value.IsModified() && value.Compare(stored, 0, false, collation) != 0;
}

}  // namespace

void TBRNTableKeys::requireFiles(const char* Operation) const {
  // A manager without a row navigator is taken as closed; only the methods that call this raise
  // for it.
  if (table_.GetRowNavigator() == nullptr) {
    throw std::logic_error(std::string(Operation) + " on a closed table manager");
  }
}

// ---------------------------------------------------------------------------
// Keys

void TBRNTableKeys::BuildIndexKey(const TBRNRowValues& Values, int32_t Index, bool WithRowID) {
  requireFiles("BuildIndexKey");
  const TBRNIndexKeyLayout& layout = *table_.FileContext().GetIndexLayout(Index);
  // A text index's entries hold one word each and are filled by changeTextKeys instead.
  if (layout.IsTextIndex()) throw std::logic_error("a text index is keyed by its words");
  TBRNIndex* index = layout.GetIndex();
  TBRNIndexLayoutKeyValues* key = table_.GetIndexKey(Index);
  // The key refers to the row's values: built from the same values before
  // (a row's check and then its insert, the rows a prepared statement
  // writes through one list), it holds these very references already, and
  // only the row ID is set again.
  const int32_t count = index->Columns->Count();
  // Identity is tested, not equality: a list whose values only equal the buffer's still rebuilds
  // it, and a count mismatch skips the loop straight to the rebuild.
  bool same = key->GetCount() == count;
  for (int32_t k = 0; k < count && same; ++k) {
    same = key->GetItem(k) == Values.GetItem(valuePosition(index->Columns->GetItem(k)));
  }
  if (!same) {
    // Rebuilt whole in index column order, so the key's k-th value is the row value at the index's
    // k-th column.
    key->Clear();
    for (int32_t k = 0; k < count; ++k) {
      key->Add(Values.GetItem(valuePosition(index->Columns->GetItem(k))));
    }
  }
  // Set on every call, also when the references were kept, so the next row written through the
  // same list never keeps the previous row's ID.
  key->SetRowID(WithRowID && carriesRowID(layout.GetIndexType()) ? rowIDOf(Values) : 0);
}

bool TBRNTableKeys::KeyHasNull(int32_t Index) {
  // Reads the buffer as the last BuildIndexKey or text key change left it, without the
  // closed-manager check.
  const TBRNIndexLayoutKeyValues* key = table_.GetIndexKey(Index);
  for (int32_t k = 0; k < key->GetCount(); ++k) {
    if (key->GetItem(k)->GetNull()) return true;
  }
  return false;
}

bool TBRNTableKeys::KeyAllNull(int32_t Index) {
  // An empty key answers true here, while KeyHasNull answers false for it.
  const TBRNIndexLayoutKeyValues* key = table_.GetIndexKey(Index);
  for (int32_t k = 0; k < key->GetCount(); ++k) {
    if (!key->GetItem(k)->GetNull()) return false;
  }
  return true;
}

bool TBRNTableKeys::IndexKeyChanged(const TBRNRowValues& Values, int32_t Index) {
  requireFiles("IndexKeyChanged");
  const TBRNIndexKeyLayout& layout = *table_.FileContext().GetIndexLayout(Index);
  TBRNIndex* index = layout.GetIndex();
  const TBRNRowValues& stored = table_.GetRowNavigator()->GetCurrentValues();
  // A text index compares only its first column, the text its words come from; min keeps the count
  // at 0 for an index without columns.
  int32_t count =
      layout.IsTextIndex() ? std::min(1, index->Columns->Count()) : index->Columns->Count();
  for (int32_t k = 0; k < count; ++k) {
    TBRNIndexColumn* indexColumn = index->Columns->GetItem(k);
    int32_t position = valuePosition(indexColumn);
    const TBRNRowValue* value = Values.GetRowValue(position);
    bool text = IsTextDataType(value->GetDataType(), value->GetSubType());
    // Text compares under the index column's collation, so a change the index cannot tell apart
    // does not move the key; other types use the value's own collation.
    int32_t collation = text ? indexColumn->Collation : value->GetCollation();
    if (changedValue(*value, *stored.GetItem(position), collation)) return true;
  }
  return false;
}

bool TBRNTableKeys::RowChanged(const TBRNRowValues& Values) {
  requireFiles("RowChanged");
  // Values and the stored row share positions one to one, both by column index.
  const TBRNRowValues& stored = table_.GetRowNavigator()->GetCurrentValues();
  for (int32_t i = 0; i < Values.GetCount(); ++i) {
    const TBRNRowValue* value = Values.GetRowValue(i);
    // A computed value has no stored bytes; it follows its sources.
    if (value->GetColumn().Computed) continue;
    if (changedValue(*value, *stored.GetItem(i), value->GetCollation())) return true;
  }
  return false;
}

std::unique_ptr<TBRNWordList> TBRNTableKeys::wordListOf(const TBRNValues& Values, int32_t Index) {
  const TBRNIndexKeyLayout& layout = *table_.FileContext().GetIndexLayout(Index);
  if (!layout.IsTextIndex()) throw std::logic_error("only a text index has words");
  TBRNIndex* index = layout.GetIndex();
  const TBRNValue* value = Values.GetItem(valuePosition(index->Columns->GetItem(0)));
  // A NULL text is taken as empty text.
  std::string text = value->GetNull() ? std::string() : value->GetAsString();
  // A filter type column with a non-NULL value passes the text through FilterText first; a NULL
  // filter type or an unresolved column leaves the text as it is.
  if (index->FilterTypeColumnID != 0) {
    TBRNColumn* filterColumn = index->GetFilterTypeColumn();
    const TBRNValue* filterType =
        filterColumn != nullptr ? Values.GetItem(filterColumn->Index) : nullptr;
    if (filterType != nullptr && !filterType->GetNull()) {
      text = index->FilterText(filterType->GetAsString(), text);
    }
  }
  return index->BuildWordList(text, false);
}

std::vector<std::string> TBRNTableKeys::TextIndexWords(const TBRNRowValues& Values, int32_t Index) {
  std::unique_ptr<TBRNWordList> words = wordListOf(Values, Index);
  std::vector<std::string> texts;
  // Each word's text is copied out, in the list's order, so the list can be freed on return.
  texts.reserve(size_t(words->GetCount()));
  for (const TBRNWord& word : words->GetWords()) texts.push_back(word.GetText());
  return texts;
}

// ---------------------------------------------------------------------------
// Index upkeep

void TBRNTableKeys::InsertKey(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  BuildIndexKey(Values, Index, true);
  // Row goes to the navigator with the key, whose row ID was built in for the types that carry it.
  table_.GetIndexNavigator(Index)->InsertKey(*table_.GetIndexKey(Index), Row);
}

void TBRNTableKeys::DeleteKey(const TBRNRowValues& Values, int32_t /*Row*/, int32_t Index) {
  // The key and its row ID name the entry; a tree item holds the row.
  BuildIndexKey(Values, Index, true);
  table_.GetIndexNavigator(Index)->DeleteKey(*table_.GetIndexKey(Index));
}

void TBRNTableKeys::changeTextKeys(const TBRNWordList& Words, int32_t RowID, int32_t Row,
                                   int32_t Index, bool Insert) {
  // Reuses the index's key buffer, which must hold at least one value: the row ID is set once for
  // all words and the first value is overwritten for each word.
  TBRNIndexLayoutKeyValues* key = table_.GetIndexKey(Index);
  TBRNIndexNavigator* navigator = table_.GetIndexNavigator(Index);
  key->SetRowID(RowID);
  for (const TBRNWord& word : Words.GetWords()) {
    key->GetItem(0)->SetAsString(word.GetText());
    if (Insert) {
      navigator->InsertKey(*key, Row);
    } else {
      navigator->DeleteKey(*key);
    }
  }
}

void TBRNTableKeys::InsertTextKeys(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  requireFiles("InsertTextKeys");
  std::unique_ptr<TBRNWordList> words = wordListOf(Values, Index);
  // Every word's insert goes into one operation, so a throw from any of them before Commit leaves
  // none of them in.
  TBRNTableOperation operation(table_.GetIndexManager());
  changeTextKeys(*words, rowIDOf(Values), Row, Index, true);
  operation.Commit();
}

void TBRNTableKeys::DeleteTextKeys(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  requireFiles("DeleteTextKeys");
  std::unique_ptr<TBRNWordList> words = wordListOf(Values, Index);
  TBRNTableOperation operation(table_.GetIndexManager());
  changeTextKeys(*words, rowIDOf(Values), Row, Index, false);
  operation.Commit();
}

void TBRNTableKeys::UpdateKey(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  // Nothing is written when no key column changed.
  if (!IndexKeyChanged(Values, Index)) return;
  TBRNTableOperation operation(table_.GetIndexManager());
  // The stored row's key, at the navigator's current row number, is deleted first, because
  // InsertKey then refills the same key buffer from Values.
  DeleteKey(table_.GetRowNavigator()->GetCurrentValues(), table_.GetRowNavigator()->GetRowNumber(),
            Index);
  InsertKey(Values, Row, Index);
  operation.Commit();
}

bool TBRNTableKeys::textSourceModified(const TBRNRowValues& Values, int32_t Index) {
  TBRNIndex* index = table_.FileContext().GetIndexLayout(Index)->GetIndex();
  // Only IsModified is looked at here; UpdateTextKeys then drops the words that came out the same.
  if (Values.GetRowValue(valuePosition(index->Columns->GetItem(0)))->IsModified()) return true;
  // The filter type decides the words as much as the text does.
  TBRNColumn* filterColumn =
      index->FilterTypeColumnID != 0 ? index->GetFilterTypeColumn() : nullptr;
  return filterColumn != nullptr && Values.GetRowValue(filterColumn->Index)->IsModified();
}

void TBRNTableKeys::UpdateTextKeys(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  requireFiles("UpdateTextKeys");
  if (!textSourceModified(Values, Index)) return;
  const TBRNRowValues& stored = table_.GetRowNavigator()->GetCurrentValues();
  std::unique_ptr<TBRNWordList> oldWords = wordListOf(stored, Index);
  std::unique_ptr<TBRNWordList> newWords = wordListOf(Values, Index);
  int32_t oldID = rowIDOf(stored);
  int32_t newID = rowIDOf(Values);
  // Only the words that differ change; a new row identifier renames them all.
  TBRNWordList gone(oldWords->GetCollation());
  TBRNWordList added(newWords->GetCollation());
  for (const TBRNWord& word : oldWords->GetWords()) {
    if (oldID != newID || !newWords->Contains(word.GetText(), 0)) gone.Add(word.GetText());
  }
  for (const TBRNWord& word : newWords->GetWords()) {
    if (oldID != newID || !oldWords->Contains(word.GetText(), 0)) added.Add(word.GetText());
  }
  // An update whose words come out the same writes nothing and opens no operation.
  if (gone.GetCount() == 0 && added.GetCount() == 0) return;
  TBRNTableOperation operation(table_.GetIndexManager());
  // The gone words leave under the old ID and the stored row's number before the added ones go in
  // under the new ID and Row, both through the same key buffer.
  changeTextKeys(gone, oldID, table_.GetRowNavigator()->GetRowNumber(), Index, false);
  changeTextKeys(added, newID, Row, Index, true);
  operation.Commit();
}

bool TBRNTableKeys::HasRowKey(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  // Built with the row ID, so for the types that carry it only an entry of this row's ID can
  // match.
  BuildIndexKey(Values, Index, true);
  return table_.GetIndexNavigator(Index)->HasKey(*table_.GetIndexKey(Index), Row);
}

bool TBRNTableKeys::HasRowTextKeys(const TBRNRowValues& Values, int32_t Row, int32_t Index) {
  requireFiles("HasRowTextKeys");
  std::unique_ptr<TBRNWordList> words = wordListOf(Values, Index);
  TBRNIndexLayoutKeyValues* key = table_.GetIndexKey(Index);
  TBRNIndexNavigator* navigator = table_.GetIndexNavigator(Index);
  key->SetRowID(rowIDOf(Values));
  for (const TBRNWord& word : words->GetWords()) {
    key->GetItem(0)->SetAsString(word.GetText());
    // Stops at the first missing word; a row without words answers true.
    if (!navigator->HasKey(*key, Row)) return false;
  }
  return true;
}

bool TBRNTableKeys::KeyExists(TBRNIndexLayoutKeyValues& Key, int32_t Index, int32_t ExceptRow) {
  requireFiles("KeyExists");
  TBRNIndexNavigator* navigator = table_.GetIndexNavigator(Index);
  // The search starts over whenever FindKey or Next asks for a restart.
  for (;;) {
    bool restart = false;
    int32_t found = navigator->FindKey(Key, 0, restart, false);
    if (restart) continue;
    // A nonzero FindKey result is taken as no entry equal to Key.
    if (found != 0) return false;
    if (ExceptRow == 0 || navigator->GetRowNumber() != ExceptRow) return true;
    // The row's own key: another row may hold the same key right after it.
    bool moved = navigator->Next(restart);
    if (restart) continue;
    return moved && navigator->GetCurrentKey().Compare(Key, 0, false) == 0;
  }
}

}  // namespace brn
