#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/types/data_types.h"
#include "sql/tree/expr_operations.h"
#include "sql/tree/expr_token_kind.h"

namespace brn {

class TBRNValue;
class TBRNExprToken;

// The run-time object (a cursor or a filter) that the execution layer hangs
// on a join entry. The tree never owns it.
class TBRNExprRuntimeObject {
 public:
  virtual ~TBRNExprRuntimeObject() = default;
};

// A dynamic array of node references (views: the array owns nothing).
using TBRNExprTokens = std::vector<TBRNExprToken*>;

// What the planner notes on a node of a condition for the plan text: the
// table and index it scans, and the columns an index would have served.
// Few nodes get one, so a node keeps it apart from its own fields.
struct TBRNExprPlanNote {
  std::string ScanName;
  std::string HintColumns;
};

// The names that few nodes carry: a database qualifier (a table reference
// in another database) and an alias (select items, table references).
// Most nodes have neither, so a node makes this record on the first
// non-empty write of one of them.
struct TBRNExprNames {
  std::string DatabaseName;
  std::string Alias;

  // Made and freed with the nodes of every statement: the memory comes
  // from the blocks each thread keeps of the records it freed.
  static void* operator new(size_t Size);
  static void operator delete(void* Block, size_t Size) noexcept;
};

// The allocator of a node's argument slots: the arrays of the smallest
// capacities (8 and 16 slots, what nearly every node has) come from the
// blocks each thread keeps of the arrays it freed, the larger ones from the
// heap. Any thread may free an array another thread allocated.
struct TBRNExprSlotAllocator {
  using value_type = TBRNExprToken*;
  // Arrays of slots only.
  template <typename U>
  struct rebind {
    static_assert(std::is_same_v<U, TBRNExprToken*>);
    using other = TBRNExprSlotAllocator;
  };
  TBRNExprSlotAllocator() = default;
  TBRNExprToken** allocate(size_t Count);
  void deallocate(TBRNExprToken** Slots, size_t Count) noexcept;
  friend bool operator==(TBRNExprSlotAllocator, TBRNExprSlotAllocator) { return true; }
};

// One node of a syntax tree. Every parsed construct is a tree of these.
//
// Ownership: a node owns Left, Right, every argument and its own run-time
// value (SetOwnValue). Value, Link, JoinTable, Source, RuntimeObject and
// Parent are plain references. Destroying a node frees its own value only;
// FreeExprTree frees a whole tree.
//
// Invariant: every non-nil Left, Right and argument has Parent equal to its
// holder; every setter below keeps it.
//
// Argument positions are fixed per kind and operation: an absent optional
// clause is a nil entry at its position, never a shorter list. The argument
// capacity grows to the next multiple of 8 that holds the count and never
// shrinks.
//
// A tree belongs to one session and is used by one thread at a time.
class TBRNExprToken {
 public:
  TBRNExprToken();
  virtual ~TBRNExprToken();
  TBRNExprToken(const TBRNExprToken&) = delete;
  TBRNExprToken& operator=(const TBRNExprToken&) = delete;

  // Every statement makes and frees its tree node by node: the memory of
  // freed nodes is kept by each thread for its next nodes (another size,
  // of a derived class, comes from the heap). A node may be freed on
  // another thread than the one that made it.
  static void* operator new(size_t Size);
  static void operator delete(void* Block, size_t Size) noexcept;

