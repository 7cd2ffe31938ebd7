/*
 * Answers what a table's file managers ask by forwarding each question to the manager's current
 * base-table definition, the engine environment or the table locking. Only two things are kept
 * here: the folder held between HoldFolder and ReleaseFolder, and the depth of open progress
 * brackets. A read bracket first recovers a statement journal that was left behind and only then
 * enters the locking. Write brackets and own-write tokens pass straight to the locking. Index
 * questions are answered from the layouts of the manager's members and from the definition's index
 * list.
 */
#include "storage/tables/table_file_context.h"

#include <stdexcept>
#include <string>

#include "foundation/files/path_helpers.h"
#include "foundation/locks/lockable.h"
#include "metadata/catalog/indexes.h"
#include "metadata/catalog/schemas.h"
#include "metadata/catalog/tables.h"
#include "storage/rows/row_file.h"
#include "storage/tables/table_environment.h"
#include "storage/tables/table_locking.h"
#include "storage/tables/table_manager.h"

namespace brn {

TBRNTableFileContext::TBRNTableFileContext(TBRNTableManager& manager, TBRNTableLocking& locking)
    : manager_(manager), locking_(locking) {}

std::string TBRNTableFileContext::SchemaName() const {
  // A table without a schema gives an empty name, which the environment's GetSchemaFolder takes as
  // the database's own folder.
  TBRNSchema* schema = manager_.GetBaseTable()->GetSchema();
  return schema != nullptr ? schema->Name : std::string();
}

const std::string& TBRNTableFileContext::FileTableName() const {
  const TBRNBaseTable* table = manager_.GetBaseTable();
  // A transient or temporary table with a non-empty LoadedName names its files by LoadedName.
  // Every other table, or one whose LoadedName is empty, uses Name. The reference points into the
  // definition, so it is valid only while that definition lives.
  const bool stored = table->Transient || table->Temporary;
  return stored && !table->LoadedName.empty() ? table->LoadedName : table->Name;
}

void TBRNTableFileContext::HoldFolder() {
  // Clearing first matters because GetFolder returns folder_ whenever it is non-empty. Without the
  // clear, a second hold would keep the old folder instead of asking the environment again.
  folder_.clear();
  folder_ = GetFolder();
}

void TBRNTableFileContext::ReleaseFolder() noexcept {
  folder_.clear();
}

// ---------------------------------------------------------------------------
// TBRNTableFileHost

std::string TBRNTableFileContext::GetTableName() const {
  return manager_.GetBaseTable()->Name;
}

std::string TBRNTableFileContext::GetShownTableName() const {
  const TBRNBaseTable* table = manager_.GetBaseTable();
  // A working copy with a non-empty WorkingCopyOf is named after its source table. A working copy
  // without one, and any other table, shows Name.
  return table->WorkingCopy && !table->WorkingCopyOf.empty() ? table->WorkingCopyOf : table->Name;
}

std::string TBRNTableFileContext::GetFileTableName() const {
  return FileTableName();
}

std::string TBRNTableFileContext::GetTableKindName() const {
  return manager_.GetBaseTable()->GetObjectTypeName();
}

std::string TBRNTableFileContext::GetFolder() const {
  // While a folder is held it is returned as is; otherwise the environment is asked on every call.
  if (!folder_.empty()) return folder_;
  return manager_.GetEnvironment().GetSchemaFolder(SchemaName());
}

std::string TBRNTableFileContext::FolderPathOf(std::string_view name,
                                               std::string_view extension) const {
  // With no held folder, the path is built by the base host's FolderPathOf; with one, it is joined
  // directly onto the held folder.
  if (folder_.empty()) return TBRNTableFileHost::FolderPathOf(name, extension);
  return JoinFolderPath(folder_, name, extension);
}

uint32_t TBRNTableFileContext::GetStructureChecksum() const {
  return manager_.GetBaseTable()->StructureChecksum;
}

bool TBRNTableFileContext::IsEncrypted() const {
  return manager_.GetBaseTable()->Encrypted;
}

bool TBRNTableFileContext::IsTransient() const {
  return manager_.GetBaseTable()->Transient;
}

bool TBRNTableFileContext::IsTemporary() const {
  return manager_.GetBaseTable()->Temporary;
}

bool TBRNTableFileContext::IsReadOnly() const {
  return manager_.GetBaseTable()->ReadOnly;
}

void TBRNTableFileContext::SetReadOnly() {
  manager_.GetBaseTable()->ReadOnly = true;
}

bool TBRNTableFileContext::SkipWriteCheck() const {
  return manager_.GetBaseTable()->GetSkipWriteCheck();
}

bool TBRNTableFileContext::SkipStructureCheck() const {
  return manager_.GetBaseTable()->GetSkipStructureCheck();
}

bool TBRNTableFileContext::IsCreatedByEngine() const {
  return manager_.GetCreatingFiles();
}

bool TBRNTableFileContext::HoldsExclusiveLock() const {
  // GetHeldLocks is a bit set of lock types, so only the exclusive bit is tested; other held locks
  // do not affect the answer.
  return (manager_.GetBaseTable()->GetHeldLocks() & LockTypeBit(ltExclusive)) != 0;
}

bool TBRNTableFileContext::HoldsTransactionLock() const {
  return (manager_.GetBaseTable()->GetHeldLocks() & LockTypeBit(ltTransaction)) != 0;
}

void TBRNTableFileContext::BeginRead() {
  // Recovery runs before the locking's BeginRead, so nothing that an earlier statement flushed is
  // read before its journal has been put back.
  manager_.Recovery().RecoverLeftStatement();
  locking_.BeginRead();
}

void TBRNTableFileContext::BeginWrite() {
  locking_.BeginWrite();
}

void TBRNTableFileContext::EndWrite() {
  locking_.EndWrite();
}

uint64_t TBRNTableFileContext::OwnWriteToken() const {
  return locking_.LastOwnWrite();
}

bool TBRNTableFileContext::OnlyOwnWritesSince(uint64_t Token) const {
  return locking_.OnlyOwnWritesSince(Token);
}

TBRNChangeSequence TBRNTableFileContext::OwnWriteSequence() const {
  return locking_.AnnouncedSequence();
}

bool TBRNTableFileContext::TableHasChanged() {
  return manager_.TableHasChanged();
}

const TBRNDigest& TBRNTableFileContext::GetSignatureDigest() const {
  return manager_.GetEnvironment().GetSignatureDigest();
}

bool TBRNTableFileContext::IsValidSignature(const TBRNDigest& digest) const {
  return manager_.GetEnvironment().IsValidSignature(digest);
}

const TBRNDigest& TBRNTableFileContext::GetEncryptionDigest() const {
  return manager_.GetEnvironment().GetEncryptionDigest();
}

std::string TBRNTableFileContext::GetFileExtension(TBRNTableFileKind kind) const {
  return manager_.GetEnvironment().GetFileExtension(kind);
}

void TBRNTableFileContext::LogMessage(const std::string& text) {
  manager_.GetEnvironment().LogMessage(text);
}

void TBRNTableFileContext::WriteWarningEvent(const std::string& text) {
  manager_.GetEnvironment().WriteWarningEvent(text);
}

bool TBRNTableFileContext::UpdateProgress(int32_t percent) {
  return manager_.GetEnvironment().UpdateProgress(percent);
}

void TBRNTableFileContext::RaiseBackupError(const std::string& text) {
  manager_.GetEnvironment().RaiseBackupError(text);
  // The environment's method is declared noreturn. If an override returns anyway, this throw still
  // keeps this method's own noreturn promise.
  throw std::logic_error("RaiseBackupError returned");
}

void TBRNTableFileContext::RaiseRestoreError(const std::string& text) {
  manager_.GetEnvironment().RaiseRestoreError(text);
  throw std::logic_error("RaiseRestoreError returned");
}

void TBRNTableFileContext::ReportVerifyStatus(const std::string& detail) {
  manager_.ReportVerifyStatus(detail);
}

void TBRNTableFileContext::BeginProgress() {
  // The depth counts open brackets so that EndProgress can refuse an End that has no matching
  // Begin.
  ++progressDepth_;
  manager_.GetEnvironment().BeginProgress();
}

void TBRNTableFileContext::EndProgress() {
  // The check comes before the environment call, so an unmatched End never reaches the
  // environment's EndProgress.
  if (progressDepth_ <= 0) throw std::logic_error("EndProgress without BeginProgress");
  --progressDepth_;
  manager_.GetEnvironment().EndProgress();
}

void TBRNTableFileContext::AdvanceTimestamp(int64_t timestamp) {
  manager_.GetEnvironment().AdvanceTimestamp(timestamp);
}

// ---------------------------------------------------------------------------
// TBRNIndexFileHost

int32_t TBRNTableFileContext::GetIndexCount() {
  // Answers from the open members' layouts, which give 0 while the manager is closed; the size is
  // narrowed to int32_t.
  return int32_t(manager_.Members().LayoutCount());
}

const TBRNIndexKeyLayout* TBRNTableFileContext::GetIndexLayout(int32_t i) {
  return &manager_.Members().LayoutAt(i);
}

void TBRNTableFileContext::SetRebuildNeeded(int32_t i, bool value) {
  // The mark is written into the definition's i-th index, not into the members' layouts.
  manager_.GetBaseTable()->Indexes->GetItem(i)->RebuildNeeded = value;
}

int32_t TBRNTableFileContext::GetIndexPageSize() const {
  return manager_.GetBaseTable()->IndexPageSize;
}

int32_t TBRNTableFileContext::GetMaxIndexBufferSize() const {
  return manager_.GetBaseTable()->MaxIndexBufferSize;
}

bool TBRNTableFileContext::IsSystemTable() const {
  return manager_.GetBaseTable()->System;
}

int32_t TBRNTableFileContext::GetRowFileLastBlock() {
  TBRNRowsetManager* rows = manager_.GetRowsetManager();
  // A manager without a rowset manager answers 0 blocks.
  return rows != nullptr ? rows->GetBlockCount() : 0;
}

}  // namespace brn
