/*
 * Tests how cursor column lists tie their entries to a cursor's table columns, and how they store,
 * compare, copy and select them. A TBRNCursorColumn holds only a TableColumnID and looks its table
 * column up in its own cursor's TableColumns. That lookup must follow every edit of that list and
 * raise error 401 when the ID is gone. TBRNMappedCursorColumns is a selection that streams as a
 * count followed by positions in the cursor's column list, and refuses bad streams with error 100.
 * TBRNMappedColumns and TBRNContainedCursorColumnValues turn such a selection into table columns
 * and into values typed from those columns.
 */
#include "storage/cursors/cursor_columns.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/core/memory_stream.h"
#include "foundation/test_support.h"
#include "foundation/text/exception.h"
#include "foundation/values/contained_value.h"
#include "storage/cursors/cursor_test_support.h"

namespace brn {
namespace {

using testing::AddStandardColumns;
using testing::CaughtError;
using testing::StreamBytes;
using testing::TestCursor;

// Writes each int32 with WriteInteger and rewinds to 0, so a load routine reads exactly these
// words from the start.
std::unique_ptr<TBRNMemoryStream> streamOf(const std::vector<int32_t>& integers) {
  auto stream = std::make_unique<TBRNMemoryStream>();
  for (int32_t value : integers) stream->WriteInteger(value);
  stream->SetPosition(0);
  return stream;
}

TEST(CursorColumn, ResolvesItsTableColumnInTheCursorsOwnCopy) {
  TestCursor a, b;
  AddStandardColumns(a);
  AddStandardColumns(b);
  // Same IDs, different objects: each cursor column finds its own cursor's.
  for (int32_t i = 0; i < a.CursorColumns.Count(); ++i) {
    TBRNCursorColumn* column = a.CursorColumns.GetColumn(i);
    EXPECT_EQ(column->GetCursor(), &a);
    // a and b hold the same IDs in different objects, so this and the next check show the lookup
    // goes through the column's own cursor and not by ID alone.
    EXPECT_EQ(column->GetTableColumn(), a.TableColumns.FindByID(column->TableColumnID, false));
    EXPECT_NE(column->GetTableColumn(), b.TableColumns.FindByID(column->TableColumnID, false));
  }
  // Only five cursor columns exist (0 to 4), so index 5 throws std::out_of_range rather than
  // returning null.
  EXPECT_THROW(a.CursorColumns.GetColumn(5), std::out_of_range);

  // The table column is gone: the column list's not-found error, every time.
  delete a.TableColumns.RemoveObject(0);  // ROWID, shown by cursor column 1
  // Cursor column 1 still holds the ID of the ROWID column that was just deleted.
  TBRNCursorColumn* rowID = a.CursorColumns.GetColumn(1);
  // The lookup is tried twice so a failed lookup must raise again and not be remembered as a null
  // result.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      rowID->GetTableColumn();
      ADD_FAILURE() << "no error";
    } catch (const EBRNException& e) {
      EXPECT_EQ(e.ErrorCode, 401);
      EXPECT_NE(e.ErrorMessage.find("does not exist"), std::string::npos) << e.ErrorMessage;
    }
  }

  // Outside a cursor there is nothing to resolve against.
  TBRNCursorColumn loose(nullptr);
  // With no cursor, the lookup yields nullptr even though an ID is set; it does not raise the 401
  // error.
  loose.TableColumnID = 11;
  EXPECT_EQ(loose.GetTableColumn(), nullptr);
  EXPECT_EQ(loose.GetCursor(), nullptr);
}

