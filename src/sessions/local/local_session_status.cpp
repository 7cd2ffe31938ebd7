// Status texts, log events and the lock and statistics snapshots of a local
// session.

#include "sessions/local/local_session_manager.h"

#include <cstdint>
#include <string>

#include "foundation/locks/log_manager.h"
#include "foundation/text/environment.h"
#include "foundation/text/exception.h"
#include "foundation/text/number_text.h"
#include "foundation/text/string_helpers.h"
#include "foundation/types/date_time.h"
#include "metadata/config/databases.h"
#include "sessions/databases/local_database_manager.h"
#include "sessions/local/local_log_manager.h"
#include "sql/tree/expr.h"

namespace brn {

namespace {

// The words of one kind of operation in its three status texts.
struct StatusWords {
  const char* Starting;    // "Creating"
  const char* Noun;        // "creation"
  const char* Participle;  // "created"
};

// Each of these word sets is passed by reference to objectText, pairText or storeFileText, which
// place Starting, Noun and Participle into their three templates. All three words of a set must
// read correctly there. For example, kSaveUpdatesWords yields "The updates save of the <type>
// <name> did not complete".
constexpr StatusWords kCreateWords{"Creating", "creation", "created"};
constexpr StatusWords kAlterWords{"Altering", "alteration", "altered"};
constexpr StatusWords kDropWords{"Dropping", "drop", "dropped"};
// kRenameWords and kFileRenameWords hold the same three words but are separate constants. Editing
// one does not change the texts built from the other.
constexpr StatusWords kRenameWords{"Renaming", "rename", "renamed"};
constexpr StatusWords kEmptyWords{"Emptying", "empty", "emptied"};
constexpr StatusWords kVerifyWords{"Verifying", "verify", "verified"};
constexpr StatusWords kOptimizeWords{"Optimizing", "optimization", "optimized"};
constexpr StatusWords kImportWords{"Importing", "import", "imported"};
constexpr StatusWords kExportWords{"Exporting", "export", "exported"};
// Starting may be several words. "Backing up" is followed by " the <type> <name>...", so the
// phrase reads as one verb.
constexpr StatusWords kBackupWords{"Backing up", "back up", "backed up"};
constexpr StatusWords kRestoreWords{"Restoring", "restore", "restored"};
constexpr StatusWords kMigrateWords{"Migrating", "migrate", "migrated"};
constexpr StatusWords kPublishWords{"Publishing", "publish", "published"};
constexpr StatusWords kUnpublishWords{"Unpublishing", "unpublish", "unpublished"};
constexpr StatusWords kSaveUpdatesWords{"Saving updates for", "updates save", "saved"};
constexpr StatusWords kLoadUpdatesWords{"Loading updates for", "updates load", "loaded"};
constexpr StatusWords kCompareWords{"Comparing", "comparison", "compared"};
constexpr StatusWords kFileCopyWords{"Copying", "copy", "copied"};
constexpr StatusWords kFileRenameWords{"Renaming", "rename", "renamed"};
constexpr StatusWords kFileDeleteWords{"Deleting", "deletion", "deleted"};
constexpr StatusWords kGrantWords{"Granting", "grant", "granted"};
constexpr StatusWords kRevokeWords{"Revoking", "revoke", "revoked"};

// Errors that another session's change causes; never worth more than a
// warning.
constexpr int32_t kRowModifiedError = 1008;
// WriteLogEvent compares error codes against these two values before its category filter runs.
constexpr int32_t kRowNotVisibleError = 1010;

// The object is dereferenced without a check, so every caller of typeOf and nameOf must pass a
// non-null object.
std::string typeOf(const TBRNConfigObject* object) {
  return object->GetObjectTypeName();
}
std::string nameOf(const TBRNConfigObject* object) {
  return object->GetName();
}

// The common texts: "<Verb> the <type> <name>...", "The <noun> of the
// <type> <name> did not complete", "The <type> <name> was <participle>
// successfully". A detail shows in the starting text only.
std::string objectText(TBRNOperationStage stage, const StatusWords& words,
                       const TBRNConfigObject* object, const std::string& detail) {
  // Only osStarting and osNotCompleted get their own text. Every other stage value falls to the
  // default branch and reads as success.
  switch (stage) {
    case osStarting: {
      std::string name = nameOf(object);
      // The detail is joined to the name with " - ". For a type text "table", name "orders" and
      // detail "indexes", the starting text is "Altering the table orders - indexes...". An empty
      // detail adds nothing.
      if (!detail.empty()) name += " - " + detail;
      return FormatText("%s the %s %s...", {words.Starting, typeOf(object), name});
    }
    // The not-completed and success texts ignore the detail, so only the starting text ever shows
    // it.
    case osNotCompleted:
      return FormatText("The %s of the %s %s did not complete",
                        {words.Noun, typeOf(object), nameOf(object)});
    default:
      return FormatText("The %s %s was %s successfully",
                        {typeOf(object), nameOf(object), words.Participle});
  }
}

// The texts of an operation that joins two things: "<Verb> the <a> <b>
// <link> the <c> <d>...", "The <noun> of the <a> <b> <link> the <c> <d>
// did not complete", "The <a> <b> was <participle> successfully <link> the
// <c> <d>".
std::string pairText(TBRNOperationStage stage, const StatusWords& words, const std::string& link,
                     const std::string& firstType, const std::string& firstName,
                     const std::string& secondType, const std::string& secondName) {
  // The link is spliced into the format text itself rather than passed as a value. It must
  // therefore hold no %s of its own, or the values would shift. Callers here pass only "to" and
  // "on".
  switch (stage) {
    case osStarting:
      return FormatText("%s the %s %s " + link + " the %s %s...",
                        {words.Starting, firstType, firstName, secondType, secondName});
    case osNotCompleted:
      return FormatText("The %s of the %s %s " + link + " the %s %s did not complete",
                        {words.Noun, firstType, firstName, secondType, secondName});
    // In the success text the participle sits after the first name and before the link. Granting
    // the privilege SELECT on a table named orders reads "The privilege SELECT was granted
    // successfully on the table orders".
    default:
      return FormatText("The %s %s was %s successfully " + link + " the %s %s",
                        {firstType, firstName, words.Participle, secondType, secondName});
  }
}

// The texts of a file in a store: "<Verb> the file <file> in the <type>
// <name>...", "The <noun> of the file <file> in the <type> <name> did not
// complete", "The file <file> in the <type> <name> was <participle>
// successfully".
std::string storeFileText(TBRNOperationStage stage, const StatusWords& words,
                          const TBRNConfigObject* store, const std::string& fileName) {
  // The file name comes before the store's type and name in all three texts. The store supplies
  // only its type and name.
  switch (stage) {
    case osStarting:
      return FormatText("%s the file %s in the %s %s...",
                        {words.Starting, fileName, typeOf(store), nameOf(store)});
    case osNotCompleted:
      return FormatText("The %s of the file %s in the %s %s did not complete",
                        {words.Noun, fileName, typeOf(store), nameOf(store)});
    default:
      return FormatText("The file %s in the %s %s was %s successfully",
                        {fileName, typeOf(store), nameOf(store), words.Participle});
  }
}

// Milliseconds as seconds in decimal text: 1500 gives "1.5".
std::string secondsText(int64_t elapsedMs) {
  // The milliseconds are scaled by 10 before CurrencyToString. Following the example above, 1500
  // becomes 15000 and reads as "1.5", so the function reads its input in ten-thousandths.
  return CurrencyToString(elapsedMs * 10);
}

}  // namespace

// ---- Status texts

void TBRNLocalSessionManager::ReportCreateStatus(TBRNOperationStage stage,
                                                 const TBRNConfigObject* object) {
  // The empty detail keeps the starting text free of the " - " suffix. Only the alter and verify
  // reports forward a caller's detail.
  StatusMessage(objectText(stage, kCreateWords, object, {}), false);
}

// Alter is one of the two reports whose detail reaches objectText. It shows only at osStarting.
void TBRNLocalSessionManager::ReportAlterStatus(TBRNOperationStage stage,
                                                const TBRNConfigObject* object,
                                                const std::string& detail) {
  StatusMessage(objectText(stage, kAlterWords, object, detail), false);
}

void TBRNLocalSessionManager::ReportDropStatus(TBRNOperationStage stage,
                                               const TBRNConfigObject* object) {
  StatusMessage(objectText(stage, kDropWords, object, {}), false);
}

void TBRNLocalSessionManager::ReportRenameStatus(TBRNOperationStage stage,
                                                 const TBRNConfigObject* object) {
  StatusMessage(objectText(stage, kRenameWords, object, {}), false);
}

void TBRNLocalSessionManager::ReportEmptyStatus(TBRNOperationStage stage,
                                                const TBRNConfigObject* object) {
  StatusMessage(objectText(stage, kEmptyWords, object, {}), false);
}

// Like alter, verify forwards its detail, which appears only in the "Verifying ..." text.
void TBRNLocalSessionManager::ReportVerifyStatus(TBRNOperationStage stage,
                                                 const TBRNConfigObject* object,
                                                 const std::string& detail) {
  StatusMessage(objectText(stage, kVerifyWords, object, detail), false);
}

void TBRNLocalSessionManager::ReportOptimizeStatus(TBRNOperationStage stage,
                                                   const TBRNConfigObject* object) {
  StatusMessage(objectText(stage, kOptimizeWords, object, {}), false);
}

void TBRNLocalSessionManager::ReportImportStatus(TBRNOperationStage stage,
                                                 const TBRNConfigObject* object) {
  StatusMessage(objectText(stage, kImportWords, object, {}), false);
}

void TBRNLocalSessionManager::ReportExportStatus(TBRNOperationStage stage,
                                                 const TBRNConfigObject* object) {
  StatusMessage(objectText(stage, kExportWords, object, {}), false);
}

void TBRNLocalSessionManager::ReportBackupStatus(TBRNOperationStage stage,
                                                 const TBRNConfigObject* object) {
  StatusMessage(objectText(stage, kBackupWords, object, {}), false);
}

void TBRNLocalSessionManager::ReportRestoreStatus(TBRNOperationStage stage,
                                                  const TBRNConfigObject* object) {
  StatusMessage(objectText(stage, kRestoreWords, object, {}), false);
}

void TBRNLocalSessionManager::ReportMigrateStatus(TBRNOperationStage stage,
                                                  const TBRNConfigObject* object) {
  StatusMessage(objectText(stage, kMigrateWords, object, {}), false);
}

void TBRNLocalSessionManager::ReportPublishStatus(TBRNOperationStage stage,
                                                  const TBRNConfigObject* object) {
  StatusMessage(objectText(stage, kPublishWords, object, {}), false);
}

void TBRNLocalSessionManager::ReportUnpublishStatus(TBRNOperationStage stage,
                                                    const TBRNConfigObject* object) {
  StatusMessage(objectText(stage, kUnpublishWords, object, {}), false);
}

void TBRNLocalSessionManager::ReportSaveUpdatesStatus(TBRNOperationStage stage,
                                                      const TBRNConfigObject* object) {
  StatusMessage(objectText(stage, kSaveUpdatesWords, object, {}), false);
}

void TBRNLocalSessionManager::ReportLoadUpdatesStatus(TBRNOperationStage stage,
                                                      const TBRNConfigObject* object) {
  StatusMessage(objectText(stage, kLoadUpdatesWords, object, {}), false);
}

// Both objects give their own type and name, so the starting text reads "Comparing the <type>
// <name> to the <type> <name>...". Either object being null is not allowed, because typeOf and
// nameOf dereference it.
void TBRNLocalSessionManager::ReportCompareStatus(TBRNOperationStage stage,
                                                  const TBRNConfigObject* object,
                                                  const TBRNConfigObject* other) {
  StatusMessage(pairText(stage, kCompareWords, "to", typeOf(object), nameOf(object), typeOf(other),
                         nameOf(other)),
                false);
}

// Copy, rename and delete of a file differ only in their word set. All three share storeFileText.
void TBRNLocalSessionManager::ReportFileCopyStatus(TBRNOperationStage stage,
                                                   const TBRNConfigObject* store,
                                                   const std::string& fileName) {
  StatusMessage(storeFileText(stage, kFileCopyWords, store, fileName), false);
}

void TBRNLocalSessionManager::ReportFileRenameStatus(TBRNOperationStage stage,
                                                     const TBRNConfigObject* store,
                                                     const std::string& fileName) {
  StatusMessage(storeFileText(stage, kFileRenameWords, store, fileName), false);
}

void TBRNLocalSessionManager::ReportFileDeleteStatus(TBRNOperationStage stage,
                                                     const TBRNConfigObject* store,
                                                     const std::string& fileName) {
  StatusMessage(storeFileText(stage, kFileDeleteWords, store, fileName), false);
}

// The literal "privilege" stands as the first type and the privilege name as the first name. The
// object being granted on fills the second pair after "on".
void TBRNLocalSessionManager::ReportGrantPrivilegeStatus(TBRNOperationStage stage,
                                                         const TBRNConfigObject* object,
                                                         const std::string& privilegeName) {
  StatusMessage(pairText(stage, kGrantWords, "on", "privilege", privilegeName, typeOf(object),
                         nameOf(object)),
                false);
}

// This mirrors the grant report with kRevokeWords. The link stays "on", so the success text reads
// "The privilege <p> was revoked successfully on the <type> <name>".
void TBRNLocalSessionManager::ReportRevokePrivilegeStatus(TBRNOperationStage stage,
                                                          const TBRNConfigObject* object,
                                                          const std::string& privilegeName) {
  StatusMessage(pairText(stage, kRevokeWords, "on", "privilege", privilegeName, typeOf(object),
                         nameOf(object)),
                false);
}

// The role's type and name come first and the user's second, joined by "on". The order of the two
// arguments decides which object leads the text.
void TBRNLocalSessionManager::ReportGrantRoleStatus(TBRNOperationStage stage,
                                                    const TBRNConfigObject* role,
                                                    const TBRNConfigObject* user) {
  StatusMessage(
      pairText(stage, kGrantWords, "on", typeOf(role), nameOf(role), typeOf(user), nameOf(user)),
      false);
}

// This is the revoke counterpart of ReportGrantRoleStatus, with the same argument order and link.
void TBRNLocalSessionManager::ReportRevokeRoleStatus(TBRNOperationStage stage,
                                                     const TBRNConfigObject* role,
                                                     const TBRNConfigObject* user) {
  StatusMessage(
      pairText(stage, kRevokeWords, "on", typeOf(role), nameOf(role), typeOf(user), nameOf(user)),
      false);
}

// The success template is reused with the setting name first and "setting" as the type word,
// giving "The <name> setting was set successfully". There is no stage, so no starting or failure
// text exists for settings.
void TBRNLocalSessionManager::ReportSettingSet(const std::string& name) {
  StatusMessage(FormatText("The %s %s was %s successfully", {name, "setting", "set"}), false);
}

// Reset, enabled and disabled have no stage parameter. They only ever emit the success template,
// with a fixed participle.
void TBRNLocalSessionManager::ReportReset(const TBRNConfigObject* object) {
  StatusMessage(
      FormatText("The %s %s was %s successfully", {typeOf(object), nameOf(object), "reset"}),
      false);
}

void TBRNLocalSessionManager::ReportEnabled(const TBRNConfigObject* object) {
  StatusMessage(
      FormatText("The %s %s was %s successfully", {typeOf(object), nameOf(object), "enabled"}),
      false);
}

void TBRNLocalSessionManager::ReportDisabled(const TBRNConfigObject* object) {
  StatusMessage(
      FormatText("The %s %s was %s successfully", {typeOf(object), nameOf(object), "disabled"}),
      false);
}

// The result depends on the flag alone: true gives "Fixed" and false gives "Not Fixed".
std::string TBRNLocalSessionManager::GetFixedText(bool fixed) {
  return fixed ? "Fixed" : "Not Fixed";
}

void TBRNLocalSessionManager::ReportExecutionStatus(TBRNOperationStage stage,
                                                    const TBRNExpr& statement, bool timed,
                                                    int64_t elapsedMs, bool rowsKnown,
                                                    int64_t rowsAffected) {
  // A point select costs little more than formatting its two messages:
  // none is made when StatusMessage would deliver it to nobody (inside a
  // progress bracket, or no listener). The bracket is asked first, so that
  // the callbacks are read only where a delivery would read them: a script
  // paused in the debugger swaps them on its own thread while the session
  // runs statements inside a bracket.
  if (Progress->Level != 0 || !Events.OnStatusMessage) return;
  // The statement's kind name is the only part of the statement that reaches the text.
  std::string kind = statement.GetKindName();
  std::string text;
  // The text is chosen by stage first, then by timed, then by rowsKnown. When timed is false,
  // elapsedMs, rowsKnown and rowsAffected are all ignored.
  if (stage == osStarting) {
    text = FormatText("Executing the %s...", {kind});
  } else if (stage == osNotCompleted) {
    if (!timed) {
      text = FormatText("The execution of the %s did not complete", {kind});
    } else if (rowsKnown) {
      text = FormatText(
          "The execution of the %s did not complete, %s rows were affected in %s seconds",
          {kind, BigIntToString(rowsAffected), secondsText(elapsedMs)});
    } else {
      text = FormatText("The execution of the %s did not complete and was stopped at %s seconds",
                        {kind, secondsText(elapsedMs)});
    }
  } else {
    if (!timed) {
      text = FormatText("The %s was executed successfully", {kind});
    } else if (rowsKnown) {
      text = FormatText("The %s was executed successfully, %s rows were affected in %s seconds",
                        {kind, BigIntToString(rowsAffected), secondsText(elapsedMs)});
    } else {
      text = FormatText("The %s was executed successfully in %s seconds",
                        {kind, secondsText(elapsedMs)});
    }
  }
  StatusMessage(text, false);
}

// ---- Log events

void TBRNLocalSessionManager::WriteLogEvent(int32_t category, int32_t operation, int32_t errorCode,
                                            const std::string& message) {
  // Without a log manager, or with one not opened, the call returns quietly. Nothing is written
  // and no error is raised.
  if (LogManager == nullptr || !LogManager->Opened) return;
  // The downgrade happens before the category filter. These two errors are therefore logged only
  // when warnings are enabled for the session, even if the caller passed lcError.
  if (errorCode == kRowModifiedError || errorCode == kRowNotVisibleError) category = lcWarning;
  // A category outside the lcInformation to lcError range is dropped. So is one missing from the
  // session's log-category set.
  if (category < lcInformation || category > lcError ||
      !IsInSet(SessionSettings->GetLogCategories(), category)) {
    return;
  }
  // LogEvent is a member reused for every event. Each field set here, and each one FillLogEvent
  // sets, overwrites what the previous event left.
  LogEvent.Category = category;
  LogEvent.Function = operation;
  LogEvent.ErrorCode = errorCode;
  LogEvent.Description = message;
  LogEvent.LogTimeStamp = CurrentTimestamp(false);
  // FillLogEvent adds the engine, user, process, thread and session identity. It must run before
  // WriteEvent so the written event carries them.
  FillLogEvent();
  LogManager->WriteEvent(LogEvent);
}

void TBRNLocalSessionManager::FillLogEvent() {
  // This fills only the identity fields, never category, code, description or timestamp. A caller
  // that writes LogEvent by another path must set those itself.
  LogEvent.Version = Engine->EngineVersion;
  LogEvent.Build = Engine->EngineBuild;
  LogEvent.ProductType = kEngineProductType;
  // The user name is written into LogEvent.User through the reference argument rather than
  // returned.
  GetUserName(LogEvent.User);
  LogEvent.Process = Identity;
  // The thread id is narrowed to int32_t to fit the event field.
  LogEvent.ThreadID = int32_t(Engine->Environment->GetThreadId());
  LogEvent.SessionID = Handle;
  LogEvent.SessionName = SessionName;
  LogEvent.SessionDescription = SessionDescription;
}

// ---- Lock and statistics snapshots

namespace {

// Calls visit with every open database of the session except its
// Configuration database.
template <typename TVisit>
void forEachUserDatabase(TBRNLocalSessionManager& session, TVisit visit) {
  // Iteration starts from handle 0. NextObject moves the handle forward and hands back each
  // registered object until it returns false.
  int32_t handle = 0;
  TBRNHandleObject* object = nullptr;
  while (session.Databases.NextObject(handle, object)) {
    // Objects that are not local database managers give a null cast and are skipped, as is the
    // session's Configuration database.
    auto* database = dynamic_cast<TBRNLocalDatabaseManager*>(object);
    if (database == nullptr || database == session.ConfigurationDatabase) continue;
    // Closed databases (OpenCount 0) and ones without a catalog are skipped. BuildLockList
    // dereferences the catalog, so this check must stay.
    if (database->OpenCount == 0 || database->Catalog == nullptr) continue;
    visit(*database);
  }
}

}  // namespace

// Locks are added to LockList for each user database in turn. Nothing in this method clears the
// list first, so ClearLockList is the separate step for that.
void TBRNLocalSessionManager::BuildLockList() {
  forEachUserDatabase(*this, [this](TBRNLocalDatabaseManager& database) {
    AddDatabaseLocks(LockList, database.GetDatabaseName(), database.Database, *database.Catalog,
                     database.TableManagers.get());
  });
}

void TBRNLocalSessionManager::ClearLockList() {
  LockList.Clear();
}

// Each user database adds its table statistics to StatisticsList. As with locks, this method does
// not clear the list beforehand.
void TBRNLocalSessionManager::BuildStatistics() {
  forEachUserDatabase(*this, [this](TBRNLocalDatabaseManager& database) {
    AddDatabaseStatistics(StatisticsList, database.GetDatabaseName(), database.TableManagers.get());
  });
}

void TBRNLocalSessionManager::ClearStatistics() {
  StatisticsList.Clear();
}

// This resets the counters kept by each user database's table managers. It does not touch
// StatisticsList, so a snapshot already built still holds the old figures.
void TBRNLocalSessionManager::ResetStatistics() {
  forEachUserDatabase(*this, [](TBRNLocalDatabaseManager& database) {
    ResetDatabaseStatistics(database.TableManagers.get());
  });
}

// Only this session's own handle is accepted. Any other id throws EBRNException with code 1107,
// and nothing is reset.
void TBRNLocalSessionManager::ResetSessionStatistics(int32_t sessionId) {
  if (sessionId != Handle)
    throw EBRNException(1107, FormatText("The session ID %s is no longer present on the server",
                                         {IntegerToString(sessionId)}));
  ResetStatistics();
}

}  // namespace brn
