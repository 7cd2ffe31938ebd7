/*
 * Implements the base behaviour of the statement, procedure, script, database and store managers,
 * the stream form of store file listings, and nested progress reporting. A store file record is
 * written and read in the same field order, which depends on Kind. Reading checks every count and
 * length against the bytes left before using it, and throws runtime_error on a short or damaged
 * listing. TBRNStoreFilesList owns the records it points to. TBRNProgress counts nesting in Level,
 * and only the outermost Begin/End pair resets or completes the info and fires the bracket
 * callbacks.
 */
#include "sessions/manager_interfaces.h"

#include <stdexcept>

#include "foundation/core/memory_stream.h"
#include "foundation/values/param_value.h"

namespace brn {

namespace {

// A null argument becomes a fresh empty set, so Params is never null after construction.
std::unique_ptr<TBRNParamValues> paramsOrNew(std::unique_ptr<TBRNParamValues> params) {
  return params ? std::move(params) : std::make_unique<TBRNParamValues>();
}

// A listing read from a client or a file is untrusted: a count or length that
// the remaining bytes cannot hold means the listing is damaged.
void checkRemaining(const TBRNMemoryStream& stream, int64_t needed) {
  // A negative value, whether a bad count or length, fails here too.
  if (needed < 0 || needed > stream.GetRemaining())
    throw std::runtime_error("The store file listing is damaged or truncated");
}

// Example: a count of 1000 with a minimum item size of 8 needs 8000 bytes left; otherwise it
// throws before any resize allocates room.
int32_t readCount(TBRNMemoryStream& stream, int32_t minimumItemSize) {
  checkRemaining(stream, 4);
  int32_t count = stream.ReadInteger();
  checkRemaining(stream, int64_t(count) * minimumItemSize);
  return count;
}

void readString(TBRNMemoryStream& stream, std::string& s) {
  checkRemaining(stream, 4);
  // Peeks at the length, then rewinds so ReadString consumes the length prefix itself.
  int64_t at = stream.GetPosition();
  int32_t length = stream.ReadInteger();
  checkRemaining(stream, length);
  stream.SetPosition(at);
  stream.ReadString(s);
}

int64_t readInt64(TBRNMemoryStream& stream) {
  checkRemaining(stream, 8);
  return stream.ReadInt64();
}

int32_t readInt32(TBRNMemoryStream& stream) {
  checkRemaining(stream, 4);
  return stream.ReadInteger();
}

}  // namespace

TBRNStatementManager::TBRNStatementManager(std::unique_ptr<TBRNParamValues> params)
    : Params(paramsOrNew(std::move(params))) {}
TBRNStatementManager::~TBRNStatementManager() = default;
std::unique_ptr<TBRNParamValues> TBRNStatementManager::CreateParams() {
  return std::make_unique<TBRNParamValues>();
}

TBRNProcedureManager::TBRNProcedureManager(std::unique_ptr<TBRNParamValues> params)
    : Params(paramsOrNew(std::move(params))) {}
TBRNProcedureManager::~TBRNProcedureManager() = default;
std::unique_ptr<TBRNParamValues> TBRNProcedureManager::CreateParams() {
  return std::make_unique<TBRNParamValues>();
}

TBRNScriptManager::TBRNScriptManager(std::unique_ptr<TBRNParamValues> params)
    : Params(paramsOrNew(std::move(params))) {}
TBRNScriptManager::~TBRNScriptManager() = default;
std::unique_ptr<TBRNParamValues> TBRNScriptManager::CreateParams() {
  return std::make_unique<TBRNParamValues>();
}

TBRNDatabaseManager::TBRNDatabaseManager() = default;
TBRNDatabaseManager::~TBRNDatabaseManager() = default;

void TBRNDatabaseManager::OpenDatabase(uint8_t) {
  Opened = true;
}

void TBRNDatabaseManager::CloseDatabase(bool) {
  Opened = false;
  Scripts.Clear();
  Procedures.Clear();
  Statements.Clear();
  Cursors.Clear();
}

void TBRNStoreManager::OpenStore(uint8_t) {
  Opened = true;
}
void TBRNStoreManager::CloseStore(bool) {
  Opened = false;
}

void TBRNStoreFile::SaveToStream(TBRNMemoryStream& stream) const {
  // Kind and Name come first; Plain adds three int64s, Backup and Update add the database fields
  // and table names, and any other kind stops after the name.
  stream.WriteInteger(Kind);
  stream.WriteString(Name);
  if (Kind == int32_t(TBRNStoreFileKind::Plain)) {
    stream.WriteInt64(CreatedOn);
    stream.WriteInt64(Size);
    stream.WriteInt64(Modified);
    return;
  }
  if (Kind != int32_t(TBRNStoreFileKind::Backup) && Kind != int32_t(TBRNStoreFileKind::Update))
    return;
  stream.WriteString(DatabaseName);
  stream.WriteString(DatabasePath);
  stream.WriteInt64(CreatedOn);
  stream.WriteString(CreatedBy);
  stream.WriteInteger(CompressionLevel);
  stream.WriteInt64(Size);
  stream.WriteInt64(Modified);
  // Only Backup records carry the catalog flag and version, and LoadFromStream must skip them the
  // same way.
  if (Kind == int32_t(TBRNStoreFileKind::Backup)) {
    stream.WriteBoolean(IncludesCatalog);
    stream.WriteCurrency(CatalogVersion);
  }
  stream.WriteInteger(int32_t(Tables.size()));
  for (const std::string& table : Tables) stream.WriteString(table);
}

void TBRNStoreFile::LoadFromStream(TBRNMemoryStream& stream) {
  *this = TBRNStoreFile();
  Kind = readInt32(stream);
  readString(stream, Name);
  if (Kind == int32_t(TBRNStoreFileKind::Plain)) {
    CreatedOn = readInt64(stream);
    Size = readInt64(stream);
    Modified = readInt64(stream);
    return;
  }
  if (Kind != int32_t(TBRNStoreFileKind::Backup) && Kind != int32_t(TBRNStoreFileKind::Update))
    return;
  readString(stream, DatabaseName);
  readString(stream, DatabasePath);
  CreatedOn = readInt64(stream);
  readString(stream, CreatedBy);
  CompressionLevel = readInt32(stream);
  Size = readInt64(stream);
  Modified = readInt64(stream);
  if (Kind == int32_t(TBRNStoreFileKind::Backup)) {
    checkRemaining(stream, 1);
    IncludesCatalog = stream.ReadBoolean();
    CatalogVersion = readInt64(stream);
  }
  // Each table name needs at least its 4-byte length prefix.
  int32_t count = readCount(stream, 4);
  Tables.resize(size_t(count));
  for (std::string& table : Tables) readString(stream, table);
}

void TBRNStoreFilesList::Add(TBRNStoreFile* file) {
  if (file == nullptr) throw std::invalid_argument("No store file to add");
  // Capacity grows by 64 entries at a time.
  if (Items.size() == Items.capacity()) Items.reserve(Items.size() + 64);
  Items.push_back(file);
}

void TBRNStoreFilesList::Clear() {
  // The list owns its records and deletes them here.
  for (TBRNStoreFile* item : Items) delete item;
  Items.clear();
}

void TBRNStoreFilesList::Assign(const TBRNStoreFilesList& other) {
  // Without this check, Clear would delete the very records about to be copied.
  if (&other == this) return;
  Clear();
  // Each record is deep-copied, so the two lists never share records.
  for (const TBRNStoreFile* item : other.Items) Add(new TBRNStoreFile(*item));
}

void TBRNStoreFilesList::SaveToStream(TBRNMemoryStream& stream) const {
  stream.WriteInteger(GetCount());
  for (const TBRNStoreFile* item : Items) item->SaveToStream(stream);
}

void TBRNStoreFilesList::LoadFromStream(TBRNMemoryStream& stream) {
  Clear();
  // Kind and the length of the name at least.
  int32_t count = readCount(stream, 8);
  for (int32_t i = 0; i < count; ++i) {
    auto file = std::make_unique<TBRNStoreFile>();
    // If this throws, the unique_ptr frees the partly read record.
    file->LoadFromStream(stream);
    Add(file.release());
  }
}

TBRNProgress::TBRNProgress(std::unique_ptr<TBRNProgressInfo> info)
    : Info(info ? std::move(info) : std::make_unique<TBRNProgressInfo>()) {}

void TBRNProgress::BeginProgress() {
  // The post-increment means only the step from 0 to 1 starts timing and resets the info.
  if (Level++ != 0) return;
  StartTicks = LastTicks = GetTicks();
  EndTicks = 0;
  Info->Reset();
  DoBracketProgress();
}

bool TBRNProgress::UpdateProgress() {
  // Nested levels never report, and outermost updates report at most once per TimeInterval;
  // LastTicks moves only when DoProgress actually ran.
  if (Level != 1) return true;
  CurrentTicks = GetTicks();
  if (GetElapsedTicks(LastTicks, CurrentTicks) < TimeInterval) return true;
  bool continueWork = DoProgress();
  LastTicks = CurrentTicks;
  return continueWork;
}

bool TBRNProgress::ForceProgress() {
  return Level == 1 ? DoProgress() : true;
}

void TBRNProgress::EndProgress() {
  // An unmatched EndProgress is ignored, so Level never goes negative.
  if (Level <= 0) return;
  // Only the step from 1 to 0 records the end time and completes the info.
  if (Level-- != 1) return;
  EndTicks = GetTicks();
  Info->Complete();
  DoBracketProgress();
}

void TBRNProgress::StatusMessage(const std::string& text, bool insideOutermost) {
  // At Level 0 messages always pass, at Level 1 only when insideOutermost is set, and deeper
  // levels never pass.
  if (Level == 0 || (insideOutermost && Level == 1)) DoStatusMessage(text);
}

void TBRNProgress::LogMessage(const std::string& text) {
  DoLogMessage(text);
}

int32_t TBRNProgress::GetElapsedTime() {
  // Returns 0 while work is running or before any outermost run has ended.
  if (Level != 0 || EndTicks == 0) return 0;
  return GetElapsedTicks(StartTicks, EndTicks);
}

}  // namespace brn