TEST(CursorColumn, FoundTableColumnFollowsEveryEditOfTheList) {
  // A cursor column found its table column once; each edit leaves the one
  // it must show now another object (or another ID) than that.
  struct Case {
    const char* edit;
    void (*apply)(TestCursor& cursor);
  };
  // Each case changes the table column list in a different way after NAME was looked up once.
  const Case cases[] = {{"list assigned from another",
                         [](TestCursor& cursor) {
                           TestCursor other;
                           AddStandardColumns(other);
                           // Assign with true fills the list with column objects copied from
                           // another cursor, which then goes out of scope.
                           cursor.TableColumns.Assign(&other.TableColumns, true);
                         }},
                        {"column removed and added again",
                         [](TestCursor& cursor) {
                           delete cursor.TableColumns.RemoveObject(1);  // NAME
                           cursor.AddTableColumn("NAME", 11, dtChar, 20);
                         }},
                        {"list cleared and filled again",
                         [](TestCursor& cursor) {
                           cursor.TableColumns.Clear();
                           cursor.AddTableColumn("NAME", 11, dtChar, 20);
                         }},
                        {"shown ID changed", [](TestCursor& cursor) {
                           // ID 14 is CODE, so the column must now resolve to CODE and not keep
                           // returning NAME.
                           cursor.CursorColumns.GetColumn(0)->TableColumnID = 14;  // CODE
                         }}};
  for (const Case& c : cases) {
    TestCursor cursor;
    AddStandardColumns(cursor);
    TBRNCursorColumn* name = cursor.CursorColumns.GetColumn(0);
    // The first lookup is made before the edit, so a result kept from it would show up as stale
    // afterwards.
    ASSERT_EQ(name->GetTableColumn()->Name, "NAME") << c.edit;
    c.apply(cursor);
    // Reading twice checks that the second read also sees the list as it is after the edit.
    for (int read = 0; read < 2; ++read)
      EXPECT_EQ(name->GetTableColumn(), cursor.TableColumns.FindByID(name->TableColumnID, true))
          << c.edit;
  }
}

TEST(CursorColumn, StoredRecordCarriesTheTableColumnID) {
  TestCursor a, b;
  AddStandardColumns(a);
  // b gets copies of a's table columns, so the IDs loaded into b's cursor columns can resolve
  // there.
  b.TableColumns.Assign(&a.TableColumns, true);
  ASSERT_EQ(b.TableColumns.Count(), a.TableColumns.Count());

  TBRNMemoryStream stream;
  a.CursorColumns.SaveToStream(stream, false);
  // The saved bytes are kept so that every shorter prefix can be fed to a load below.
  const std::vector<uint8_t> record = StreamBytes(stream);
  stream.SetPosition(0);
  b.CursorColumns.LoadFromStream(stream);
  ASSERT_EQ(b.CursorColumns.Count(), 5);
  // The loaded list compares equal to a's. The names below match because each column resolves in
  // b's copy of the table columns.
  EXPECT_TRUE(b.CursorColumns.IsEqual(&a.CursorColumns, true));
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(b.CursorColumns.GetColumn(i)->TableColumnID,
              a.CursorColumns.GetColumn(i)->TableColumnID);
    EXPECT_EQ(b.CursorColumns.GetColumn(i)->GetTableColumn()->Name,
              a.CursorColumns.GetColumn(i)->GetTableColumn()->Name);
  }

  // The ID takes part in equality and assignment.
  b.CursorColumns.GetColumn(2)->TableColumnID = 99;
  // Column 2 shows ID 14; changing it to 99 alone makes both the column and the whole list
  // unequal.
  EXPECT_FALSE(b.CursorColumns.GetColumn(2)->IsEqual(a.CursorColumns.GetColumn(2), true));
  EXPECT_FALSE(b.CursorColumns.IsEqual(&a.CursorColumns, true));
  // Assign copies the ID back, and the column then resolves in b's own table columns.
  b.CursorColumns.GetColumn(2)->Assign(a.CursorColumns.GetColumn(2), false);
  EXPECT_EQ(b.CursorColumns.GetColumn(2)->TableColumnID, 14);
  EXPECT_EQ(b.CursorColumns.GetColumn(2)->GetTableColumn(), b.TableColumns.FindByID(14, false));

  // Every cut of the record is refused with the metadata error.
  for (size_t cut = 0; cut < record.size(); ++cut) {
    TestCursor c;
    TBRNMemoryStream part;
    if (cut > 0) part.Write(record.data(), int32_t(cut));
    part.SetPosition(0);
    EXPECT_EQ(CaughtError([&] { c.CursorColumns.LoadFromStream(part); }).ErrorCode, 100)
        << "cut at " << cut << " of " << record.size();
  }
}