  // A new, empty node of the same class (used by CopyExprTree).
  virtual TBRNExprToken* Create() const;
  // Copies every field from Text to RuntimeObject (the plan note and the
  // names record too) except the argument capacity and Value; references are
  // copied as they are (Parent too), and Source becomes Source.
  // WithChildren: Left, Right and the arguments move from Source to this
  // node (re-parented; Source is left without operands and arguments, so
  // they never have two owners). Otherwise this node gets nil operands and
  // as many nil arguments as Source has. The operands and arguments this
  // node had are freed with their subtrees: a caller that still needs one
  // takes it out first (SetLeft(nullptr) and the like). Source itself may be
  // one of them (a node taking over an operand's fields and children): it is
  // not freed but left to the caller, and this node keeps its own Parent.
  // Source may not be this node nor lie deeper in a subtree this node would
  // free (std::invalid_argument, nothing changed).
  virtual void Assign(TBRNExprToken* Source, bool WithChildren);
  // Assign without children: Source is only read.
  void Assign(const TBRNExprToken* Source);
  // Compares the fields of this one node (operands and arguments are not
  // looked at): Kind, Operation, Variant, DataType, SubType, Size, Scale,
  // Collation and PartialLength exactly, DatabaseName, SchemaName, Alias and
  // Name ignoring case. With CompareLiterals the Text of a constant must match
  // too: exactly for a character constant (a literal changed from 'a' to 'A'
  // is a change), ignoring case for any other literal (TRUE and true, X'1f'
  // and X'1F'). Other is not nil.
  virtual bool Equals(const TBRNExprToken* Other, bool CompareLiterals) const;
  // The memory of this node alone: instance size, its strings, its names
  // record, its plan note, its argument slots (capacity, not count) and a
  // contained Value.
  virtual int64_t OwnMemorySize() const;
  // The memory of the whole subtree (OwnMemorySize summed without recursion).
  int64_t MemorySize() const;

  // Operands; the setters do not free a previous operand.
  TBRNExprToken* Left() const { return FLeft; }
  TBRNExprToken* Right() const { return FRight; }
  void SetLeft(TBRNExprToken* Node);
  void SetRight(TBRNExprToken* Node);

  // Arguments. Positions outside the list throw std::out_of_range.
  int32_t ArgumentCount() const { return int32_t(FArguments.size()); }
  int32_t ArgumentCapacity() const { return FArgumentCapacity; }
  // Inline: the validator and the execution read arguments some hundreds
  // of times a statement.
  TBRNExprToken* Argument(int32_t Index) const {
    if (Index < 0 || Index >= ArgumentCount()) raiseArgumentIndex();
    return FArguments[size_t(Index)];
  }
  std::span<TBRNExprToken* const> Arguments() const { return FArguments; }
  // Appends (nil allowed).
  void AddArgument(TBRNExprToken* Node);
  // Inserts at Index (0..ArgumentCount), shifting the following ones up.
  void InsertArgument(int32_t Index, TBRNExprToken* Node);
  // Removes without freeing, shifting the following ones down.
  void DeleteArgument(int32_t Index);
  // Replaces without freeing the old argument.
  void SetArgument(int32_t Index, TBRNExprToken* Node);
  // Sets the count; new positions are nil and the caller fills them. Dropped
  // positions are forgotten, not freed.
  void SetArgumentCount(int32_t Count);

  // Data type; each setter acts only when the new value differs and keeps the
  // descriptor consistent through the data-type rules.
  void SetDataType(TBRNDataTypeCode NewType);
  void SetSubType(TBRNDataSubType NewSubType);
  void SetSize(int32_t NewSize);
  void SetScale(int32_t NewScale);
  // Copies DataType, SubType, Size, Scale and Collation from Other; a
  // tkDynamicParam that gets a variable Char or Bytes type keeps Size 0.
  void AssignDataType(const TBRNExprToken* Other);
  // A character node with a non-zero subtype becomes variable (subtype 0).
  void MakeVarying();
  bool IsCaseInsensitive() const;
  void SetCaseInsensitive(bool Flag);
  void SetAccentInsensitive(bool Flag);
  void SetKanaInsensitive(bool Flag);
  void SetWidthInsensitive(bool Flag);
  // A constant of type NULL whose Text is "NULL" (any case).
  bool IsNullConstant() const;

  // Copies Line, Column and Position.
  void CopyPosition(const TBRNExprToken* Other);

  // The node's own run-time value, nullptr when it has none.
  TBRNValue* GetOwnValue() const { return FOwnValue.get(); }
  // Makes NewValue the node's own value (the previous one is freed) and
  // Value a view of it.
  void SetOwnValue(std::unique_ptr<TBRNValue> NewValue);
  // Frees the own value; Value becomes nullptr.
  void FreeValue();
  // Hands the own value to the caller (nullptr when none); Value becomes
  // nullptr and the node has no value.
  std::unique_ptr<TBRNValue> ReleaseOwnValue();

  // The planner's note: an empty one while the node has none.
  const TBRNExprPlanNote& GetPlanNote() const;
  // The note to write, made on first use.
  TBRNExprPlanNote& EditPlanNote();
  // Drops the note; the node has none afterwards.
  void ClearPlanNote() { FPlanNote.reset(); }

