#include "clientserver/server/cursor_requests.h"

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "clientserver/server/connection_thread.h"
#include "clientserver/server/database_requests.h"
#include "clientserver/server/request_dispatch.h"
#include "clientserver/server/request_state.h"
#include "clientserver/server/row_blocks.h"
#include "clientserver/server/server_session.h"
#include "clientserver/transport/comms_manager.h"
#include "clientserver/transport/comms_request.h"
#include "clientserver/transport/wire_message.h"
#include "execution/cursors/local_cursor.h"
#include "execution/handles/local_statement_manager.h"
#include "foundation/core/likely_cast.h"
#include "metadata/catalog/columns.h"
#include "sessions/manager_interfaces.h"
#include "storage/cursors/cursor.h"
#include "storage/cursors/cursor_columns.h"

namespace brn {

namespace {

// What a positioning request carries: the client's current row as a
// bookmark of the active index, and its BOF and EOF.
struct ClientPosition {
  std::unique_ptr<TBRNContainedBookmarkValues> Bookmark;
  bool Bof = false;
  bool Eof = false;
};

// The handle read and the cursor it leads to, with what the server
// remembers of it.
struct ClientCursor {
  int32_t Handle = 0;
  TBRNCursor* Cursor = nullptr;
  TBRNServerCursorState* State = nullptr;
};

TBRNServerRequestState& requestState(TBRNServerSessionManager& session) {
  return session.RequestState;
}

// The cursor the handle was given to, while the handle still leads to it;
// nullptr once it does not. The index answers what its database's table
// holds under the handle now; a cursor freed without the server (a
// statement's new execution frees its last result) has left that table.
TBRNCursor* cursorLedTo(TBRNServerSessionManager& session, int32_t handle,
                        const TBRNServerCursorState& state) {
  TBRNHandleObject* found = session.Cursors.Find(handle);
  // The same address as the cursor (a TBRNHandleObject) the handle was
  // given to, so no type test is needed to get back to it; the same stamp,
  // so it is that cursor and not a later one built where it was.
  return found != nullptr && found == state.Cursor && found->Stamp == state.CursorStamp
             ? static_cast<TBRNCursor*>(found)
             : nullptr;
}

void forgetCursor(TBRNServerSessionManager& session, int32_t handle) {
  session.Cursors.Remove(handle);
  requestState(session).EraseCursor(handle);
}

// The local statement that made the cursor of state, when it is still
// prepared under the handle it had then.
TBRNLocalStatementManager* statementOf(TBRNServerSessionManager& session,
                                       const TBRNServerCursorState& state) {
  if (state.StatementHandle == 0) return nullptr;
  TBRNHandleObject* found = session.Statements.Find(state.StatementHandle);
  if (found == nullptr || found != state.Statement || found->Stamp != state.StatementStamp)
    return nullptr;
  return LikelyCast<TBRNLocalStatementManager>(found);
}

ClientCursor readCursor(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  auto& cursors = requestState(session).Cursors;
  auto entry = cursors.find(request.PeekInt32());
  if (entry == cursors.end()) throw EBRNInvalidRequest();
  const int32_t handle = entry->first;
  TBRNCursor* cursor = cursorLedTo(session, handle, entry->second);
  if (cursor == nullptr) {
    forgetCursor(session, handle);
    throw EBRNInvalidRequest();
  }
  request.ReadInt32();
  return ClientCursor{handle, cursor, &entry->second};
}

ClientPosition readPosition(TBRNServerRequest& request, TBRNCursor& cursor) {
  ClientPosition position;
  position.Bookmark = std::make_unique<TBRNContainedBookmarkValues>(&cursor);
  position.Bookmark->LoadFromStream(request.Input());
  position.Bof = request.ReadBoolean();
  position.Eof = request.ReadBoolean();
  return position;
}

int32_t readRowsPerBlock(TBRNServerRequest& request) {
  return ClampRowsPerBlock(request.ReadInt32());
}

// Places the cursor on the client's row (once after each block).
void syncPosition(TBRNCursor& cursor, ClientPosition& position) {
  if (auto* local = dynamic_cast<TBRNLocalCursor*>(&cursor)) {
    local->SyncToBookmark(*position.Bookmark, position.Bof, position.Eof);
  }
}

// The forms of a row the client sends: with modified flags (Insert and
// Update Row) or without (the others); a 2.07 client sends the latter in
// the plain form.
enum class RowForm { WithFlags, WithoutFlags };

std::unique_ptr<TBRNCursorRow> readRow(TBRNServerRequest& request, TBRNCursor& cursor,
                                       RowForm form) {
  std::unique_ptr<TBRNCursorRow> row = cursor.CreateRow();
  const int64_t version = request.GetClientVersion();
  if (form == RowForm::WithoutFlags && version >= kBRNClientVersion207 &&
      version < kBRNClientVersion208) {
    row->LoadFromStream(request.Input());
  } else {
    row->LoadFromStreamWithBlobs(request.Input(), form == RowForm::WithFlags, true);
  }
  return row;
}

// An edit names its row by the number the client holds; only a row the
// client was shown may be edited, so rows outside the cursor's filter or
// view stay untouched whatever number arrives.
void checkShownRow(const ClientCursor& target, const TBRNCursorRow& row) {
  if (target.State->WasShown(row.RowNumber)) return;
  if (auto* local = dynamic_cast<TBRNLocalCursor*>(target.Cursor)) {
    local->GetTableManager().RaiseRowNotVisible();
  }
  target.Cursor->RaiseCursorError("The row is not in the cursor");
}

// The reply stream, begun when it is not yet.
TBRNCommsMemoryStream& replyStream(TBRNServerRequest& request) {
  if (!request.GetReplyBegun()) return request.BeginReply();
  return request.GetComms().GetTransport().RequestStream(request.GetComms());
}

// Cursor state and row block of a B reply (after any result fields).
void replyBlock(TBRNServerRequest& request, const ClientCursor& target, int32_t rowsPerBlock,
                bool backward = false, TBRNCursorRow* forUpdate = nullptr) {
  TBRNCommsMemoryStream& reply = replyStream(request);
  WriteCursorState(reply, *target.Cursor);
  TBRNRowBlockRequest block;
  block.RowsPerBlock = rowsPerBlock;
  block.Backward = backward;
  block.ForUpdateRow = forUpdate;
  WriteRowBlock(reply, *target.Cursor, *target.State, block);
}

}  // namespace

// --- registration and descriptors

int32_t RegisterClientCursor(TBRNServerSessionManager& session, TBRNDatabaseManager& database,
                             TBRNCursor& cursor) {
  auto& cursors = requestState(session).Cursors;
  DropStaleClientCursors(session);
  int32_t handle = 0;
  try {
    // A cursor that got the address and table handle of one given before
    // (freed meanwhile) takes over that session handle.
    for (const auto& [given, state] : cursors) {
      TBRNSessionHandleTarget target = session.Cursors.GetTarget(given);
      if (target.Database == &database && target.Handle == cursor.Handle) handle = given;
    }
    if (handle == 0) handle = session.Cursors.Add(&database, cursor.Handle);
  } catch (...) {
    database.Cursors.TakeObject(&cursor).reset();
    throw;
  }
  TBRNServerCursorState& state = requestState(session).AddCursor(handle);
  state.Cursor = &cursor;
  state.CursorStamp = cursor.Stamp;
  return handle;
}

void DropStaleClientCursors(TBRNServerSessionManager& session) {
  TBRNServerRequestState& state = requestState(session);
  for (auto entry = state.Cursors.begin(); entry != state.Cursors.end();) {
    if (cursorLedTo(session, entry->first, entry->second) != nullptr) {
      ++entry;
      continue;
    }
    session.Cursors.Remove(entry->first);
    entry = state.EraseCursor(entry);
  }
}

namespace {

// A list written in the form of the client's version; the cursor's own
// list keeps its version afterwards.
void writeList(TBRNMemoryStream& out, TBRNCatalogObjects& list, int64_t version) {
  const int64_t kept = list.FormatVersion;
  list.FormatVersion = version;
  try {
    list.SaveToStream(out, false);
  } catch (...) {
    list.FormatVersion = kept;
    throw;
  }
  list.FormatVersion = kept;
}

void writeLists(TBRNMemoryStream& out, TBRNCursor& cursor, int64_t version, bool cursorColumns) {
  // Straight into the reply: a reply stream takes writes inside its
  // capacity on the fast path, and a buffer of its own for the lists would
  // cost an allocation and its zeroing on every execution.
  writeList(out, cursor.GetTableColumns(), version);
  if (cursorColumns) writeList(out, cursor.GetCursorColumns(), version);
  writeList(out, cursor.GetIndexes(), version);
}

bool sameImage(const TBRNDescriptorImage& image, const TBRNDescriptorImage& wanted) {
  return !image.Bytes.empty() && image.TableColumnsStamp == wanted.TableColumnsStamp &&
         image.CursorColumnsStamp == wanted.CursorColumnsStamp &&
         image.IndexesStamp == wanted.IndexesStamp && image.Version == wanted.Version &&
         image.WithCursorColumns == wanted.WithCursorColumns;
}

// The lists as writeLists writes them, from the image kept for the lists'
// stamps when there is one, else written and kept. Lists of a catalog are
// written every time: their form follows the catalog's version, which moves
// without an edit of the list.
void writeListsKept(TBRNMemoryStream& out, TBRNCursor& cursor, int64_t version, bool cursorColumns,
                    TBRNServerRequestState* kept) {
  TBRNColumns& tableColumns = cursor.GetTableColumns();
  TBRNCursorColumns& columns = cursor.GetCursorColumns();
  TBRNCursorIndexes& indexes = cursor.GetIndexes();
  if (kept == nullptr || tableColumns.Catalog != nullptr || columns.Catalog != nullptr ||
      indexes.Catalog != nullptr) {
    writeLists(out, cursor, version, cursorColumns);
    return;
  }
  TBRNDescriptorImage wanted;
  wanted.TableColumnsStamp = tableColumns.GetEditStamp();
  // Also when the form leaves the cursor columns out: a rebuild of them
  // may come with edits of the table columns' members.
  wanted.CursorColumnsStamp = columns.GetEditStamp();
  wanted.IndexesStamp = indexes.GetEditStamp();
  wanted.Version = version;
  wanted.WithCursorColumns = cursorColumns;
  for (const TBRNDescriptorImage& image : kept->DescriptorImages) {
    if (sameImage(image, wanted)) {
      out.Write(image.Bytes.data(), int32_t(image.Bytes.size()));
      return;
    }
  }
  const int64_t start = out.GetPosition();
  writeLists(out, cursor, version, cursorColumns);
  const int64_t end = out.GetPosition();
  TBRNDescriptorImage& slot = kept->DescriptorImages[size_t(kept->NextDescriptorImage)];
  kept->NextDescriptorImage =
      (kept->NextDescriptorImage + 1) % TBRNServerRequestState::kDescriptorImageSlots;
  // Emptied first: a slot whose copy failed holds nothing, never old bytes
  // under new stamps. Keeping is only a saving, so its failure is not the
  // reply's.
  slot.Bytes.clear();
  slot.TableColumnsStamp = wanted.TableColumnsStamp;
  slot.CursorColumnsStamp = wanted.CursorColumnsStamp;
  slot.IndexesStamp = wanted.IndexesStamp;
  slot.Version = wanted.Version;
  slot.WithCursorColumns = wanted.WithCursorColumns;
  try {
    slot.Bytes.assign(out.GetMemory() + start, out.GetMemory() + end);
  } catch (const std::bad_alloc&) {
    slot.Bytes.clear();
  }
}

void writeMetadata(TBRNMemoryStream& out, TBRNCursor& cursor, int64_t version, bool cursorColumns,
                   TBRNServerRequestState* kept) {
  writeListsKept(out, cursor, version, cursorColumns, kept);
  WriteCursorState(out, cursor);
}

}  // namespace

void WriteOpenTableDescriptor(TBRNMemoryStream& out, int32_t handle, TBRNCursor& cursor,
                              int64_t clientVersion, TBRNServerRequestState* kept) {
  out.WriteInteger(handle);
  if (clientVersion >= kBRNClientVersion106) out.WriteBoolean(cursor.ReadOnly);
  writeMetadata(out, cursor, clientVersion, clientVersion >= kBRNClientVersion203, kept);
}

void WriteResultDescriptor(TBRNMemoryStream& out, int32_t handle, TBRNCursor& cursor,
                           int64_t clientVersion, TBRNServerRequestState* kept) {
  out.WriteInteger(handle);
  out.WriteString(cursor.Name);
  out.WriteBoolean(cursor.ReadOnly);
  out.WriteBoolean(cursor.Exclusive);
  writeMetadata(out, cursor, clientVersion, true, kept);
}

// --- handlers

namespace {

// Moves with P and R: read the handle, the operation's own fields (done by
// the caller's lambda after the handle), P and R, sync, then operate.
template <typename Operation>
void serveMove(TBRNServerRequest& request, TBRNServerSessionManager& session, bool positioned,
               bool backward, Operation operation) {
  ClientCursor target = readCursor(request, session);
  auto act = operation(request, *target.Cursor);
  ClientPosition position;
  if (positioned) position = readPosition(request, *target.Cursor);
  const int32_t rows = readRowsPerBlock(request);
  if (positioned) syncPosition(*target.Cursor, position);
  act();
  replyBlock(request, target, rows, backward);
}

// An operation without fields of its own.
template <typename Call>
auto plain(Call call) {
  return [call](TBRNServerRequest&, TBRNCursor& cursor) {
    return [call, &cursor] { call(cursor); };
  };
}

void ServeRefreshCursor(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  ClientCursor target = readCursor(request, session);
  ClientPosition position = readPosition(request, *target.Cursor);
  const int32_t rows = readRowsPerBlock(request);
  syncPosition(*target.Cursor, position);
  const bool result = target.Cursor->RefreshCursor();
  TBRNCommsMemoryStream& out = request.BeginReply();
  if (request.GetClientVersion() >= kBRNClientVersion201) out.WriteBoolean(result);
  replyBlock(request, target, rows);
}

void ServeFlushCursor(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  readCursor(request, session).Cursor->FlushCursor();
}

void ServeEmptyCursor(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  ClientCursor target = readCursor(request, session);
  const bool flag = request.ReadBoolean();
  const int32_t rows = readRowsPerBlock(request);
  target.Cursor->EmptyCursor(flag);
  replyBlock(request, target, rows);
}

void ServeFreeCursor(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  ClientCursor target = readCursor(request, session);
  TBRNSessionHandleTarget where = session.Cursors.GetTarget(target.Handle);
  TBRNLocalStatementManager* maker = statementOf(session, *target.State);
  forgetCursor(session, target.Handle);
  if (maker != nullptr) {
    // The statement that made the cursor keeps it for its next execution;
    // it frees what it cannot keep. A statement that has no such cursor
    // refuses it untouched, and it is freed here.
    try {
      maker->ReturnCursor(target.Cursor);
      return;
    } catch (const std::invalid_argument&) {
    }
  }
  where.Database->Cursors.TakeObject(target.Cursor).reset();
}

void ServeReadBlob(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  ClientCursor target = readCursor(request, session);
  const int32_t rowVersion = request.ReadInt32();
  const int32_t blockRef = request.ReadInt32();
  const bool compressed = request.ReadBoolean();
  if (!target.State->HasBlobRef(rowVersion, blockRef)) throw EBRNInvalidRequest();
  TBRNMemoryStream data;
  target.Cursor->ReadBlob(rowVersion, blockRef, data, compressed);
  const int32_t length = int32_t(data.GetSize());
  TBRNCommsMemoryStream& out = request.BeginReply();
  out.WriteInteger(length);
  if (length > 0) out.Write(data.GetMemory(), length);
}

void ServeSetActiveIndex(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  serveMove(request, session, true, false, [](TBRNServerRequest& r, TBRNCursor& cursor) {
    const int32_t index = r.ReadInt32();
    return [index, &cursor] { cursor.SetActiveIndex(index); };
  });
}

void ServeFirstRow(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  serveMove(request, session, false, false, plain([](TBRNCursor& c) { c.FirstRow(); }));
}

void ServeLastRow(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  serveMove(request, session, false, true, plain([](TBRNCursor& c) { c.LastRow(); }));
}

void ServeNextRow(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  serveMove(request, session, true, false, plain([](TBRNCursor& c) { c.NextRow(); }));
}

void ServePriorRow(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  serveMove(request, session, true, true, plain([](TBRNCursor& c) { c.PriorRow(); }));
}

void ServeSetToSequenceNumber(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  serveMove(request, session, false, false, [](TBRNServerRequest& r, TBRNCursor& cursor) {
    const int32_t sequence = r.ReadInt32();
    return [sequence, &cursor] { cursor.SetToSequenceNumber(sequence); };
  });
}

void ServeSetToRowNumber(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  serveMove(request, session, false, false, [](TBRNServerRequest& r, TBRNCursor& cursor) {
    const int32_t row = r.ReadInt32();
    return [row, &cursor] { cursor.SetToRowNumber(row); };
  });
}

void ServeSetToRowValues(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  serveMove(request, session, false, false, [](TBRNServerRequest& r, TBRNCursor& cursor) {
    std::shared_ptr<TBRNCursorRow> row(cursor.CreateRow().release());
    row->Values.LoadRowImage(r.Input(), false);
    return [row, &cursor] { cursor.SetToRowValues(*row); };
  });
}

// The moves that answer a Boolean after the block.
template <typename Operation>
void serveSearch(TBRNServerRequest& request, TBRNServerSessionManager& session, bool positioned,
                 Operation operation) {
  ClientCursor target = readCursor(request, session);
  auto act = operation(request, *target.Cursor);
  ClientPosition position;
  if (positioned) position = readPosition(request, *target.Cursor);
  const int32_t rows = readRowsPerBlock(request);
  if (positioned) syncPosition(*target.Cursor, position);
  const bool result = act();
  replyBlock(request, target, rows);
  replyStream(request).WriteBoolean(result);
}

void ServeSetToBookmark(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  serveSearch(request, session, false, [](TBRNServerRequest& r, TBRNCursor& cursor) {
    auto bookmark = std::make_shared<TBRNContainedBookmarkValues>(&cursor);
    bookmark->LoadFromStream(r.Input());
    return [bookmark, &cursor] { return cursor.SetToBookmark(*bookmark); };
  });
}

void ServeLocateRow(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  serveSearch(request, session, true, [](TBRNServerRequest& r, TBRNCursor& cursor) {
    auto columns = std::make_shared<TBRNMappedCursorColumns>(&cursor);
    columns->LoadFromStream(r.Input());
    auto values = std::make_shared<TBRNContainedCursorColumnValues>(*columns);
    values->LoadFromStream(r.Input());
    const int32_t partialLength = r.ReadInt32();
    const bool caseInsensitive = r.ReadBoolean();
    return [columns, values, partialLength, caseInsensitive, &cursor] {
      return cursor.LocateRow(*columns, *values, partialLength, caseInsensitive);
    };
  });
}

void ServeFindRowByKey(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  serveSearch(request, session, true, [](TBRNServerRequest& r, TBRNCursor& cursor) {
    auto key = std::make_shared<TBRNContainedCursorKeyValues>(&cursor);
    key->LoadFromStream(r.Input());
    const bool first = r.ReadBoolean();
    const bool second = r.ReadBoolean();
    return [key, first, second, &cursor] { return cursor.FindRowByKey(*key, first, second); };
  });
}

void ServeSetRange(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  serveMove(request, session, true, false, [](TBRNServerRequest& r, TBRNCursor& cursor) {
    auto start = std::make_shared<TBRNContainedCursorKeyValues>(&cursor);
    start->LoadFromStream(r.Input());
    auto end = std::make_shared<TBRNContainedCursorKeyValues>(&cursor);
    end->LoadFromStream(r.Input());
    return [start, end, &cursor] { cursor.SetRange(*start, *end); };
  });
}

void ServeCancelRange(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  serveMove(request, session, true, false, plain([](TBRNCursor& c) { c.CancelRange(); }));
}

void ServeCreateFilter(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  ClientCursor target = readCursor(request, session);
  const std::string text = request.ReadString();
  const bool caseInsensitive = request.ReadBoolean();
  const bool estimateCosts = request.ReadBoolean();
  const bool noPartialCompare = request.ReadBoolean();
  const TBRNFilterHandle filter =
      target.Cursor->CreateFilter(text, caseInsensitive, noPartialCompare, estimateCosts);
  request.BeginReply().WriteInteger(filter);
}

template <bool (TBRNCursor::*Method)(TBRNFilterHandle)>
void serveFilter(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  serveMove(request, session, true, false, [](TBRNServerRequest& r, TBRNCursor& cursor) {
    const TBRNFilterHandle filter = r.ReadInt32();
    return [filter, &cursor] { (cursor.*Method)(filter); };
  });
}

void ServeSetSequenceRange(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  serveMove(request, session, true, false, [](TBRNServerRequest& r, TBRNCursor& cursor) {
    const int32_t start = r.ReadInt32();
    const int32_t end = r.ReadInt32();
    return [start, end, &cursor] { cursor.SetSequenceRange(start, end); };
  });
}

void ServeCancelSequenceRange(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  serveMove(request, session, true, false,
            plain([](TBRNCursor& c) { c.CancelSequenceRange(); }));
}

void ServeLockRow(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  ClientCursor target = readCursor(request, session);
  std::unique_ptr<TBRNCursorRow> row = readRow(request, *target.Cursor, RowForm::WithoutFlags);
  int32_t option1 = -1;
  int32_t option2 = -1;
  if (request.GetClientVersion() >= kBRNClientVersion204) {
    option1 = request.ReadInt32();
    option2 = request.ReadInt32();
  }
  checkShownRow(target, *row);
  target.Cursor->LockRow(*row, option1, option2);
}

void ServeUnlockRow(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  ClientCursor target = readCursor(request, session);
  std::unique_ptr<TBRNCursorRow> row = readRow(request, *target.Cursor, RowForm::WithoutFlags);
  target.Cursor->UnlockRow(*row);
}

void ServeUnlockAllRows(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  readCursor(request, session).Cursor->UnlockAllRows();
}

void ServeInitializeRow(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  ClientCursor target = readCursor(request, session);
  std::unique_ptr<TBRNCursorRow> row = target.Cursor->CreateRow();
  target.Cursor->InitializeRow(*row);
  TBRNCommsMemoryStream& out = request.BeginReply();
  const int64_t version = request.GetClientVersion();
  if (version < kBRNClientVersion205) {
    row->SaveToStream(out);
  } else {
    row->SaveToStreamWithBlobs(out, true, version >= kBRNClientVersion207);
  }
}

// What a request on a row the client was shown carries: the handle, the
// row, P and R. Once all is read, the row is checked and the cursor placed
// on the client's row.
struct ShownRowRequest {
  ClientCursor Target;
  std::unique_ptr<TBRNCursorRow> Row;
  int32_t Rows = 0;
};

ShownRowRequest readShownRowRequest(TBRNServerRequest& request, TBRNServerSessionManager& session,
                                    RowForm form) {
  ShownRowRequest read;
  read.Target = readCursor(request, session);
  read.Row = readRow(request, *read.Target.Cursor, form);
  ClientPosition position = readPosition(request, *read.Target.Cursor);
  read.Rows = readRowsPerBlock(request);
  checkShownRow(read.Target, *read.Row);
  syncPosition(*read.Target.Cursor, position);
  return read;
}

void ServeGetCurrentRow(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  ShownRowRequest read = readShownRowRequest(request, session, RowForm::WithoutFlags);
  replyBlock(request, read.Target, read.Rows, false, read.Row.get());
}

void ServeInsertRow(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  ClientCursor target = readCursor(request, session);
  std::unique_ptr<TBRNCursorRow> row = readRow(request, *target.Cursor, RowForm::WithFlags);
  const int32_t rows = readRowsPerBlock(request);
  target.Cursor->InsertRow(*row);
  replyBlock(request, target, rows);
}

void ServeUpdateRow(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  ShownRowRequest read = readShownRowRequest(request, session, RowForm::WithFlags);
  read.Target.Cursor->UpdateRow(*read.Row);
  replyBlock(request, read.Target, read.Rows);
}

void ServeDeleteRow(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  ShownRowRequest read = readShownRowRequest(request, session, RowForm::WithoutFlags);
  read.Target.Cursor->DeleteRow(*read.Row);
  replyBlock(request, read.Target, read.Rows);
}

void ServeCancelRow(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  ClientCursor target = readCursor(request, session);
  std::unique_ptr<TBRNCursorRow> row = readRow(request, *target.Cursor, RowForm::WithoutFlags);
  target.Cursor->CancelRow(*row);
}

// Reads the embedded stream's length and checks that it and the P and R
// behind it are all there, before the stream is applied: a short request
// changes nothing. Leaves the input at the stream's first byte and answers
// the position behind it.
int64_t checkEmbeddedStream(TBRNServerRequest& request, TBRNCursor& cursor, int32_t length,
                            ClientPosition& position, int32_t& rows) {
  if (length < 0) throw EBRNInvalidRequest();
  request.Require(length);
  TBRNCommsMemoryStream& in = request.Input();
  const int64_t start = in.GetPosition();
  in.SetPosition(start + length);
  position = readPosition(request, cursor);
  rows = readRowsPerBlock(request);
  const int64_t after = in.GetPosition();
  in.SetPosition(start);
  return after;
}

void ServeLoadFromStream(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  ClientCursor target = readCursor(request, session);
  const int32_t length = request.ReadInt32();
  ClientPosition position;
  int32_t rows = 1;
  const int64_t after = checkEmbeddedStream(request, *target.Cursor, length, position, rows);
  TBRNCommsMemoryStream& in = request.Input();
  auto* local = dynamic_cast<TBRNLocalCursor*>(target.Cursor);
  if (local != nullptr && length > 0) {
    local->LoadFromStream(in, length);
  } else {
    // An empty stream is loaded from an empty stream (a length of 0 would
    // read a local cursor's source to its end, the P and R behind it).
    TBRNMemoryStream stream;
    if (length > 0) stream.Write(in.GetMemory() + in.GetPosition(), length);
    stream.SetPosition(0);
    target.Cursor->LoadFromStream(stream);
  }
  in.SetPosition(after);
  syncPosition(*target.Cursor, position);
  replyBlock(request, target, rows);
}

void ServeSaveToStream(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  ClientCursor target = readCursor(request, session);
  ClientPosition position = readPosition(request, *target.Cursor);
  const int32_t rows = readRowsPerBlock(request);
  syncPosition(*target.Cursor, position);
  TBRNCommsMemoryStream& out = request.BeginReply();
  if (auto* local = dynamic_cast<TBRNLocalCursor*>(target.Cursor)) {
    local->SaveToStream(out, true);
  } else {
    TBRNMemoryStream stream;
    target.Cursor->SaveToStream(stream);
    out.WriteInteger(int32_t(stream.GetSize()));
    out.Write(stream.GetMemory(), int32_t(stream.GetSize()));
  }
  replyBlock(request, target, rows);
}

// The client's cached updates (their leading int32 is their length) are
// checked against the bytes that arrived before anything is applied; the
// apply itself is all or nothing.
void ServeApplyCachedUpdates(TBRNServerRequest& request, TBRNServerSessionManager& session) {
  ClientCursor target = readCursor(request, session);
  const bool ignoreMissing = request.ReadBoolean();
  const int32_t length = request.ReadInt32();
  ClientPosition position;
  int32_t rows = 1;
  const int64_t after = checkEmbeddedStream(request, *target.Cursor, length, position, rows);
  // Every cursor the server hands out is a local one.
  auto* local = dynamic_cast<TBRNLocalCursor*>(target.Cursor);
  if (local == nullptr) throw EBRNInvalidRequest();
  TBRNCommsMemoryStream& in = request.Input();
  local->ApplyUpdatesStream(in, length, ignoreMissing);
  in.SetPosition(after);
  syncPosition(*target.Cursor, position);
  replyBlock(request, target, rows);
}

// Codes that name cursor operations no request carries.
void ServeNoSuchRequest(TBRNServerRequest&, TBRNServerSessionManager&) {
  throw EBRNInvalidRequest();
}

}  // namespace

void AddCursorRequestHandlers(TBRNServerRequestTable& table) {
  table.Add(kOpRefreshCursor, &ServeRefreshCursor);
  table.Add(kOpFlushCursor, &ServeFlushCursor);
  table.Add(kOpEmptyCursor, &ServeEmptyCursor);
  table.Add(kBRNFreeCursorCode, &ServeFreeCursor);
  table.Add(kOpReadBlob, &ServeReadBlob);
  table.Add(kOpSetActiveIndex, &ServeSetActiveIndex);
  table.Add(kOpFirstRow, &ServeFirstRow);
  table.Add(kOpLastRow, &ServeLastRow);
  table.Add(kOpStepNext, &ServeNextRow);
  table.Add(kOpStepPrior, &ServePriorRow);
  table.Add(kOpSetToSequenceNumber, &ServeSetToSequenceNumber);
  table.Add(kOpSetToRowNumber, &ServeSetToRowNumber);
  table.Add(kOpSetToRowValues, &ServeSetToRowValues);
  table.Add(kOpSetToBookmark, &ServeSetToBookmark);
  table.Add(kOpLocateRow, &ServeLocateRow);
  table.Add(kOpFindRowByKey, &ServeFindRowByKey);
  table.Add(kOpSetRange, &ServeSetRange);
  table.Add(kOpCancelRange, &ServeCancelRange);
  table.Add(kOpCreateFilter, &ServeCreateFilter);
  table.Add(kOpDropFilter, &serveFilter<&TBRNCursor::DropFilter>);
  table.Add(kOpActivateFilter, &serveFilter<&TBRNCursor::ActivateFilter>);
  table.Add(kOpDeactivateFilter, &serveFilter<&TBRNCursor::DeactivateFilter>);
  table.Add(kOpSetSequenceRange, &ServeSetSequenceRange);
  table.Add(kOpCancelSequenceRange, &ServeCancelSequenceRange);
  table.Add(kOpLockRow, &ServeLockRow);
  table.Add(kOpUnlockRow, &ServeUnlockRow);
  table.Add(kOpUnlockAllRows, &ServeUnlockAllRows);
  table.Add(kOpInitializeRow, &ServeInitializeRow);
  table.Add(kOpGetCurrentRow, &ServeGetCurrentRow);
  table.Add(kOpInsertRow, &ServeInsertRow);
  table.Add(kOpUpdateRow, &ServeUpdateRow);
  table.Add(kOpDeleteRow, &ServeDeleteRow);
  table.Add(kOpCancelRow, &ServeCancelRow);
  table.Add(kOpLoadCursorFromStream, &ServeLoadFromStream);
  table.Add(kOpSaveCursorToStream, &ServeSaveToStream);
  table.Add(kOpApplyCachedUpdates, &ServeApplyCachedUpdates);
  for (int32_t code : {182, int32_t(kOpWriteBlob), int32_t(kOpStartCachedUpdates),
                       int32_t(kOpCancelCachedUpdates)}) {
    table.Add(code, &ServeNoSuchRequest);
  }
}

}  // namespace brn