// A cursor's list holds each name once: an added column whose name equals
// one already there ignoring case and trailing blanks is refused (400) and
// the list stays as it was; any other name is taken and found by itself.
TEST(CursorColumns, RefuseANameTheyHoldInAnotherSpelling) {
  struct Case {
    std::string Added;
    bool Refused;
  };
  // The first three equal "Amount" once case and trailing blanks are ignored. "Amounts" is longer,
  // "Amoun" shorter and "Anount" differs in one letter, so those three are accepted.
  const Case cases[] = {{"Amount", true},   {"AMOUNT", true}, {"amount  ", true},
                        {"Amounts", false}, {"Amoun", false}, {"Anount", false}};
  for (const Case& c : cases) {
    TestCursor cursor;
    // Columns are made without a cursor; AddObject receives the released pointer, so the list owns
    // the first column.
    auto first = std::make_unique<TBRNCursorColumn>(nullptr);
    first->Name = "Amount";
    cursor.CursorColumns.AddObject(first.release());
    auto added = std::make_unique<TBRNCursorColumn>(nullptr);
    added->Name = c.Added;
    if (c.Refused) {
      // The refused column is passed without being released, so its unique_ptr still frees it;
      // this relies on a refused AddObject not keeping it.
      EBRNException e = CaughtError([&] { cursor.CursorColumns.AddObject(added.get()); });
      EXPECT_EQ(e.ErrorCode, 400) << c.Added;
      EXPECT_EQ(cursor.CursorColumns.Count(), 1) << c.Added;
    } else {
      TBRNCursorColumn* column = added.get();
      cursor.CursorColumns.AddObject(added.release());
      EXPECT_EQ(cursor.CursorColumns.Count(), 2) << c.Added;
      // The accepted name is found by an exact-case lookup as the very object that was added.
      EXPECT_EQ(cursor.CursorColumns.FindByName(c.Added, false), column) << c.Added;
    }
  }
}

TEST(MappedCursorColumns, StreamedAndLoadedReferToTheSamePositions) {
  TestCursor client, server;
  AddStandardColumns(client);
  AddStandardColumns(server);
  TBRNMappedCursorColumns sent(&client);
  // Positions index the client's cursor columns; 0 appears twice, so the selection can hold one
  // column two times.
  const std::vector<int32_t> positions = {3, 0, 4, 0};  // a column may be chosen twice
  for (int32_t p : positions) sent.AddObject(client.CursorColumns.GetColumn(p));

  TBRNMemoryStream stream;
  // The selection is stored as positions, not IDs: four entries give the words 4, 3, 0, 4, 0.
  sent.SaveToStream(stream, false);
  // int32 count, then the positions.
  EXPECT_EQ(StreamBytes(stream), StreamBytes(*streamOf({4, 3, 0, 4, 0})));

  TBRNMappedCursorColumns received(&server);
  // An entry put in before the load must be dropped, so the count ends at 4 and not 5.
  received.AddObject(server.CursorColumns.GetColumn(1));  // replaced by the load
  stream.SetPosition(0);
  received.LoadFromStream(stream);
  ASSERT_EQ(received.Count(), 4);
  for (int32_t i = 0; i < 4; ++i) {
    // Positions are resolved in the server cursor's list, so each entry is the server's object
    // shown at that same position.
    EXPECT_EQ(received.GetColumn(i), server.CursorColumns.GetColumn(positions[size_t(i)]));
    EXPECT_EQ(received.GetColumn(i)->TableColumnID, sent.GetColumn(i)->TableColumnID);
  }
  // The load consumed exactly the five words and nothing more.
  EXPECT_EQ(stream.GetRemaining(), 0);
  // The selection owns nothing: the cursor's columns survive it.
  EXPECT_FALSE(received.OwnsItems());
}

