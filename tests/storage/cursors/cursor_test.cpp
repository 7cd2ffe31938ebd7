/*
 * Tests cursor rows and the cursor services around them. The test cursor is MemoryCursor, which
 * keeps rows, a position and BLOB blocks in memory, and records each row and BLOB read. Row
 * streams are checked in each form: the row header, the column image, per-column modified flags
 * and a list of modified LOBs. Damaged streams must raise the conversion error and leave the row
 * and stream position untouched. Other tests cover rows reused after they are freed, the cursor's
 * read row, active index and bookmark columns, index lookup by columns, error texts, row filter
 * walking, key values, column selections, adding columns in bulk and row locks.
 */
#include "storage/cursors/cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/core/memory_stream.h"
#include "foundation/test_support.h"
#include "foundation/text/collation.h"
#include "foundation/text/exception.h"
#include "foundation/values/contained_value.h"
#include "storage/cursors/cursor_test_support.h"

namespace brn {
namespace {

using testing::AddStandardColumns;
using testing::CaughtError;
using testing::StubCursor;
using testing::TestCursor;

// The collation value that marks case-insensitive comparison, used for CHAR values and index
// columns below.
constexpr int32_t kCaseInsensitive = 1 << CaseInsensitiveBit;

// Table column positions of the standard columns and of the two LOB columns
// the stream tests add.
constexpr int32_t kRowID = 0;
constexpr int32_t kName = 1;
constexpr int32_t kAmount = 2;
constexpr int32_t kData = 3;
constexpr int32_t kCode = 4;
constexpr int32_t kNotes = 5;
constexpr int32_t kPicture = 6;

// A cursor over rows kept in memory, with the columns and indexes of a
// TestCursor shape and BLOBs in a map by block number. Moves step as a row
// set does: a step past either end leaves the cursor on the last row it
// stood on and sets Bof or Eof. ReadRow notes each row number it reads.
class MemoryCursor : public StubCursor {
 public:
  using StubCursor::StubCursor;
  using StubCursor::TakeLists;

  // Rows are stored in order with RowNumber equal to index plus one. Position is a zero-based
  // index into Rows, and -1 means the cursor stands on no row.
  std::vector<std::unique_ptr<TBRNCursorRow>> Rows;
  int32_t Position = -1;
  // BLOB bytes keyed by block number. NextBlock starts at 1 because WriteBlob treats block 0 as
  // meaning no block yet.
  std::map<int32_t, TBRNBytes> Blobs;
  int32_t NextBlock = 1;
  // Counts ReadBlob calls, so tests can tell whether a LOB was fetched from the cursor or was
  // already loaded.
  int32_t BlobReads = 0;
  std::vector<int32_t> RowsRead;

  // A stored row: its values set by fill, BLOBs saved, nothing modified.
  TBRNCursorRow& AddRow(const std::function<void(TBRNCursorRowValues&)>& fill) {
    // Row n gets version 100 + n, update counter 7, reserved 9 and ROWID n, so the first row has
    // number 1 and version 101. SaveBlobs and ClearModified then make the stored row count as
    // unmodified.
    auto row = CreateRow();
    row->RowNumber = int32_t(Rows.size()) + 1;
    row->RowStatus = 1;
    row->RowVersion = 100 + row->RowNumber;
    row->UpdateCounter = 7;
    row->RowReserved = 9;
    row->Values.GetItem(kRowID)->SetAsInteger(row->RowNumber);
    fill(row->Values);
    row->Values.SaveBlobs(row->RowVersion);
    row->Values.ClearModified();
    Rows.push_back(std::move(row));
    return *Rows.back();
  }
  // Turns a one-based row number into an index and clears both end flags, as if the cursor had
  // moved there normally.
  void StandOn(int32_t rowNumber) {
    Position = rowNumber - 1;
    SetBof(false);
    SetEof(false);
  }

  // Any position outside the rows, including -1, reports row number 0.
  int32_t GetRowNumber() override {
    return Position >= 0 && Position < int32_t(Rows.size()) ? Rows[size_t(Position)]->RowNumber : 0;
  }
  int32_t GetRowCount() override { return int32_t(Rows.size()); }
  int32_t GetTotalRowCount() override { return int32_t(Rows.size()); }
  // Rows.at throws std::out_of_range if Position is not a valid index; every row copied is noted
  // in RowsRead.
  void ReadRow(TBRNCursorRow& row) override {
    row.Assign(*Rows.at(size_t(Position)));
    RowsRead.push_back(row.RowNumber);
  }
  // At the last row the position stays and Eof is set, so a further read gets that same row again.
  void StepNext() override {
    if (Position + 1 < int32_t(Rows.size())) {
      ++Position;
      SetBof(false);
    } else {
      SetEof(true);
    }
  }
  // At the first row the position stays and Bof is set, mirroring StepNext.
  void StepPrior() override {
    if (Position > 0) {
      --Position;
      SetEof(false);
    } else {
      SetBof(true);
    }
  }
  // The stream is resized to the stored length; the copy is skipped for empty data. Block refs
  // with no entry throw std::out_of_range.
  void ReadBlob(int32_t, int32_t blockRef, TBRNMemoryStream& stream, bool) override {
    ++BlobReads;
    const TBRNBytes& data = Blobs.at(blockRef);
    stream.SetSize(int64_t(data.size()));
    if (!data.empty()) std::memcpy(stream.GetMemory(), data.data(), data.size());
  }
  // A zero block ref gets a fresh block number, while a non-zero one is overwritten in place. The
  // stored length is the stream's size.
  void WriteBlob(int32_t, int32_t& blockRef, TBRNMemoryStream& stream, int32_t,
                 int32_t& storedLength) override {
    if (blockRef == 0) blockRef = NextBlock++;
    const uint8_t* data = stream.GetMemory();
    Blobs[blockRef] = TBRNBytes(data, data + stream.GetSize());
    storedLength = int32_t(stream.GetSize());
  }
};

// The standard columns plus NOTES CLOB and PICTURE BLOB, so a row has three
// LOB columns: DATA, NOTES, PICTURE.
void AddLobColumns(TestCursor& shape) {
  AddStandardColumns(shape);
  // IDs 15 and 16 land at table positions 5 and 6 (kNotes, kPicture).
  shape.AddTableColumn("NOTES", 15, dtLob, 0, 0, 0, stClob);
  shape.AddTableColumn("PICTURE", 16, dtLob);
}

TBRNBytes BytesOf(const std::string& text) {
  return TBRNBytes(text.begin(), text.end());
}

// Reads the value's BLOB stream as text. For a LOB not yet loaded this may go through the cursor's
// ReadBlob, as the BlobReads checks show.
std::string BlobText(TBRNRowValues& values, int32_t index) {
  TBRNMemoryStream* stream = values.GetRowValue(index)->GetBlobStream();
  return std::string(reinterpret_cast<const char*>(stream->GetMemory()), size_t(stream->GetSize()));
}

// Only the column image after the row header is compared, so differing header fields do not affect
// image checks.
std::string ImageOf(TBRNCursorRow& row) {
  TBRNMemoryStream& buffer = row.GetBuffer();
  return std::string(reinterpret_cast<const char*>(buffer.GetMemory()) + kRowHeaderSize,
                     size_t(buffer.GetSize() - kRowHeaderSize));
}

// Sets NAME, AMOUNT 12.5 and CODE as "C-" plus the name, leaving the LOB columns NULL.
void FillOrder(TBRNCursorRowValues& values, const std::string& name) {
  values.GetItem(kName)->SetAsString(name);
  values.GetItem(kAmount)->SetAsString("12.5");
  values.GetItem(kCode)->SetAsString("C-" + name);
}

TEST(CursorRowStream, RowOfATableWithoutColumnsIsTheFiveHeaderFields) {
  TestCursor shape;
  MemoryCursor cursor(shape);
  auto row = cursor.CreateRow();
  row->RowNumber = 0x01020304;
  row->RowStatus = 5;
  row->RowVersion = -2;
  row->UpdateCounter = 0x0A0B0C0D;
  row->RowReserved = 6;
  TBRNMemoryStream stream;
  row->SaveToStream(stream);
  // With no columns only the 17 header bytes are written, little-endian. Row number 0x01020304
  // gives 4 3 2 1, status 5 a single byte, version -2 gives FE FF FF FF, the update counter gives
  // 0D 0C 0B 0A, and RowReserved 6 is followed by zero bytes.
  EXPECT_EQ(testing::StreamBytes(stream),
            (std::vector<uint8_t>{4, 3, 2, 1, 5, 0xFE, 0xFF, 0xFF, 0xFF, 0x0D, 0x0C, 0x0B, 0x0A, 6,
                                  0, 0, 0}));

  auto copy = cursor.CreateRow();
  stream.SetPosition(0);
  copy->LoadFromStream(stream);
  EXPECT_EQ(copy->RowNumber, 0x01020304);
  EXPECT_EQ(copy->RowStatus, 5);
  EXPECT_EQ(copy->RowVersion, -2);
  EXPECT_EQ(copy->UpdateCounter, 0x0A0B0C0D);
  EXPECT_EQ(copy->RowReserved, 6);
  // The load consumes exactly the 17 header bytes.
  EXPECT_EQ(stream.GetPosition(), 17);
}

// A stored row whose DATA and PICTURE were changed and whose NOTES was not.
struct ChangedRow {
  TestCursor Shape;
  std::unique_ptr<MemoryCursor> Cursor;
  std::unique_ptr<TBRNCursorRow> Row;

