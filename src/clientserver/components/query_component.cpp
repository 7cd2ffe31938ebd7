/*
 * Implements the SQL query dataset. The text in the SQL lines is scanned into processed text and a
 * parameter list, prepared into a statement on the session's database, executed with parameters
 * copied in and out, and opened over any result cursor. Editing SQL fires sqlChanged, which
 * closes, unprepares and rescans unless only characters 0 to 32 at the ends changed. CreateCursor
 * and ExecSQL both go through prepareAndExecute, which prepares on demand and fills unbound
 * parameters from a master; executeStatement then installs this query's report callbacks on the
 * session manager for the run. A data link reruns the query as a detail when its master opens or
 * moves.
 */
#include "clientserver/components/query_component.h"

#include <exception>
#include <utility>

#include "clientserver/components/component_error.h"
#include "clientserver/components/param_conversion.h"
#include "clientserver/components/session_component.h"
#include "foundation/text/exception.h"
#include "foundation/text/sql_text_scanner.h"
#include "foundation/values/param_value.h"
#include "platform/datasets/sql_text.h"
#include "sessions/manager_interfaces.h"
#include "sessions/session_manager.h"
#include "storage/cursors/cursor.h"

namespace brn {

namespace {

// Characters 0 to 32 removed at both ends.
std::string trimControl(const std::string& text) {
  // Characters are compared as unsigned, so bytes above 127 are never taken for control
  // characters. An all-blank text gives an empty string.
  size_t first = 0;
  size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= 32) ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= 32) --last;
  return text.substr(first, last - first);
}

// Lines are joined with CR LF and no trailing break; for example, the lines "select *" and "from
// t" give "select *\r\nfrom t".
std::string joinLines(const TStringList& lines) {
  std::string text;
  for (int32_t i = 0; i < lines.Count(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines.Get(i);
  }
  return text;
}

}  // namespace

// Copying onto itself would clear the list being read, hence the early return. An unbound source
// parameter arrives in the cleared target with no value set.
void CopyParams(const TParams& source, TParams& target) {
  if (&source == &target) return;
  target.Clear();
  for (int32_t i = 0; i < source.Count(); ++i) {
    const TParam& from = source.Get(i);
    TParam& to = target.CreateParam(from.DataType, from.Name, from.ParamType);
    to.Size = from.Size;
    if (from.Bound) to.SetValue(from.GetValue());
  }
}

// The handler captures this, so the destructor clears it before the query goes.
TBRNQuery::TBRNQuery(TComponent* owner) : TBRNDBDataSet(owner) {
  SQL.OnChange = [this] { sqlChanged(); };
}

TBRNQuery::~TBRNQuery() {
  try {
    CancelAndClose();
  } catch (...) {
    // A destructor cannot report; the statement goes with the query.
  }
  // SQL is a member that outlives this body; clearing its handler stops a late notification from
  // calling into a half-destroyed query.
  SQL.OnChange = nullptr;
}

// The text is split on LF, with a trailing CR stripped from each line, so CR LF and LF texts give
// the same lines. A text that differs from the current one only in characters 0 to 32 at the ends
// is not assigned, so no notification, close or rescan follows.
void TBRNQuery::SetSQLText(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (trimControl(text) == trimControl(joinLines(SQL))) return;
  SQL.Assign(lines);
}

// lastText_ filters out notifications that leave the trimmed text unchanged, such as an added
// trailing blank line. While loading, only the processed text is rebuilt and the loaded Params
// stay. Otherwise the query closes and unprepares before the rescan, because the prepared
// statement belongs to the old text.
void TBRNQuery::sqlChanged() {
  const std::string text = joinLines(SQL);
  if (trimControl(text) == trimControl(lastText_)) return;
  lastText_ = text;
  if (IsLoading()) {
    scanSQL(false);
    return;
  }
  CancelAndClose();
  scanSQL(ParamCheck || IsDesigning());
  DataEvent(dePropertyChange);
}