TEST(MappedCursorColumns, UntrustedStreamsAreRefusedAndLeaveTheListEmpty) {
  struct BadStream {
    std::string name;
    std::vector<int32_t> integers;
    std::string messagePart;
  };
  // An empty messagePart matches any text, so the count cases check only the code and the common
  // wording. "count beyond the bytes" announces 3 entries but only two words follow. Position 5 is
  // one past the last of the five columns.
  const std::vector<BadStream> cases = {
      {"no count", {}, ""},
      {"negative count", {-1}, ""},
      {"count beyond the bytes", {3, 0, 1}, ""},
      {"huge count", {0x7fffffff, 0}, ""},
      {"negative position", {2, 0, -1}, "position -1"},
      {"position past the last column", {2, 1, 5}, "position 5"},
      {"far position", {1, 0x7fffffff}, "position 2147483647"},
  };
  TestCursor cursor;
  AddStandardColumns(cursor);
  for (const BadStream& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh selection per case, preloaded with one column, shows that a failed load clears it
    // instead of keeping old entries.
    TBRNMappedCursorColumns mapped(&cursor);
    mapped.AddObject(cursor.CursorColumns.GetColumn(2));
    auto stream = streamOf(c.integers);
    try {
      mapped.LoadFromStream(*stream);
      ADD_FAILURE() << "no error";
    } catch (const EBRNException& e) {
      EXPECT_EQ(e.ErrorCode, 100);
      EXPECT_NE(e.ErrorMessage.find(c.messagePart), std::string::npos) << e.ErrorMessage;
      EXPECT_NE(e.ErrorMessage.find("selected cursor columns"), std::string::npos);
    }
    // Even on failure the list ends empty, neither half-loaded nor as it was before.
    EXPECT_EQ(mapped.Count(), 0);
  }

  // A cursor without columns accepts only the empty selection.
  TestCursor empty;
  TBRNMappedCursorColumns mapped(&empty);
  // A count of 0 is valid with no columns; {1, 0} names position 0, which does not exist, so it
  // raises 100.
  mapped.LoadFromStream(*streamOf({0}));
  EXPECT_EQ(mapped.Count(), 0);
  EXPECT_EQ(CaughtError([&] { mapped.LoadFromStream(*streamOf({1, 0})); }).ErrorCode, 100);
}

TEST(MappedCursorColumns, SavingAColumnOfAnotherCursorIsAMisuse) {
  TestCursor a, b;
  AddStandardColumns(a);
  AddStandardColumns(b);
  TBRNMappedCursorColumns mapped(&a);
  mapped.AddObject(a.CursorColumns.GetColumn(0));
  mapped.AddObject(b.CursorColumns.GetColumn(1));
  TBRNMemoryStream stream;
  // The selection belongs to a, and its second entry comes from b, so saving throws
  // std::logic_error.
  EXPECT_THROW(mapped.SaveToStream(stream, false), std::logic_error);
  // Size 0 shows the check happens before anything, even the count, is written.
  EXPECT_EQ(stream.GetSize(), 0);
}

TEST(MappedColumns, MapsCursorColumnsWithoutChangingTheTableColumns) {
  TestCursor cursor;
  AddStandardColumns(cursor);
  TBRNColumns& table = cursor.TableColumns;
  // AMOUNT is used by a computed column elsewhere in the list (NAME stands in).
  TBRNColumn* amount = table.GetItem(2);
  TBRNColumn* name = table.GetItem(1);
  // AMOUNT is given a dependent column, so the test can see later whether assignment prunes
  // dependencies.
  amount->GetDependentColumns()->AddObject(name);
  // Offsets and row size are recorded so the test can show that neither assignment lays the
  // columns out again.
  std::vector<int32_t> offsets;
  for (int32_t i = 0; i < table.Count(); ++i) offsets.push_back(table.GetItem(i)->RowOffset);
  const int32_t rowSize = table.RowSize;

  TBRNMappedCursorColumns chosen(&cursor);
  // Cursor positions 4 and 3 show table columns 3 (DATA) and 2 (AMOUNT), and the selection keeps
  // that order.
  for (int32_t p : {4, 3}) chosen.AddObject(cursor.CursorColumns.GetColumn(p));  // DATA, AMOUNT
  TBRNMappedColumns mapped;
  // Assigning from the selection replaces each cursor column with its table column object, not a
  // copy.
  mapped.Assign(&chosen, false);
  ASSERT_EQ(mapped.Count(), 2);
  EXPECT_EQ(mapped.GetItem(0), table.GetItem(3));
  EXPECT_EQ(mapped.GetItem(1), amount);
  // Of the two mapped columns only DATA is a LOB, so the BLOB list holds one entry.
  EXPECT_EQ(mapped.GetBlobColumns()->Count(), 1);
  EXPECT_EQ(mapped.GetBlobColumns()->TBRNConfigObjects::GetItem(0), table.GetItem(3));

  // The plain assignment from another column list refers to the same columns.
  TBRNMappedColumns copy;
  copy.Assign(&mapped, false);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(copy.GetItem(0), table.GetItem(3));
  EXPECT_EQ(copy.GetBlobColumns()->Count(), 1);

  // Neither assignment laid the columns out anew nor pruned their
  // dependencies on columns outside the selection.
  for (int32_t i = 0; i < table.Count(); ++i)
    EXPECT_EQ(table.GetItem(i)->RowOffset, offsets[size_t(i)]) << table.GetItem(i)->Name;
  EXPECT_EQ(table.RowSize, rowSize);
  ASSERT_TRUE(amount->HasDependentColumns());
  EXPECT_EQ(amount->DependentColumns->TBRNConfigObjects::GetItem(0), name);

  // A cursor column whose table column is gone: its error, and an empty list.
  copy.Clear();
  // AMOUNT is removed by its own Index, so cursor position 3 in chosen now names a missing table
  // column.
  delete table.RemoveObject(amount->Index);
  // The failed assignment leaves both the mapped list and its BLOB list empty rather than holding
  // the previous two columns.
  EXPECT_EQ(CaughtError([&] { mapped.Assign(&chosen, false); }).ErrorCode, 401);
  EXPECT_EQ(mapped.Count(), 0);
  EXPECT_EQ(mapped.GetBlobColumns()->Count(), 0);
}

