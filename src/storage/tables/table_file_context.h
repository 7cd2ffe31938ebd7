#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/files/table_file_host.h"
#include "storage/indexes/index_file.h"
#include "storage/tables/table_locking.h"

namespace brn {

class TBRNTableLocking;
class TBRNTableManager;

// The host of the files of one TBRNTableManager: what its row, index, BLOB
// and published-updates file managers ask of their table, their session and
// the engine. It answers from the table's definition (the manager's base
// table), the engine's environment and the table's locking
// (TBRNTableLocking), and from the index layouts and row file of the
// manager's open members.
//
// The manager owns it and hands it to every file manager it makes; it is
// made before them and goes after them, so a file never outlives its host.
// The manager's table may change (a kept manager takes another working
// table's definition): every answer is taken from the table bound at the
// time of the question, nothing of it is copied here except the folder
// held from the open to the close.
//
// Used by the session's thread only.
class TBRNTableFileContext final : public TBRNTableFileHost, public TBRNIndexFileHost {
 public:
  // Neither is owned; both outlive the context.
  TBRNTableFileContext(TBRNTableManager& manager, TBRNTableLocking& locking);
  TBRNTableFileContext(const TBRNTableFileContext&) = delete;
  TBRNTableFileContext& operator=(const TBRNTableFileContext&) = delete;

  // The name of the table's schema (empty without one).
  std::string SchemaName() const;
  // GetFileTableName without a copy: the definition's name, valid while the
  // definition is.
  const std::string& FileTableName() const;
  // Every file name asks for the folder: HoldFolder keeps the folder as the
  // environment gives it now as GetFolder's answer until ReleaseFolder (the
  // manager's open to its close; a database's path cannot change while it
  // is open). Released, the folder is asked of the environment each time.
  void HoldFolder();
  void ReleaseFolder() noexcept;

  // The table's name as the errors of its rows give it: a working copy's
  // is the name of the table it is made of.
  std::string GetShownTableName() const;

  // ---- TBRNTableFileHost
  std::string GetTableName() const override;
  std::string GetFileTableName() const override;
  std::string GetTableKindName() const override;
  std::string GetFolder() const override;
  std::string FolderPathOf(std::string_view name, std::string_view extension) const override;
  uint32_t GetStructureChecksum() const override;
  bool IsEncrypted() const override;
  bool IsTransient() const override;
  bool IsTemporary() const override;
  bool IsReadOnly() const override;
  void SetReadOnly() override;
  bool SkipWriteCheck() const override;
  bool SkipStructureCheck() const override;
  // While the manager makes the table's files itself (its SetCreatingFiles).
  bool IsCreatedByEngine() const override;
  bool HoldsExclusiveLock() const override;
  bool HoldsTransactionLock() const override;
  // A Read bracket first puts back a statement journal that a statement of
  // this process left (see TBRNTableManager), before anything that
  // statement flushed is read.
  void BeginRead() override;
  // Inline with the manager (table_manager.h): asked for at every cursor move.
  inline void BeginDeferredRead() override;
  void EndRead() override { locking_.EndRead(); }
  void BeginWrite() override;
  void EndWrite() override;
  // The table locking's LastOwnWrite and OnlyOwnWritesSince.
  uint64_t OwnWriteToken() const override;
  bool OnlyOwnWritesSince(uint64_t Token) const override;
  TBRNChangeSequence OwnWriteSequence() const override;
  // The manager's TableHasChanged.
  bool TableHasChanged() override;
  const TBRNDigest& GetSignatureDigest() const override;
  bool IsValidSignature(const TBRNDigest& digest) const override;
  const TBRNDigest& GetEncryptionDigest() const override;
  std::string GetFileExtension(TBRNTableFileKind kind) const override;
  void LogMessage(const std::string& text) override;
  void WriteWarningEvent(const std::string& text) override;
  bool UpdateProgress(int32_t percent) override;
  [[noreturn]] void RaiseBackupError(const std::string& text) override;
  [[noreturn]] void RaiseRestoreError(const std::string& text) override;
  // The manager's ReportVerifyStatus.
  void ReportVerifyStatus(const std::string& detail) override;
  // std::logic_error for an End without its Begin.
  void BeginProgress() override;
  void EndProgress() override;
  void AdvanceTimestamp(int64_t timestamp) override;

  // ---- TBRNIndexFileHost: the index layouts of the manager's members (none
  // while closed) and the indexes of the definition.
  int32_t GetIndexCount() override;
  const TBRNIndexKeyLayout* GetIndexLayout(int32_t i) override;
  void SetRebuildNeeded(int32_t i, bool value) override;
  int32_t GetIndexPageSize() const override;
  int32_t GetMaxIndexBufferSize() const override;
  bool IsSystemTable() const override;
  // 0 while the manager has no row file.
  int32_t GetRowFileLastBlock() override;

 private:
  TBRNTableManager& manager_;
  TBRNTableLocking& locking_;
  // GetFolder's answer while held; empty otherwise.
  std::string folder_;
  // Progress brackets open (BeginProgress less EndProgress).
  int32_t progressDepth_ = 0;
};

}  // namespace brn