  // The database qualifier and the alias: empty while the node has no names
  // record. Setting an empty one on a node without a record makes none.
  const std::string& GetDatabaseName() const;
  const std::string& GetAlias() const;
  void SetDatabaseName(std::string Value);
  void SetAlias(std::string Value);

  // Fields in declared order (see the class comment for ownership).
  std::string Text;
  TBRNExprTokenKind Kind = tkNone;
  TBRNExprOperation Operation = opNone;
  int32_t Variant = 0;
  TBRNDataTypeCode DataType = dtNull;
  TBRNDataSubType SubType = 0;
  int32_t Size = 0;
  int32_t Scale = 0;
  int32_t Collation = 0;
  int32_t PartialLength = 0;
  int32_t OptimizeLevel = 0;
  int32_t CostEliminated = 0;
  int32_t RowCount = 0;
  int64_t EstimatedCost = 0;
  int32_t IndexNumber = 0;
  int32_t EvaluationOrder = 0;
  bool Parenthesized = false;
  int32_t Line = 0;
  int32_t Column = 0;
  int32_t Position = 0;
  bool Breakpoint = false;
  std::string SchemaName;
  TBRNExprToken* Link = nullptr;
  TBRNExprToken* JoinTable = nullptr;
  std::string Name;
  int32_t ObjectID = 0;
  int32_t Index = -1;
  bool Hidden = false;
  TBRNExprToken* Parent = nullptr;
  // The run-time value the node's parent reads (a view): the node's own
  // value, created once by an evaluator, or, for a column reference that
  // reads a row (RowSource), its column's value in the current row, set
  // anew on every evaluation. nullptr before the first evaluation. Parents
  // only read their operands' values; a routine writes its own node's.
  TBRNValue* Value = nullptr;
  TBRNExprRuntimeObject* RuntimeObject = nullptr;
  // The node this one was assigned from: only compared with, never written
  // through.
  const TBRNExprToken* Source = nullptr;
  // The row source, numbered when an evaluator prepares the tree: for a
  // table reference the entry of the evaluation's current rows that holds
  // its current row, for a column reference the entry whose row it reads
  // (its column's position in that row is Index). -1 when not numbered: a
  // column reference then reads its own value.
  int32_t RowSource = -1;

 private:
  [[noreturn]] static void raiseArgumentIndex();
  // The fields of Source; the children of Donor (Source itself, or nullptr
  // for nil children).
  void assign(const TBRNExprToken* Source, TBRNExprToken* Donor);
  void reserveArguments(size_t Count);

  TBRNExprToken* FLeft = nullptr;
  TBRNExprToken* FRight = nullptr;
  std::vector<TBRNExprToken*, TBRNExprSlotAllocator> FArguments;
  int32_t FArgumentCapacity = 0;
  std::unique_ptr<TBRNValue> FOwnValue;
  std::unique_ptr<TBRNExprPlanNote> FPlanNote;
  std::unique_ptr<TBRNExprNames> FNames;
};

// A deep copy of Node (nil for nil). Links and join tables inside the copy
// that pointed at a copied select item or table reference of the same query
// point at its copy; links to nodes outside the copied subtree stay. Every
// copy's Source is the node it was copied from; the copy's root has no
// Parent. Works without recursion, so any depth is fine.
TBRNExprToken* CopyExprTree(const TBRNExprToken* Node);
// Structural equality: both nil, or equal Left, Right and arguments (a nil
// facing a non-nil is unequal) and TBRNExprToken::Equals with literals
// compared. Works without recursion.
bool ExprTreesEqual(const TBRNExprToken* A, const TBRNExprToken* B);
// Frees the whole tree under Node (nil allowed) and clears the variable.
// Works without recursion.
void FreeExprTree(TBRNExprToken*& Node);

// Owns a tree that no node or expression holds (one being made, or taken
// out): frees it whole. Released once a tree takes it.
struct TBRNExprTreeFreer {
  void operator()(TBRNExprToken* Node) const { FreeExprTree(Node); }
};
using TBRNOwnedExprTree = std::unique_ptr<TBRNExprToken, TBRNExprTreeFreer>;

}  // namespace brn