  // The stored row has all three LOBs saved. The copy read here then gets new DATA (9 bytes), an
  // emptied PICTURE and a new AMOUNT, while NOTES stays untouched.
  ChangedRow() {
    AddLobColumns(Shape);
    Cursor = std::make_unique<MemoryCursor>(Shape);
    Cursor->AddRow([](TBRNCursorRowValues& values) {
      FillOrder(values, "Ada");
      values.GetItem(kData)->SetAsBytes(BytesOf("old data"));
      values.GetItem(kNotes)->SetAsString("stored notes");
      values.GetItem(kPicture)->SetAsBytes(BytesOf("old picture"));
    });
    Cursor->StandOn(1);
    Row = Cursor->CreateRow();
    Cursor->GetCurrentRow(*Row, true);
    Row->Values.GetItem(kData)->SetAsBytes(BytesOf("new data!"));
    Row->Values.GetItem(kPicture)->SetAsBytes(BytesOf(""));
    Row->Values.GetItem(kAmount)->SetAsString("99.25");
  }
};

TEST(CursorRowStream, BlobListCarriesTheModifiedLobsOnly) {
  ChangedRow source;
  TBRNMemoryStream stream;
  source.Row->SaveToStreamWithBlobs(stream, true, true);

  // The image size is the row size less the header, so the flags start right after header plus
  // image.
  const int32_t imageSize = source.Cursor->GetTableColumns().RowSize - kRowHeaderSize;
  const int32_t columnCount = source.Cursor->GetTableColumns().Count();
  stream.SetPosition(kRowHeaderSize + imageSize);
  std::vector<bool> flags;
  // One boolean per column, seven in all.
  for (int32_t i = 0; i < columnCount; ++i) flags.push_back(stream.ReadBoolean());
  // AMOUNT, DATA and PICTURE (positions 2, 3 and 6) are flagged as the ones changed in ChangedRow.
  EXPECT_EQ(flags, (std::vector<bool>{false, false, true, true, false, false, true}));
  // Only modified LOB columns are listed: DATA and PICTURE, but not AMOUNT (not a LOB) or NOTES
  // (unchanged). Each entry is an index, a length and the bytes.
  EXPECT_EQ(stream.ReadInteger(), 2);
  EXPECT_EQ(stream.ReadInteger(), kData);
  EXPECT_EQ(stream.ReadInteger(), 9);
  std::string data;
  stream.ReadFixedString(data, 9);
  EXPECT_EQ(data, "new data!");
  EXPECT_EQ(stream.ReadInteger(), kPicture);
  // The emptied PICTURE is still listed, with length 0 and no bytes after it.
  EXPECT_EQ(stream.ReadInteger(), 0);
  EXPECT_EQ(stream.GetRemaining(), 0);
}

TEST(CursorRowStream, EveryFormRoundTrips) {
  struct Form {
    std::string name;
    bool withFlags;
    bool withBlobs;
    bool plain;  // SaveToStream / LoadFromStream
  };
  const std::vector<Form> forms = {
      {"plain", false, false, true},          {"neither", false, false, false},
      {"flags", true, false, false},          {"blobs", false, true, false},
      {"flags and blobs", true, true, false},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    ChangedRow source;
    MemoryCursor& cursor = *source.Cursor;
    TBRNMemoryStream stream;
    if (form.plain) {
      source.Row->SaveToStream(stream);
    } else {
      source.Row->SaveToStreamWithBlobs(stream, form.withFlags, form.withBlobs);
    }

    auto copy = cursor.CreateRow();
    stream.SetPosition(0);
    // Reset so the checks below count only BLOB reads made after the load.
    cursor.BlobReads = 0;
    if (form.plain) {
      copy->LoadFromStream(stream);
    } else {
      copy->LoadFromStreamWithBlobs(stream, form.withFlags, form.withBlobs);
    }
    EXPECT_EQ(stream.GetRemaining(), 0);
    EXPECT_EQ(copy->RowNumber, 1);
    EXPECT_EQ(copy->RowStatus, 1);
    EXPECT_EQ(copy->RowVersion, 101);
    EXPECT_EQ(copy->UpdateCounter, 7);
    EXPECT_EQ(copy->RowReserved, 9);
    EXPECT_EQ(ImageOf(*copy), ImageOf(*source.Row));
    // Modified flags survive only in forms that send them; every other form loads all values
    // unmodified.
    for (int32_t i = 0; i < copy->Values.GetCount(); ++i) {
      EXPECT_EQ(copy->Values.GetRowValue(i)->IsModified(),
                form.withFlags && source.Row->Values.GetRowValue(i)->IsModified())
          << i;
    }
    EXPECT_EQ(copy->Values.GetItem(kAmount)->GetAsString(), "99.25");
    if (form.withBlobs) {
      // The sent BLOBs arrive loaded, so reading them asks the cursor for
      // nothing; the unchanged NOTES is read from the cursor on first use.
      auto* data = static_cast<TBRNStaticRowValue*>(copy->Values.GetRowValue(kData));
      // DATA arrives loaded from the stream itself, not fetched from the cursor.
      EXPECT_TRUE(data->GetBlobLoaded());
      EXPECT_EQ(BlobText(copy->Values, kData), "new data!");
      EXPECT_EQ(BlobText(copy->Values, kPicture), "");
      EXPECT_EQ(cursor.BlobReads, 0);
      EXPECT_EQ(BlobText(copy->Values, kNotes), "stored notes");
      EXPECT_EQ(cursor.BlobReads, 1);
    }

    // What was loaded is sent again byte for byte.
    TBRNMemoryStream again;
    if (form.plain) {
      copy->SaveToStream(again);
    } else {
      copy->SaveToStreamWithBlobs(again, form.withFlags, form.withBlobs);
    }
    // With BLOBs but no flags, the copy's values are unmodified (checked above). Since the BLOB
    // list carries modified LOBs only, its re-save is not expected to match.
    if (form.withFlags || !form.withBlobs) {
      EXPECT_EQ(testing::StreamBytes(again), testing::StreamBytes(stream));
    }
  }

  // The BLOB list alone.
  ChangedRow source;
  TBRNMemoryStream list;
  // Only the BLOB list is written, with no header, image or flags.
  source.Row->SaveBlobsToStream(list);
  auto copy = source.Cursor->CreateRow();
  // The copy first takes the source's header and image, so the list alone supplies the changed
  // LOBs.
  copy->Assign(*source.Row);
  list.SetPosition(0);
  copy->LoadBlobsFromStream(list);
  EXPECT_EQ(list.GetRemaining(), 0);
  EXPECT_EQ(BlobText(copy->Values, kData), "new data!");
  // Loading the list alone does not mark the loaded LOB as modified.
  EXPECT_FALSE(copy->Values.GetRowValue(kData)->IsModified());
}

TEST(CursorRowStream, DamagedStreamsRaiseTheEngineErrorAndLeaveTheRowAlone) {
  ChangedRow source;
  const int32_t imageSize = source.Cursor->GetTableColumns().RowSize - kRowHeaderSize;
  const int32_t columnCount = source.Cursor->GetTableColumns().Count();
  TBRNMemoryStream head;
  // Header, image and flags without a BLOB list, so each case appends its own list words after
  // them.
  source.Row->SaveToStreamWithBlobs(head, true, false);

  struct Damage {
    std::string name;
    std::vector<int32_t> list;  // the BLOB list's int32 words
    int32_t cut = 0;            // bytes cut off the end of the stream
    std::string tail;           // bytes after the words
  };
  // Seven columns with three LOBs. Count 4 exceeds the LOBs, and index 7 is one past the last
  // column. PICTURE (6) before DATA (3) breaks column order. "row image cut short" drops 12 bytes:
  // the 4-byte count, the 7 one-byte flags and 1 image byte. "flags cut short" drops 5 bytes: the
  // count and one flag.
  const std::vector<Damage> cases = {
      {"count above the LOB columns", {4, kData, 0, kNotes, 0, kPicture, 0, kPicture, 0}, 0, ""},
      {"count above the column count", {columnCount + 1}, 0, ""},
      {"negative count", {-1}, 0, ""},
      {"count the bytes cannot hold", {2, kData, 0}, 0, ""},
      {"index of a column that is not a LOB", {1, kName, 0}, 0, ""},
      {"index beyond the columns", {1, columnCount, 0}, 0, ""},
      {"negative index", {1, -1, 0}, 0, ""},
      {"index twice", {2, kData, 0, kData, 0}, 0, ""},
      {"indexes out of column order", {2, kPicture, 0, kData, 0}, 0, ""},
      {"length past the bytes left", {1, kData, 5}, 0, "abcd"},
      {"huge length", {1, kData, 0x7FFFFFFF}, 0, "abcd"},
      {"negative length", {1, kData, -3}, 0, "abcd"},
      {"no count", {}, 0, ""},
      {"row image cut short", {0}, 5 + columnCount, ""},
      {"flags cut short", {0}, 5, ""},
  };
  for (const Damage& damage : cases) {
    SCOPED_TRACE(damage.name);
    TBRNMemoryStream stream;
    // Copies the head bytes into a fresh stream; the position is then moved to the end before the
    // list words are appended.
    head.SaveToStream(stream, 0);
    stream.SetPosition(stream.GetSize());
    for (int32_t word : damage.list) stream.WriteInteger(word);
    stream.WriteFixedString(damage.tail, int32_t(damage.tail.size()));
    // The cut is applied last, so it can reach back through the list into the flags and image.
    stream.SetSize(stream.GetSize() - damage.cut);
    stream.SetPosition(0);

    auto row = source.Cursor->CreateRow();
    row->Assign(*source.Row);
    const std::string before = ImageOf(*row);
    // A header value differing from the stream shows whether a failed load wrote part of the
    // header.
    row->RowNumber = 55;
    // Flags and BLOBs are both expected, matching how the head was written plus the appended list.
    const auto error = CaughtError([&] { row->LoadFromStreamWithBlobs(stream, true, true); });
    EXPECT_EQ(error.ErrorCode, kConversionErrorCode);
    // Header, image and stream position all stay as they were, so the whole stream is checked
    // before anything is applied.
    EXPECT_EQ(row->RowNumber, 55);
    EXPECT_EQ(ImageOf(*row), before);
    EXPECT_EQ(stream.GetPosition(), 0);
  }

  // The plain form needs the whole image; the list alone its own bytes.
  auto row = source.Cursor->CreateRow();
  TBRNMemoryStream shortImage;
  // One byte short of header plus image, so the plain load cannot read the whole image.
  shortImage.SetSize(kRowHeaderSize + imageSize - 1);
  EXPECT_EQ(CaughtError([&] { row->LoadFromStream(shortImage); }).ErrorCode, kConversionErrorCode);
  TBRNMemoryStream list;
  // Count 1, DATA, length 100, but no bytes follow.
  for (int32_t word : {1, kData, 100}) list.WriteInteger(word);
  list.SetPosition(0);
  EXPECT_EQ(CaughtError([&] { row->LoadBlobsFromStream(list); }).ErrorCode, kConversionErrorCode);
}

TEST(Cursor, CopyCurrentRowIsANewRowWithEveryValueAndItsBlobs) {
  TestCursor shape;
  AddLobColumns(shape);
  MemoryCursor cursor(shape);
  cursor.AddRow([](TBRNCursorRowValues& values) {
    FillOrder(values, "Ada");
    values.GetItem(kData)->SetAsBytes(BytesOf("blob bytes"));
  });
  cursor.StandOn(1);
  auto row = cursor.CreateRow();
  cursor.CopyCurrentRow(*row);
  // The copy is a new row: row number, update counter and ROWID are zero, while the other values
  // are copied.
  EXPECT_EQ(row->RowNumber, 0);
  EXPECT_EQ(row->UpdateCounter, 0);
  EXPECT_EQ(row->Values.GetItem(kRowID)->GetAsInteger(), 0);
  EXPECT_EQ(row->Values.GetItem(kName)->GetAsString(), "Ada");
  // Each LOB is loaded into the copy and has block 0, so saving the copy writes new blocks instead
  // of reusing the source's.
  for (int32_t index : {kData, kNotes, kPicture}) {
    EXPECT_TRUE(static_cast<TBRNStaticRowValue*>(row->Values.GetRowValue(index))->GetBlobLoaded())
        << index;
    // The copy shares no chain with the source row.
    EXPECT_EQ(row->Values.GetRowValue(index)->GetBlobBlock(), 0) << index;
  }
  // Reading DATA after the copy must not call ReadBlob again.
  const int32_t reads = cursor.BlobReads;
  EXPECT_EQ(BlobText(row->Values, kData), "blob bytes");
  EXPECT_EQ(cursor.BlobReads, reads);
  // Every value is marked modified, and so is the row, so a later save writes them all.
  for (int32_t i = 0; i < row->Values.GetCount(); ++i)
    EXPECT_TRUE(row->Values.GetRowValue(i)->IsModified()) << i;
  EXPECT_TRUE(row->Values.RowModified);
}

// The read row is kept from read to read, and it always lies over the
// table columns as they are: after an edit of the columns it is a row of
// the new columns, sized to them, reading their values.
TEST(Cursor, TheReadRowIsKeptUntilTheTableColumnsChange) {
  TestCursor shape;
  AddStandardColumns(shape);
  MemoryCursor cursor(shape);
  cursor.AddRow([](TBRNCursorRowValues& values) { FillOrder(values, "Ada"); });
  cursor.StandOn(1);
  // The read row belongs to the cursor; asking again returns the same object as long as the table
  // columns are unchanged.
  TBRNCursorRow& first = cursor.GetReadRow();
  cursor.GetCurrentRow(first, false);
  EXPECT_EQ(first.Values.GetItem(kName)->GetAsString(), "Ada");
  EXPECT_EQ(&cursor.GetReadRow(), &first);
  EXPECT_EQ(first.Values.GetCount(), 5);

  TestCursor wider;
  AddLobColumns(wider);
  // The table columns are replaced with a seven-column list. Rows are then rebuilt so the stored
  // rows match the new shape.
  cursor.GetTableColumns().Assign(&wider.TableColumns, true);
  cursor.Rows.clear();
  cursor.AddRow([](TBRNCursorRowValues& values) { FillOrder(values, "Bo"); });
  TBRNCursorRow& second = cursor.GetReadRow();
  ASSERT_EQ(second.Values.GetCount(), 7);
  // The buffer is at least the header size even when the columns need less.
  EXPECT_EQ(second.GetBuffer().GetSize(),
            std::max(cursor.GetTableColumns().RowSize, kRowHeaderSize));
  cursor.GetCurrentRow(second, false);
  EXPECT_EQ(second.Values.GetItem(kName)->GetAsString(), "Bo");
  EXPECT_EQ(ImageOf(second), ImageOf(*cursor.Rows[0]));
}

// A row made after one was freed is a new row in every respect, whether
// the cursor hands the freed one out again (all columns plain) or not (a
// LOB column holds more than the image): every value NULL and unmodified,
// of its column's type, the image and header fields zero; never one row
// twice; and after an edit of the columns (their number unchanged) a row of
// the new columns.
TEST(Cursor, ARowMadeAfterOneWasFreedIsANewRow) {
  struct Case {
    const char* Name;
    bool WithLob;
  };
  for (const Case& c : {Case{"plain columns", false}, Case{"a LOB column", true}}) {
    SCOPED_TRACE(c.Name);
    TestCursor shape;
    shape.AddTableColumn("ROWID", 10, dtInteger);
    shape.AddTableColumn("NAME", 11, dtChar, 20);
    shape.AddTableColumn("AMOUNT", 12, dtDecimal, 0, 2);
    if (c.WithLob) shape.AddTableColumn("DATA", 13, dtLob);
    MemoryCursor cursor(shape);
    auto row = cursor.CreateRow();
    row->RowNumber = 4;
    row->RowStatus = 1;
    row->RowVersion = 104;
    row->UpdateCounter = 7;
    row->RowReserved = 9;
    row->Values.GetItem(0)->SetAsInteger(4);
    row->Values.GetItem(1)->SetAsString("Ada");
    row->Values.GetItem(2)->SetAsString("12.5");
    // Collation and scale are changed away from the column's, so a reused row must restore both.
    row->Values.GetItem(1)->SetCollation(kCaseInsensitive);
    row->Values.GetItem(2)->SetScale(5);
    // The CHAR value's copy of its bytes, made on first use.
    EXPECT_EQ(BlobText(row->Values, 1).substr(0, 3), "Ada");
    // The row is freed while the cursor stands, so the cursor may hand it out again below.
    row.reset();

    auto again = cursor.CreateRow();
    EXPECT_EQ(again->RowNumber, 0);
    EXPECT_EQ(again->RowStatus, 0);
    EXPECT_EQ(again->RowVersion, 0);
    EXPECT_EQ(again->UpdateCounter, 0);
    EXPECT_EQ(again->RowReserved, 0);
    EXPECT_FALSE(again->Values.RowModified);
    ASSERT_EQ(again->Values.GetCount(), cursor.GetTableColumns().Count());
    for (int32_t i = 0; i < again->Values.GetCount(); ++i) {
      const TBRNColumn& column = *cursor.GetTableColumns().GetItem(i);
      TBRNRowValue& value = *again->Values.GetRowValue(i);
      EXPECT_TRUE(value.GetNull()) << i;
      EXPECT_FALSE(value.IsModified()) << i;
      EXPECT_EQ(value.GetDataType(), column.DataType) << i;
      EXPECT_EQ(value.GetScale(), column.Scale) << i;
      EXPECT_EQ(value.GetCollation(), column.Collation) << i;
    }
    // The CHAR value's earlier text does not carry over into the new row.
    EXPECT_EQ(BlobText(again->Values, 1), "");
    TBRNMemoryStream& buffer = again->GetBuffer();
    EXPECT_EQ(buffer.GetSize(), std::max(cursor.GetTableColumns().RowSize, kRowHeaderSize));
    EXPECT_TRUE(std::all_of(buffer.GetMemory(), buffer.GetMemory() + buffer.GetSize(),
                            [](uint8_t byte) { return byte == 0; }));
    // A second row while the first is held must be a different object.
    auto other = cursor.CreateRow();
    EXPECT_NE(other.get(), again.get());

    again.reset();
    other.reset();
    // The same number of columns, two of another type or width (the
    // image as long as before).
    const int32_t rowSize = cursor.GetTableColumns().RowSize;
    TestCursor edited;
    edited.AddTableColumn("ROWID", 10, dtInteger);
    edited.AddTableColumn("NAME", 11, dtChar, 24);
    edited.AddTableColumn("AMOUNT", 12, dtInteger);
    if (c.WithLob) edited.AddTableColumn("DATA", 13, dtLob);
    cursor.GetTableColumns().Assign(&edited.TableColumns, true);
    // The edit keeps the column count and row size, so a check on either alone would hand out a
    // row of the old types. The 24-character name and the integer AMOUNT show the row follows the
    // new columns.
    auto widened = cursor.CreateRow();
    ASSERT_EQ(widened->Values.GetCount(), cursor.GetTableColumns().Count());
    EXPECT_EQ(cursor.GetTableColumns().RowSize, rowSize);
    EXPECT_EQ(widened->Values.GetItem(2)->GetDataType(), dtInteger);
    const std::string name(24, 'n');
    widened->Values.GetItem(1)->SetAsString(name);
    widened->Values.GetItem(2)->SetAsInteger(-7);
    EXPECT_EQ(widened->Values.GetItem(1)->GetAsString(), name);
    EXPECT_EQ(widened->Values.GetItem(2)->GetAsInteger(), -7);
  }
}

// A row handed out again is renewed only as far as something changed it:
// each edit alone (a flag raised, a flag raised and dropped, each type
// setter), made on a new row and on a renewed one, is undone at the next
// CreateRow, which hands the same row out again.
TEST(Cursor, ARenewedRowUndoesEachEditAlone) {
  struct Case {
    const char* Name;
    std::function<void(TBRNRowValue&)> Edit;
  };
  const std::vector<Case> cases = {
      {"a value set", [](TBRNRowValue& v) { v.SetAsInteger(3); }},
      {"a flag raised and dropped",
       [](TBRNRowValue& v) {
         v.SetModified(true);
         v.SetModified(false);
       }},
      {"the data type", [](TBRNRowValue& v) { v.SetDataType(dtChar); }},
      {"the subtype", [](TBRNRowValue& v) { v.SetDataSubType(stFixed); }},
      {"the scale", [](TBRNRowValue& v) { v.SetScale(4); }},
      {"the collation", [](TBRNRowValue& v) { v.SetCollation(kCaseInsensitive); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestCursor shape;
    shape.AddTableColumn("ROWID", 10, dtInteger);
    shape.AddTableColumn("AMOUNT", 11, dtInteger);
    MemoryCursor cursor(shape);
    const TBRNColumn& column = *cursor.GetTableColumns().GetItem(1);
    auto row = cursor.CreateRow();
    // Kept to assert that CreateRow hands this very row out again after it is freed.
    const TBRNCursorRow* kept = row.get();
    // Round 0 edits a freshly made row and round 1 one that was already renewed; both must be
    // undone.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "a new row" : "a renewed row");
      c.Edit(*row->Values.GetRowValue(1));
      row.reset();
      row = cursor.CreateRow();
      ASSERT_EQ(row.get(), kept);
      const TBRNRowValue& value = *row->Values.GetRowValue(1);
      EXPECT_TRUE(value.GetNull());
      EXPECT_FALSE(value.IsModified());
      // WasModified is checked too, because a flag raised and then dropped may leave that trace.
      EXPECT_FALSE(value.WasModified());
      EXPECT_FALSE(row->Values.RowModified);
      EXPECT_EQ(value.GetDataType(), column.DataType);
      EXPECT_EQ(value.GetSubType(), column.SubType);
      EXPECT_EQ(value.GetScale(), column.Scale);
      EXPECT_EQ(value.GetCollation(), column.Collation);
    }
  }
}

// Rows the user still holds when the cursor goes (or hands its lists on
// first, as a closing cursor of a base table does) are freed later: freeing
// them must not reach the cursor, whatever their order in its list of rows
// it handed out, and a filter's row is such a row too.
TEST(Cursor, RowsFreedAfterTheirCursorGoAreSimplyFreed) {
  struct Case {
    const char* Name;
    bool HandListsOn;
    std::vector<int> FreeOrder;  // indexes into the rows still held
  };
  const Case cases[] = {
      {"cursor destroyed, newest first", false, {3, 2, 1, 0}},
      {"cursor destroyed, middle first", false, {1, 2, 0, 3}},
      {"lists handed on, then the cursor destroyed", true, {0, 3, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestCursor shape;
    AddStandardColumns(shape);
    auto cursor = std::make_unique<MemoryCursor>(shape);
    // A no-op filter makes the cursor create a filter row, which is one more row that outlives the
    // cursor.
    cursor->SetRowFilter([](void*, bool&) {}, nullptr);
    std::vector<std::unique_ptr<TBRNCursorRow>> held;
    for (int i = 0; i < 5; ++i) held.push_back(cursor->CreateRow());
    // One freed while the cursor stands becomes its spare row.
    held.erase(held.begin() + 2);
    held[0]->Values.GetItem(kName)->SetAsString("kept");
    TBRNCursorLists lists;
    if (c.HandListsOn) {
      // A cursor with a filter row keeps its lists.
      cursor->SetRowFilter(nullptr, nullptr);
      ASSERT_TRUE(cursor->TakeLists(lists));
    }
    cursor.reset();
    // No expectations follow: the case passes if freeing in this order after the cursor is gone
    // does not fail.
    for (int index : c.FreeOrder) held[size_t(index)].reset();
  }
}

TEST(Cursor, SetActiveIndexSwitchesOnlyToAnotherValidIndex) {
  TestCursor shape;
  AddStandardColumns(shape);
  shape.AddIndex("BY_ID", kIndexPrimaryKey, {{10}});
  shape.AddIndex("BY_NAME", kIndexUnique, {{11}, {14}});
  MemoryCursor cursor(shape);
  // The filter makes the filter row exist, so its bookmark values can be checked below.
  cursor.SetRowFilter([](void*, bool&) {}, nullptr);
  EXPECT_EQ(cursor.GetActiveIndex(), -1);
  EXPECT_EQ(cursor.GetCursorActiveIndex(), nullptr);

  cursor.SetActiveIndex(1);
  EXPECT_EQ(cursor.GetActiveIndexName(), "BY_NAME");
  EXPECT_EQ(cursor.GetActiveIndex(), 1);
  // BY_NAME is unique but not the primary key, so the bookmark also needs the row ID; BY_ID, the
  // primary key, does not.
  EXPECT_TRUE(cursor.GetBookmarkHasRowID());
  ASSERT_EQ(cursor.GetBookmarkColumns().Count(), 2);
  EXPECT_EQ(cursor.GetBookmarkColumns().GetColumn(1)->GetColumn(),
            cursor.GetTableColumns().GetItem(kCode));
  TBRNCursorRow& filterRow = *cursor.GetFilterRow();
  ASSERT_EQ(filterRow.Bookmark.GetCount(), 2);
  // The filter row's bookmark values are its own values for NAME and CODE, not copies.
  EXPECT_EQ(filterRow.Bookmark.GetItem(0), filterRow.Values.GetItem(kName));
  EXPECT_EQ(filterRow.Bookmark.GetItem(1), filterRow.Values.GetItem(kCode));

  // -1 and 2 are outside the two indexes, and 1 is already active. The marker set before each call
  // survives, so none of these rebuilt the bookmark columns.
  for (int32_t ignored : {-1, 2, 1}) {
    SCOPED_TRACE(ignored);
    cursor.GetBookmarkColumns().GetColumn(0)->Descending = true;  // a marker
    cursor.SetActiveIndex(ignored);
    EXPECT_EQ(cursor.GetActiveIndexName(), "BY_NAME");
    EXPECT_TRUE(cursor.GetBookmarkColumns().GetColumn(0)->Descending);
    EXPECT_TRUE(cursor.GetBookmarkHasRowID());
  }

  cursor.SetActiveIndex(0);
  EXPECT_EQ(cursor.GetActiveIndexName(), "BY_ID");
  EXPECT_FALSE(cursor.GetBookmarkHasRowID());
  ASSERT_EQ(filterRow.Bookmark.GetCount(), 1);
  EXPECT_EQ(filterRow.Bookmark.GetItem(0), filterRow.Values.GetItem(kRowID));
}

TEST(Cursor, FindIndexForColumnsSkipsTextIndexesAndMatchesCase) {
  TestCursor shape;
  AddStandardColumns(shape);
  shape.AddIndex("WORDS", kIndexText, {{11}});
  shape.AddIndex("BY_NAME_CI", kIndexOrdinary,
                 {{11, false, kCaseInsensitive}, {14, false, kCaseInsensitive}});
  shape.AddIndex("BY_NAME", kIndexOrdinary, {{11}});
  shape.AddIndex("BY_ID", kIndexPrimaryKey, {{10}});
  shape.AddIndex("BY_CODE", kIndexUnique, {{14}, {12}});
  MemoryCursor cursor(shape);

  struct Case {
    std::string columns;
    bool caseInsensitive;
    std::string expected;  // "" for none
  };
  // "NAME;CODE" with case ignored matches BY_NAME_CI, where both columns ignore case.
  // "CODE;AMOUNT" with case ignored finds none, because BY_CODE's CODE is a CHAR that keeps case.
  const std::vector<Case> cases = {
      {"NAME", false, "BY_NAME"},    // the text index on NAME comes first
      {"NAME", true, "BY_NAME_CI"},  // the CHAR column's case decides
      {"NAME;CODE", true, "BY_NAME_CI"},
      {"NAME;CODE", false, ""},  // BY_NAME has too few columns
      {"ROWID", true, "BY_ID"},  // case does not matter for other types
      {"CODE;AMOUNT", false, "BY_CODE"},
      {"CODE;AMOUNT", true, ""},
      {"AMOUNT", false, ""},  // not a leading column
      {"AMOUNT;CODE", false, ""},
      {"", false, "BY_NAME_CI"},  // no columns: the first index that is not a text index
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns + (c.caseInsensitive ? " CI" : ""));
    // Builds a selection from a semicolon-separated list of cursor column names.
    auto columns = cursor.CreateMappedColumns(c.columns);
    TBRNIndex* found = cursor.FindIndexForColumns(*columns, c.caseInsensitive);
    EXPECT_EQ(found != nullptr ? found->Name : "", c.expected);
  }

  TestCursor textOnly;
  AddStandardColumns(textOnly);
  textOnly.AddIndex("WORDS", kIndexText, {{11}});
  MemoryCursor words(textOnly);
  // The only index is a text index, so there is nothing to return.
  EXPECT_EQ(words.FindIndexForColumns(*words.CreateMappedColumns("NAME"), false), nullptr);
}

TEST(Cursor, ErrorsCarryTheirCodesAndTexts) {
  TestCursor shape;
  // The second argument makes the first cursor read-only and the second writable.
  MemoryCursor readOnly(shape, true);
  MemoryCursor writable(shape, false);
  struct Case {
    std::string name;
    std::function<void()> action;
    int32_t code;
    std::string message;
  };
  const std::string readOnlyText =
      "An error occurred with the cursor Orders (An attempt was made to update a read-only "
      "cursor)";
  // Cursor errors, read-only ones included, use code 1000 and name the cursor; filter errors use
  // 1001. Raising the read-only error directly works even on a writable cursor.
  const std::vector<Case> cases = {
      {"read-only error", [&] { writable.RaiseReadOnlyError(); }, 1000, readOnlyText},
      {"read-only check", [&] { readOnly.CheckReadOnly(); }, 1000, readOnlyText},
      {"empty a read-only cursor", [&] { readOnly.EmptyCursor(false); }, 1000, readOnlyText},
      {"cursor error", [&] { writable.RaiseCursorError("The row is gone"); }, 1000,
       "An error occurred with the cursor Orders (The row is gone)"},
      {"filter error", [&] { writable.RaiseFilterError("Unknown column X"); }, 1001,
       "A filter error occurred (Unknown column X)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EBRNException error = CaughtError(c.action);
    EXPECT_EQ(error.ErrorCode, c.code);
    EXPECT_EQ(error.ErrorMessage, c.message);
  }
  EXPECT_NO_THROW(writable.CheckReadOnly());
}

TEST(Cursor, ApplyRowFilterWalksToTheNearestAcceptedRow) {
  TestCursor shape;
  AddStandardColumns(shape);
  struct Case {
    std::string name;
    int32_t start;
    TBRNDirection direction;
    std::set<int32_t> accepted;
    bool result;
    int32_t end;
    std::vector<int32_t> read;
  };
  // Start rows are row numbers, and read lists the order of ReadRow calls. In "forward, then back"
  // from 4 with only 2 accepted, the walk reads 4, then 5, then 5 again at the end, and goes back
  // 4, 3, 2. The result is true only when the starting row is accepted.
  const std::vector<Case> cases = {
      {"forward, first row taken", 2, kDirectionForward, {2}, true, 2, {2}},
      {"forward", 2, kDirectionForward, {4}, false, 4, {2, 3, 4}},
      {"forward, then back", 4, kDirectionForward, {2}, false, 2, {4, 5, 5, 4, 3, 2}},
      {"in place counts as forward", 4, kDirectionNone, {5}, false, 5, {4, 5}},
      {"backward, first row taken", 3, kDirectionBackward, {3}, true, 3, {3}},
      {"backward", 3, kDirectionBackward, {2}, false, 2, {3, 2}},
      {"backward, then on", 2, kDirectionBackward, {4}, false, 4, {2, 1, 1, 2, 3, 4}},
      {"none taken", 2, kDirectionForward, {}, false, 1, {2, 3, 4, 5, 5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryCursor cursor(shape);
    for (const char* name : {"A", "B", "C", "D", "E"})
      cursor.AddRow([&](TBRNCursorRowValues& values) { FillOrder(values, name); });
    std::set<int32_t> accepted = c.accepted;
    // The filter looks the filter row's number up in the accepted set, so each read row is offered
    // through the filter row.
    cursor.SetRowFilter(
        [&cursor](void* data, bool& accept) {
          auto& wanted = *static_cast<std::set<int32_t>*>(data);
          accept = wanted.count(cursor.GetFilterRow()->RowNumber) != 0;
        },
        &accepted);
    cursor.StandOn(c.start);
    EXPECT_EQ(cursor.ApplyRowFilter(c.direction), c.result);
    EXPECT_EQ(cursor.GetRowNumber(), c.end);
    EXPECT_EQ(cursor.RowsRead, c.read);
    // The filter row holds the row the walk ended on; ROWID equals the row number as set by
    // AddRow.
    if (!c.accepted.empty()) {
      EXPECT_EQ(cursor.GetFilterRow()->Values.GetItem(kRowID)->GetAsInteger(), c.end);
    }
  }

  // Without a filter or without rows nothing is read.
  MemoryCursor plain(shape);
  plain.AddRow([](TBRNCursorRowValues&) {});
  plain.StandOn(1);
  // Without a filter, or with no rows, ApplyRowFilter reports acceptance and reads nothing.
  EXPECT_TRUE(plain.ApplyRowFilter(kDirectionForward));
  MemoryCursor empty(shape);
  empty.SetRowFilter([](void*, bool& accept) { accept = false; }, nullptr);
  EXPECT_TRUE(empty.ApplyRowFilter(kDirectionBackward));
  EXPECT_TRUE(plain.RowsRead.empty());
  EXPECT_TRUE(empty.RowsRead.empty());
  EXPECT_TRUE(plain.RowFilterAccepts());
}

TEST(Cursor, KeyValuesOfARowAndThePartialKeyLength) {
  TestCursor shape;
  AddStandardColumns(shape);
  shape.AddIndex("BY_NAME", kIndexOrdinary, {{11}, {12}});
  shape.AddIndex("BY_CODE", kIndexOrdinary, {{14}});
  MemoryCursor cursor(shape);
  cursor.AddRow([](TBRNCursorRowValues& values) { FillOrder(values, "Ada"); });
  cursor.StandOn(1);
  auto row = cursor.CreateRow();
  cursor.GetCurrentRow(*row, false);

  // Without an active index: no key values, no partial length.
  row->KeyValues.Add(row->Values.GetItem(0));
  EXPECT_EQ(cursor.FillKeyValues(*row), 0);
  EXPECT_EQ(row->KeyValues.GetCount(), 0);

  cursor.SetActiveIndex(0);
  struct FillCase {
    int32_t count;
    int32_t expected;
  };
  // -1 asks for all index columns (2), 0 for none, and 5 is capped at the index's two columns.
  for (const FillCase& c : std::vector<FillCase>{{-1, 2}, {0, 0}, {1, 1}, {2, 2}, {5, 2}}) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(cursor.FillKeyValues(*row, c.count), c.expected);
    ASSERT_EQ(row->KeyValues.GetCount(), c.expected);
    if (c.expected > 0) {
      EXPECT_EQ(row->KeyValues.GetItem(0), row->Values.GetItem(kName));
    }
    if (c.expected > 1) {
      EXPECT_EQ(row->KeyValues.GetItem(1), row->Values.GetItem(kAmount));
    }
  }

  // The partial length is the text length of a last key value on a CHAR
  // column.
  auto keyOf = [](std::initializer_list<std::string> texts) {
    auto key = std::make_unique<TBRNValues>();
    for (const std::string& text : texts) {
      auto value = std::make_unique<TBRNContainedValue>();
      value->SetDataType(dtChar);
      value->SetAsString(text);
      key->Add(value.release());
    }
    return key;
  };
  // One key value on the CHAR column NAME gives its text length, 2.
  EXPECT_EQ(cursor.GetPartialKeyLength(*keyOf({"Ad"})), 2);
  EXPECT_EQ(cursor.GetPartialKeyLength(*keyOf({"Ad", "12"})), 0);  // AMOUNT is no CHAR
  EXPECT_EQ(cursor.GetPartialKeyLength(*keyOf({})), 0);
  // Three values exceed the index's two columns, so the length is 0.
  EXPECT_EQ(cursor.GetPartialKeyLength(*keyOf({"Ad", "12", "x"})), 0);

  // The current row against keys, whole and partial.
  TBRNIndexColumns& columns = *cursor.GetCursorActiveIndex()->Columns;
  // "Ad" fails as a whole key but matches with partial length 2. "ADA" matches only when the last
  // argument asks for a case-insensitive comparison.
  EXPECT_TRUE(cursor.CurrentRowMatchesKey(columns, *keyOf({"Ada"}), 0, false));
  EXPECT_FALSE(cursor.CurrentRowMatchesKey(columns, *keyOf({"Ad"}), 0, false));
  EXPECT_TRUE(cursor.CurrentRowMatchesKey(columns, *keyOf({"Ad"}), 2, false));
  EXPECT_FALSE(cursor.CurrentRowMatchesKey(columns, *keyOf({"ADA"}), 0, false));
  EXPECT_TRUE(cursor.CurrentRowMatchesKey(columns, *keyOf({"ADA"}), 0, true));

  cursor.SetActiveIndex(1);  // CODE is a fixed CHAR
  // CODE is a fixed CHAR; the length is still the text length, 3 for "C-A".
  EXPECT_EQ(cursor.GetPartialKeyLength(*keyOf({"C-A"})), 3);
  EXPECT_EQ(cursor.FillKeyValues(*row), 1);
  EXPECT_EQ(row->KeyValues.GetItem(0), row->Values.GetItem(kCode));

  MemoryCursor empty(shape);
  // With no rows the match fails without reading any row.
  EXPECT_FALSE(empty.CurrentRowMatchesKey(columns, *keyOf({"Ada"}), 0, false));
  EXPECT_TRUE(empty.RowsRead.empty());
}

TEST(Cursor, ColumnsAndTheirSelections) {
  TestCursor shape;
  AddStandardColumns(shape);
  TBRNColumn* amount = shape.TableColumns.GetItem(kAmount);
  // An internal column gets no cursor column, which leaves four.
  amount->Internal = true;
  TBRNColumn* code = shape.TableColumns.GetItem(kCode);
  code->Description = "order code";
  code->ReadOnly = true;
  shape.AddIndex("BY_CODE", kIndexUnique, {{14}, {10}});
  MemoryCursor cursor(shape);

  TBRNCursorColumns& columns = cursor.GetCursorColumns();
  ASSERT_EQ(columns.Count(), 4);  // AMOUNT is internal
  std::vector<std::string> names;
  for (int32_t i = 0; i < columns.Count(); ++i) names.push_back(columns.GetColumn(i)->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"ROWID", "NAME", "DATA", "CODE"}));
  TBRNCursorColumn* shown = columns.GetColumn(3);
  EXPECT_EQ(shown->ID, 14);
  EXPECT_EQ(shown->TableColumnID, 14);
  EXPECT_EQ(shown->Description, "order code");
  EXPECT_TRUE(shown->ReadOnly);
  // The cursor column takes ID, description and read-only flag from its table column, and resolves
  // back to it.
  EXPECT_EQ(shown->GetTableColumn(), cursor.GetTableColumns().GetItem(kCode));

  // Blanks around names are dropped, names match ignoring case, and the empty entry between ";;"
  // is skipped, giving three columns.
  auto mapped = cursor.CreateMappedColumns("CODE;  name;;ROWID");
  ASSERT_EQ(mapped->Count(), 3);
  EXPECT_EQ(mapped->GetColumn(0), shown);
  EXPECT_EQ(mapped->GetColumn(1)->Name, "NAME");
  EXPECT_EQ(mapped->GetColumn(2)->Name, "ROWID");
  // AMOUNT is internal and so not a cursor column; the lookup raises 401.
  EXPECT_EQ(CaughtError([&] { cursor.CreateMappedColumns("NAME;AMOUNT"); }).ErrorCode, 401);

  // With no active index the active index selection is empty.
  EXPECT_EQ(cursor.CreateActiveIndexColumns()->Count(), 0);
  auto byCode = cursor.CreateIndexColumns(0);
  ASSERT_EQ(byCode->Count(), 2);
  EXPECT_EQ(byCode->GetColumn(0), shown);
  EXPECT_EQ(byCode->GetColumn(1)->Name, "ROWID");
  cursor.SetActiveIndex(0);
  EXPECT_EQ(cursor.CreateActiveIndexColumns()->Count(), 2);
  // Only index 0 exists, so index 1 throws std::out_of_range.
  EXPECT_THROW(cursor.CreateIndexColumns(1), std::out_of_range);
}

// Columns added in one step report what adding them one at a time reports
// first (a duplicate name among them or with a column already listed, equal
// ignoring case and trailing blanks) and add none then; otherwise they
// are listed in order, owned by the list.
TEST(Cursor, ColumnsAddedTogetherFailOrSucceedAsOneAtATime) {
  struct Case {
    std::vector<std::string> listed;
    std::vector<std::string> added;
  };
  // In {"A", "b", "B"} one at a time fails at "B" against "b", so adding together must raise that
  // same message and add nothing. {"Q"} plus nothing adds no column and raises no error.
  const std::vector<Case> cases = {
      {{}, {"A", "B", "C"}},
      {{}, {"A", "b", "B"}},
      {{}, {"A", "B", "a", "b"}},
      {{}, {"B", "A", "b", "a"}},
      {{"X", "Y"}, {"Z", "y "}},
      {{"X"}, {"Z", "Z", "x"}},
      {{}, {"AXB", "AYB", "axb"}},
      {{}, {"AXB", "AYB", "AZB"}},
      {{"Q"}, {}},
  };
  auto names = [](const TBRNCursorColumns& list) {
    std::vector<std::string> result;
    for (int32_t i = 0; i < list.Count(); ++i) {
      // Besides the names, each column's Index must equal its position.
      EXPECT_EQ(list.GetColumn(i)->Index, i);
      result.push_back(list.GetColumn(i)->Name);
    }
    return result;
  };
  auto column = [](const std::string& name) {
    auto made = std::make_unique<TBRNCursorColumn>(nullptr);
    made->Name = name;
    return made;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.listed) + " + " + ::testing::PrintToString(c.added));
    TBRNCursorColumns oneByOne(nullptr);
    TBRNCursorColumns together(nullptr);
    for (const std::string& name : c.listed) {
      oneByOne.AddObject(column(name).release());
      together.AddObject(column(name).release());
    }
    // The expected message is the first error the one-at-a-time adds raise; it stays empty if all
    // succeed.
    std::string expected;
    for (const std::string& name : c.added) {
      auto made = column(name);
      try {
        oneByOne.AddObject(made.get());
        made.release();
      } catch (const EBRNException& e) {
        expected = e.what();
        break;
      }
    }
    std::vector<std::unique_ptr<TBRNConfigObject>> added;
    for (const std::string& name : c.added) added.push_back(column(name));
    std::string raised;
    try {
      together.AddColumns(added);
    } catch (const EBRNException& e) {
      raised = e.what();
    }
    EXPECT_EQ(raised, expected);
    if (expected.empty()) {
      EXPECT_EQ(names(together), names(oneByOne));
      // On success the list takes every column, so the caller's vector is left empty.
      EXPECT_TRUE(added.empty());
      for (int32_t i = 0; i < together.Count(); ++i)
        EXPECT_EQ(together.GetColumn(i)->Owner, &together);
    } else {
      EXPECT_EQ(names(together), c.listed) << "none added";
      // On failure the caller's vector keeps every column it passed in.
      EXPECT_EQ(added.size(), c.added.size()) << "the caller keeps them";
    }
  }
  TBRNMappedCursorColumns mapped(nullptr);
  std::vector<std::unique_ptr<TBRNConfigObject>> one;
  one.push_back(column("A"));
  // A selection refers to columns it does not own, so adding columns to it in bulk throws
  // std::logic_error.
  EXPECT_THROW(mapped.AddColumns(one), std::logic_error) << "a selection owns no columns";
}

TEST(Cursor, RowLocksAreHeldByTheCursor) {
  TestCursor shape;
  AddStandardColumns(shape);
  MemoryCursor cursor(shape);
  for (int32_t i = 0; i < 3; ++i) cursor.AddRow([](TBRNCursorRowValues&) {});
  cursor.StandOn(2);
  EXPECT_FALSE(cursor.IsRowLocked());
  TBRNCursorRow& second = *cursor.Rows[1];
  cursor.LockRow(second);
  cursor.LockRow(*cursor.Rows[2], 4, 5);
  // The cursor stands on row 2, which is locked, so its current row counts as locked.
  EXPECT_TRUE(cursor.IsRowLocked());
  // Locks are found by row number, and each names the cursor as its holder.
  TBRNRowLock* lock = cursor.GetRowLocks().FindLock(2);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->Holder, &cursor);
  EXPECT_EQ(lock->Value, 1);
  // Unlocking row 2 leaves only row 3's lock, so the current row is no longer locked.
  cursor.UnlockRow(second);
  EXPECT_FALSE(cursor.IsRowLocked());
  EXPECT_EQ(cursor.GetRowLocks().Count(), 1);
  cursor.UnlockAllRows();
  EXPECT_EQ(cursor.GetRowLocks().Count(), 0);

  // InitializeRow empties a row.
  auto row = cursor.CreateRow();
  cursor.GetCurrentRow(*row, false);
  // InitializeRow empties the row just read, so ROWID is NULL again.
  cursor.InitializeRow(*row);
  EXPECT_TRUE(row->Values.GetItem(kRowID)->GetNull());
}

}  // namespace
}  // namespace brn