TEST(CursorIndexes, IndexAndBookmarkColumnsResolveInTheCursorsTableColumns) {
  TestCursor a, b;
  AddStandardColumns(a);
  AddStandardColumns(b);
  // Used only as a collation value that must be carried through unchanged.
  const int32_t caseInsensitive = 1 << 20;
  // Each index column spec gives an ID, a descending flag and a collation, as the bookmark checks
  // below confirm (11, true, caseInsensitive).
  TBRNIndex* index = a.AddIndex("BY_NAME", kIndexOrdinary, {{11, true, caseInsensitive}, {12}});
  b.AddIndex("BY_NAME", kIndexOrdinary, {{11}, {12}});
  // The cursor's index list resolves its columns against the same cursor's table columns, so a's
  // index finds a's objects and b's finds b's.
  EXPECT_EQ(a.Indexes.GetColumns(), &a.TableColumns);
  EXPECT_EQ(index->Columns->GetItem(0)->GetColumn(), a.TableColumns.FindByID(11, false));
  EXPECT_EQ(b.Indexes.GetItem(0)->Columns->GetItem(1)->GetColumn(),
            b.TableColumns.FindByID(12, false));
  // Key size from the cursor's columns: NAME 20 + 1 (prefix counted by Size),
  // AMOUNT 8 + 1.
  EXPECT_EQ(index->Columns->KeySize,
            a.TableColumns.GetItem(1)->GetKeySize() + a.TableColumns.GetItem(2)->GetKeySize());

  // Bookmark columns are built by copying each index column into a NewItem and adding it, which
  // carries ID, direction and collation.
  TBRNBookmarkColumns bookmark(&a);
  EXPECT_EQ(bookmark.GetObjectTypeName(), "bookmark column");
  for (int32_t i = 0; i < index->Columns->Count(); ++i) {
    TBRNConfigObject* column = bookmark.NewItem();
    column->Assign(index->Columns->GetItem(i), false);
    bookmark.AddObject(column);
  }
  ASSERT_EQ(bookmark.Count(), 2);
  TBRNBookmarkColumn* first = bookmark.GetColumn(0);
  EXPECT_EQ(first->GetObjectTypeName(), "bookmark column");
  EXPECT_EQ(first->ColumnID, 11);
  EXPECT_TRUE(first->Descending);
  EXPECT_EQ(first->Collation, caseInsensitive);
  EXPECT_EQ(first->GetColumn(), a.TableColumns.FindByID(11, false));
  EXPECT_EQ(bookmark.GetColumn(1)->GetColumn(), a.TableColumns.FindByID(12, false));
  // Only two bookmark columns exist, so index 2 throws std::out_of_range.
  EXPECT_THROW(bookmark.GetColumn(2), std::out_of_range);

  // A bookmark column whose table column is gone raises the not-found error.
  bookmark.GetColumn(1)->ColumnID = 77;
  // After the ID changes to 77, ResetLinks drops the column found before, so GetColumn looks 77 up
  // again and finds nothing.
  bookmark.GetColumn(1)->ResetLinks();
  EXPECT_EQ(CaughtError([&] { bookmark.GetColumn(1)->GetColumn(); }).ErrorCode, 401);
}