void TBRNQuery::scanSQL(bool collectParams) {
  const std::string text = joinLines(SQL);
  int32_t position = 1;
  std::string processed;
  std::vector<std::string> names;
  ParseSQLText(text, position, processed, false, ';',
               [&](std::string_view name) { names.emplace_back(name); });
  processedText_ = processed;
  if (!collectParams) return;
  // The new list keeps the values of same-named parameters of the old one.
  TParams fresh;
  // Each new parameter starts as an untyped input. SetPrepared later takes its direction from the
  // engine, and its type too while that is still ftUnknown.
  for (const std::string& name : names) fresh.CreateParam(ftUnknown, name, ptInput);
  fresh.AssignValues(Params);
  CopyParams(fresh, Params);
}

// Needs a closed query and drops any prepared statement, so the next run prepares afresh.
void TBRNQuery::SetRequestSensitive(bool value) {
  if (value == requestSensitive_) return;
  CheckInactive();
  Unprepare();
  requestSensitive_ = value;
}

void TBRNQuery::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  CheckInactive();
  readOnly_ = value;
}

// Preparing needs non-empty processed text. Up to the shorter list, each parameter takes its
// direction from the engine, but takes type and decimal scale only while still ftUnknown, so types
// set by the user survive. A failure leaves no statement, is reraised as a component error, and
// skips AfterPrepare.
void TBRNQuery::SetPrepared(bool value) {
  if (value == GetPrepared()) return;
  CheckInactive();
  if (value) {
    if (processedText_.empty()) DatabaseError("No SQL statement specified");
    if (BeforePrepare) BeforePrepare(this);
    try {
      statement_.reset(GetDatabase()->GetHandle()->PrepareStatement(processedText_));
      TBRNParamValues& values = *statement_->Params;
      const int32_t count = std::min(values.GetCount(), Params.Count());
      for (int32_t i = 0; i < count; ++i) {
        TParam& param = Params.Get(i);
        const auto* engine = static_cast<const TBRNParamValue*>(values.GetItem(i));
        param.ParamType = EngineDirectionToParamType(engine->GetDirection());
        if (param.DataType == ftUnknown) SetParamTypeFromEngine(param, *engine);
      }
    } catch (...) {
      statement_.reset();
      RaiseAsComponentError();
    }
    if (AfterPrepare) AfterPrepare(this);
  } else {
    if (BeforeUnPrepare) BeforeUnPrepare(this);
    statement_.reset();
    if (AfterUnPrepare) AfterUnPrepare(this);
  }
}

// An engine abort while unpreparing is swallowed. Database errors pass unchanged, and any other
// standard exception is wrapped in EBRNError.
void TBRNQuery::Unprepare() {
  try {
    SetPrepared(false);
  } catch (const EBRNAbortException&) {
  } catch (const EDatabaseError&) {
    throw;
  } catch (const std::exception& error) {
    throw EBRNError(error);
  }
}

// A cursor handed in from elsewhere is used as is, with no prepare or execution.
TBRNCursor* TBRNQuery::CreateCursor() {
  if (GetHandedCursor() != nullptr) return GetHandedCursor();
  return prepareAndExecute();
}

// An empty SQL list fails before any prepare. A standard exception from preparing, filling or
// executing is reraised through RaiseAsComponentError.
TBRNCursor* TBRNQuery::prepareAndExecute() {
  if (SQL.Count() == 0) DatabaseError("No SQL statement specified");
  try {
    SetPrepared(true);
    if (GetDataSource() != nullptr) setParamsFromDataSource();
    return executeStatement();
  } catch (const std::exception&) {
    RaiseAsComponentError();
  }
}

