#pragma once

#include <memory>
#include <string>
#include <vector>

namespace brn {

class TBRNFileStream;
class TBRNTableManager;

// The marks that make a table's file swap (OPTIMIZE, ALTER TABLE, a change
// that rebuilds files in place) and its rename (RENAME TABLE) all or
// nothing across a crash, and the open-time recovery of either when a
// crash cut it short. The contract of each step is the one stated on the
// table manager's method of the same name, which delegates here.
//
// The swap mark: a file next to the table's files (the rows file's name
// with ".Swap") that exists from before the first file of a swap is
// touched until the change is complete; while it exists the ".Old" copies
// of the table are exactly its files before the change. It may hold a
// digest of the new definition (NoteSwapDefinition). The rename marks: one
// file beside each name's files (the rows file's name with ".Rename")
// holding the other name. Mark contents are read as untrusted bytes (a
// length is checked against the file's size).
//
// It keeps no state: each call looks at the files through the public
// interface of the table's manager (its file manager, file names, flush
// journal and old copies). Used by the manager's (the session's) thread
// only, for the length of one call.
class TBRNTableFileMarks {
 public:
  explicit TBRNTableFileMarks(TBRNTableManager& Table) : table_(Table) {}

  void BeginFileSwap(bool Durable);
  void NoteSwapDefinition();
  void StageSwapDefinition(std::vector<std::unique_ptr<TBRNFileStream>>& group);
  bool SwapDefinitionDiffers();
  void EndFileSwap();
  bool FileSwapPending();
  bool RecoverInterruptedSwap(bool Mismatch);
  void BeginFileRename(const std::string& NewName);
  void EndFileRename(const std::string& OtherName);
  bool FileRenamePending();
  std::string RenameMarkPartner(const std::string& TableName);
  bool RecoverInterruptedRename();

 private:
  std::string swapMark() const;
  // The rename mark beside the files of the table named TableName.
  std::string renameMarkOf(const std::string& TableName) const;

  TBRNTableManager& table_;
};

}  // namespace brn