TEST(ContainedCursorColumnValues, TypedFromTheTableColumnsAndBoundedOnLoad) {
  TestCursor cursor;
  const int32_t caseInsensitive = 1 << 20;
  cursor.AddTableColumn("ROWID", 10, dtInteger);
  cursor.AddTableColumn("NAME", 11, dtChar, 20, 0, caseInsensitive);
  cursor.AddTableColumn("AMOUNT", 12, dtDecimal, 0, 2);
  cursor.AddTableColumn("DATA", 13, dtLob);
  cursor.AddTableColumn("CODE", 14, dtChar, 8, 0, 0, stFixed);
  // Cursor columns are added in the order NAME, AMOUNT, CODE, DATA, so the values follow that
  // order and not the table order.
  for (int32_t id : {11, 12, 14, 13}) cursor.AddCursorColumn(id);
  TBRNMappedCursorColumns mapped(&cursor);
  for (int32_t p : {0, 1, 2, 3}) mapped.AddObject(cursor.CursorColumns.GetColumn(p));

  // One value per selected column, typed from that column's table column; all start NULL.
  TBRNContainedCursorColumnValues values(mapped);
  ASSERT_EQ(values.GetCount(), 4);
  // Checked at compile time: this value list owns the values it holds.
  static_assert(TBRNContainedCursorColumnValues::OwnsValues);
  struct Expected {
    TBRNDataTypeCode type;
    TBRNDataSubType subType;
    int32_t scale, collation;
  };
  const std::vector<Expected> expected = {
      {dtChar, stDefault, 0, caseInsensitive},
      {dtDecimal, stDefault, 2, 0},
      {dtChar, stFixed, 0, 0},
      {dtLob, stDefault, 0, 0},
  };
  for (int32_t i = 0; i < 4; ++i) {
    const TBRNValue* value = values.GetItem(i);
    EXPECT_EQ(value->GetDataType(), expected[size_t(i)].type) << i;
    EXPECT_EQ(value->GetSubType(), expected[size_t(i)].subType) << i;
    EXPECT_EQ(value->GetScale(), expected[size_t(i)].scale) << i;
    EXPECT_EQ(value->GetCollation(), expected[size_t(i)].collation) << i;
    EXPECT_TRUE(value->GetNull()) << i;
  }
  EXPECT_EQ(values.GetItem(2)->GetLength(), 8);  // the declared length of CHAR(8)

  values.GetItem(0)->SetAsString("Smith");
  // AMOUNT has scale 2, so 12.345 is held as 12.35, which the reload below reads back; DATA is
  // left NULL.
  values.GetItem(1)->SetAsString("12.345");
  values.GetItem(2)->SetAsString("AB");
  TBRNMemoryStream stream;
  values.SaveToStream(stream);
  TBRNContainedCursorColumnValues other(mapped);
  stream.SetPosition(0);
  other.LoadFromStream(stream);
  EXPECT_EQ(other.Compare(values, 0, false), 0);
  EXPECT_EQ(other.GetItem(1)->GetAsString(), "12.35");  // rounded to the column's scale
  EXPECT_TRUE(other.GetItem(3)->GetNull());

  // A stream announcing more values than there are columns is refused.
  TBRNMemoryStream tooMany;
  // The count of 5 exceeds the four selected columns, so the load raises 1011 before reading the
  // five bytes.
  tooMany.WriteInteger(5);
  for (int i = 0; i < 5; ++i) tooMany.WriteByte(1);
  tooMany.SetPosition(0);
  EXPECT_EQ(CaughtError([&] { other.LoadFromStream(tooMany); }).ErrorCode, 1011);

  // A shorter stream cuts the list; the full one refills it with typed values.
  TBRNMemoryStream shorter;
  // A count of 1 followed by one byte loads a single value and cuts the list to one entry.
  shorter.WriteInteger(1);
  shorter.WriteByte(1);
  shorter.SetPosition(0);
  other.LoadFromStream(shorter);
  EXPECT_EQ(other.GetCount(), 1);
  stream.SetPosition(0);
  // Refilling to four values must type the new entries from the columns again: scale 2 for AMOUNT
  // and length 8 for the fixed CHAR.
  other.LoadFromStream(stream);
  ASSERT_EQ(other.GetCount(), 4);
  EXPECT_EQ(other.GetItem(1)->GetScale(), 2);
  EXPECT_EQ(other.GetItem(2)->GetLength(), 8);
  EXPECT_EQ(other.Compare(values, 0, false), 0);
}

}  // namespace
}  // namespace brn