// The saved handlers are restored on both the normal and the exception path, so the session's own
// reports return after every run. executing_ is true only during the run, and ProgressInstalled
// reads it. Output values are copied back before the plan and statistics are read.
TBRNCursor* TBRNQuery::executeStatement() {
  statement_->RequestSensitive = requestSensitive_;
  TBRNSessionManager* manager = GetDatabase()->GetSession()->SessionManager();
  // The reports reach this query only while its statement runs; whatever
  // the session had installed comes back afterwards.
  const TBRNSessionEvents saved = manager->Events;
  // Clearing first means a report this query has no handler for is dropped during the run, not
  // sent to the session's handler.
  manager->Events.OnProgress = nullptr;
  manager->Events.OnStatusMessage = nullptr;
  manager->Events.OnLogMessage = nullptr;
  if (OnProgress)
    manager->Events.OnProgress = [this](int32_t percent, bool& proceed) {
      OnProgress(this, percent, proceed);
    };
  if (OnStatusMessage)
    manager->Events.OnStatusMessage = [this](const std::string& text) {
      OnStatusMessage(this, text);
    };
  if (OnLogMessage)
    manager->Events.OnLogMessage = [this](const std::string& text) { OnLogMessage(this, text); };
  executing_ = true;
  TBRNCursor* cursor = nullptr;
  try {
    ParamsToEngineValues(Params, *statement_->Params);
    cursor = statement_->ExecuteStatement();
    EngineValuesToParams(Params, *statement_->Params);
  } catch (...) {
    executing_ = false;
    manager->Events.OnProgress = saved.OnProgress;
    manager->Events.OnStatusMessage = saved.OnStatusMessage;
    manager->Events.OnLogMessage = saved.OnLogMessage;
    throw;
  }
  executing_ = false;
  manager->Events.OnProgress = saved.OnProgress;
  manager->Events.OnStatusMessage = saved.OnStatusMessage;
  manager->Events.OnLogMessage = saved.OnLogMessage;
  // A read-only result cursor leaves the query read-only until SetReadOnly(false).
  if (cursor != nullptr && cursor->ReadOnly) readOnly_ = true;
  std::string plan;
  statement_->GetPlan(plan);
  Plan.Clear();
  if (!plan.empty()) Plan.Add(plan);
  rowsAffected_ = statement_->GetRowsAffected();
  // The statement's figure is divided by 1000; for example, 2500 gives 2.5.
  executionTime_ = statement_->GetExecutionTime() / 1000.0;
  executionResult_ = statement_->GetExecutionResult();
  return cursor;
}

// False without a database, session or manager, and false outside a run, since executing_ is set
// only inside executeStatement.
bool TBRNQuery::ProgressInstalled() const {
  if (GetDatabase() == nullptr || GetDatabase()->GetSession() == nullptr) return false;
  TBRNSessionManager* manager = GetDatabase()->GetSession()->SessionManager();
  return manager != nullptr && executing_ && static_cast<bool>(manager->Events.OnProgress);
}

// Usage bit 0 holds the database for the run. It is released here only when preparing or executing
// fails.
void TBRNQuery::ExecSQL() {
  CheckInactive();
  SetDatabaseFlag(0, true);
  try {
    OpenWithCursor(prepareAndExecute());
  } catch (...) {
    SetDatabaseFlag(0, false);
    throw;
  }
}

// Unpreparing after the base close keeps the rule that the statement exists only while the
// database is held.
void TBRNQuery::CancelAndClose() {
  TBRNDBDataSet::CancelAndClose();
  Unprepare();
}

// When releasing a flag leaves no database held, the statement is dropped directly with the
// unprepare events. SetPrepared is not used here because it would first demand an inactive query.
bool TBRNQuery::SetDatabaseFlag(int32_t bit, bool value) {
  const bool previous = TBRNDBDataSet::SetDatabaseFlag(bit, value);
  // The statement lives on the held database only.
  if (!value && GetDatabase() == nullptr && GetPrepared()) {
    if (BeforeUnPrepare) BeforeUnPrepare(this);
    statement_.reset();
    if (AfterUnPrepare) AfterUnPrepare(this);
  }
  return previous;
}

// ---- Master and detail

TDataSet* TBRNQueryDataLink::GetDetailDataSet() {
  return &query_;
}

// Reruns the detail only when it is already open; a closed detail stays closed.
void TBRNQueryDataLink::ActiveChanged() {
  if (query_.GetActive()) query_.MasterChanged();
}

// Only a call with no field reruns the detail; a change reported for a single field does not.
void TBRNQueryDataLink::RecordChanged(TField* field) {
  if (field == nullptr && query_.GetActive()) query_.MasterChanged();
}

void TBRNQueryDataLink::CheckBrowseMode() {
  if (query_.GetActive()) query_.CheckBrowseMode();
}

// A parameter with no master field of that name is skipped. A master field with no detail field of
// that name is still listed, so the two vectors can differ in length and are not index-aligned.
void TBRNQuery::GetDetailLinkFields(std::vector<TField*>& masterFields,
                                    std::vector<TField*>& detailFields) {
  masterFields.clear();
  detailFields.clear();
  TDataSet* master = dataLink_.GetDataSet();
  if (master == nullptr) return;
  for (int32_t i = 0; i < Params.Count(); ++i) {
    TField* masterField = master->FindField(Params.Get(i).Name);
    if (masterField == nullptr) continue;
    masterFields.push_back(masterField);
    if (TField* detailField = FindField(Params.Get(i).Name)) detailFields.push_back(detailField);
  }
}

std::string TBRNQuery::PSGetTableName() {
  return GetTableNameFromSQL(joinLines(SQL));
}

// An empty text leaves SQL as it is.
void TBRNQuery::PSSetCommandText(const std::string& text) {
  if (!text.empty()) SetSQLText(text);
}

// An empty list keeps the current parameters, but the query closes in both cases.
void TBRNQuery::PSSetParams(const TParams& params) {
  if (params.Count() > 0) CopyParams(params, Params);
  Close();
}

// The inherited order wins; only when it gives none is the ORDER BY of the joined SQL text used.
std::unique_ptr<TIndexDef> TBRNQuery::PSGetDefaultOrder() {
  std::unique_ptr<TIndexDef> order = TBRNDBDataSet::PSGetDefaultOrder();
  if (order == nullptr) order = GetIndexForOrderBy(joinLines(SQL), *this);
  return order;
}

// Only a direct cycle, where the source's dataset is this query, is refused; longer chains are not
// checked here.
void TBRNQuery::SetDataSource(TDataSource* source) {
  if (source != nullptr && source->GetDataSet() == this)
    DatabaseError("Circular data links are not allowed");
  dataLink_.SetDataSource(source);
}

// Closing and opening reruns the statement with the master's current values. Nothing happens while
// the master is closed or in dsSetKey.
void TBRNQuery::MasterChanged() {
  TDataSet* master = dataLink_.GetDataSet();
  if (master == nullptr || !master->GetActive() || master->GetState() == dsSetKey) return;
  Close();
  Open();
}

// Only unbound parameters take master values. They are marked unbound again afterwards, so the
// next run reads the master again rather than keeping the copied value.
void TBRNQuery::setParamsFromDataSource() {
  TDataSet* master = dataLink_.GetDataSet();
  if (master == nullptr) return;
  for (int32_t i = 0; i < Params.Count(); ++i) {
    TParam& param = Params.Get(i);
    if (param.Bound) continue;
    TField& field = master->FieldByName(param.Name);
    AssignParamFromField(param, field);
    param.Bound = false;
  }
}

// The whole parameter list, not only the outputs, is copied back, so the caller's list is replaced
// by the query's after the run. Every such run is request-sensitive.
int32_t ExecSQLThrough(TBRNQuery& query, const std::string& sessionName,
                       const std::string& databaseName, const std::string& sql, TParams* params) {
  query.Close();
  query.SetSessionName(sessionName);
  query.SetDatabaseName(databaseName);
  query.SetSQLText(sql);
  query.SetRequestSensitive(true);
  if (params != nullptr) CopyParams(*params, query.Params);
  query.ExecSQL();
  const int32_t rows = query.GetRowsAffected();
  if (params != nullptr) CopyParams(query.Params, *params);
  return rows;
}

}  // namespace brn
