// The checks of built-in function calls and of calls of stored functions.
//
// Every check follows one pattern: validate the arguments and refuse row
// values and whole arrays among them (all arguments first), then, argument by
// argument, give a "?" the type of its position and test the argument's type
// class, and last set the node's result type. The argument positions are
// those the function grammar builds.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include "foundation/text/collation.h"
#include "foundation/text/number_text.h"
#include "sql/tree/compiled_expr.h"
#include "sql/tree/expr_token.h"
#include "sql/tree/expr_tree_algorithms.h"
#include "sql/validator/expr_validator.h"
#include "sql/validator/validation_helpers.h"

namespace brn {

using namespace type_classes;

namespace {

using validation::argumentOrNil;

// An argument the grammar always writes.
TBRNExprToken* requiredArgument(const TBRNExprToken* Node, int32_t Index) {
  // A missing argument here means the tree itself is malformed, not that the statement is wrong,
  // so it throws std::invalid_argument instead of raising a validation error. Callers use it only
  // for positions the grammar fills, and argumentOrNil for optional ones.
  TBRNExprToken* argument = argumentOrNil(Node, Index);
  if (!argument) throw std::invalid_argument("function node without its required argument");
  return argument;
}

bool isDynamicParam(const TBRNExprToken* Node) {
  // Null-safe, so callers can pass an optional argument straight in: an absent argument is simply
  // not a parameter marker.
  return Node && Node->Kind == tkDynamicParamReference;
}

// The count written as an integer literal, as a size: negative counts give
// nothing (0) and counts beyond int32 saturate, so that a declared size never
// turns negative or wraps to a small number.
std::optional<int32_t> constantCount(const TBRNExprToken* Node) {
  // Only a tkConstant whose text parses as a big integer gives a count; a column, expression or
  // parameter marker gives nullopt, and the caller then keeps the size it had. Example: "-3" gives
  // 0 and "5000000000" gives 2147483647.
  int64_t value = 0;
  if (!Node || Node->Kind != tkConstant || !TryTextToBigInt(Node->Text, false, value))
    return std::nullopt;
  return int32_t(std::clamp<int64_t>(value, 0, std::numeric_limits<int32_t>::max()));
}

int32_t multiplySizes(int32_t Count, int32_t Size) {
  // Any non-positive side means an unknown or empty size, and the product is then 0.
  if (Count <= 0 || Size <= 0) return 0;
  // The product is taken in 64 bits, so it cannot overflow before the clamp. Example: 3 copies of
  // size 10 give 30, while 70000 copies of size 70000 (4.9e9) give 2147483647.
  const int64_t product = int64_t(Count) * int64_t(Size);
  return int32_t(std::min<int64_t>(product, std::numeric_limits<int32_t>::max()));
}

// The size of a text no function result may outgrow: a size that depends
// on a value only known when the statement runs.
constexpr int32_t kUnboundedSize = std::numeric_limits<int32_t>::max();

int32_t saturatedSize(int64_t Size) {
  // Clamps into [0, kUnboundedSize], so a negative growth gives 0 and an overlong one saturates.
  return int32_t(std::clamp<int64_t>(Size, 0, kUnboundedSize));
}

// The longest text REPLACE(Find, Replacement, text of TextSize) gives: each
// occurrence of Find (a constant's own length, else at least one
// character) may become as long as Replacement's size. An unknown text
// size (0) stays unknown; a replacement of unknown size makes the result
// unbounded.
int32_t replacedTextSize(const TBRNExprToken* Find, const TBRNExprToken* Replacement,
                         int32_t TextSize) {
  // Example: a text of size 100, a constant Find of size 2 and a Replacement of size 5 allow 50
  // occurrences, each 3 longer, so the result is 100 + 150 = 250. A non-constant Find counts as
  // length 1, the worst case where every character matches: 100 + 100 × 4 = 500.
  if (TextSize <= 0) return TextSize;
  const bool constantFind = Find->Kind == tkConstant;
  const bool constantReplacement = Replacement->Kind == tkConstant;
  // A constant Find of size 0 (an empty search text) is taken to leave the text at its size.
  if (constantFind && Find->Size <= 0) return TextSize;
  // A constant replacement of size 0 does not stop here. It reaches the next test with length 0,
  // which is at most findLength, so the size stays TextSize.
  if (!constantReplacement && Replacement->Size <= 0) return kUnboundedSize;
  const int64_t findLength = constantFind ? Find->Size : 1;
  const int64_t replacementLength = Replacement->Size;
  // A replacement no longer than what it replaces cannot lengthen the text.
  if (replacementLength <= findLength) return TextSize;
  const int64_t occurrences = TextSize / findLength;
  return saturatedSize(TextSize + occurrences * (replacementLength - findLength));
}

bool isSingleField(int32_t Qualifier) {
  // True when exactly one bit is set: 16 is a single field, while 24 (16 | 8) and 0 are not.
  return Qualifier != 0 && (Qualifier & (Qualifier - 1)) == 0;
}

// Every type but NULL, with every subtype.
TBRNTypeClass anyType() {
  TBRNTypeClass result;
  // Relies on the type codes from dtChar to dtDayTimeInterval being contiguous and covering every
  // type but NULL. A new code outside that range would not be accepted as a CAST operand.
  for (int32_t type = dtChar; type <= dtDayTimeInterval; ++type) result.Types.set(size_t(type));
  // Sets every subtype bit, so only the type code restricts the class.
  result.SubTypes.set();
  return result;
}

}  // namespace

// ---- Shared steps ------------------------------------------------------------------

void TBRNExprValidator::validateFunctionArguments(TBRNExprToken* Node, int32_t First,
                                                  int32_t Count) {
  // A negative Count means every argument from First on. Otherwise the range is clipped to the
  // arguments present. Example: with 3 arguments, First 1 and Count 1 touch only index 1, and
  // First 0 and Count 5 stop at 3.
  const int32_t end =
      Count < 0 ? Node->ArgumentCount() : std::min(Node->ArgumentCount(), First + Count);
  for (int32_t i = First; i < end; ++i) {
    // Validation may turn the argument node into a comparison in place; the
    // argument slot keeps the same node object.
    TBRNExprToken* argument = Node->Argument(i);
    // Absent optional arguments leave null slots, which are skipped.
    if (!argument) continue;
    // Validation runs before the two rejections, because those look at the validated node.
    ValidateNode(argument);
    RejectRowValue(argument);
    RejectArrayReference(argument);
  }
}

void TBRNExprValidator::TypeDynamicParam(TBRNExprToken* Argument, TBRNDataTypeCode Type) {
  // Does nothing for ordinary expressions and for markers without a Link, so callers may apply it
  // to every argument without testing first.
  if (!isDynamicParam(Argument) || !Argument->Link) return;
  TBRNExprToken* param = Argument->Link;
  param->SetDataType(Type);
  // A text or bytes parameter gets the default subtype and size 0, the unknown size that the size
  // rules in this file leave alone or widen.
  if (Type == dtChar || Type == dtBytes) {
    param->SetSubType(stDefault);
    param->SetSize(0);
  }
  // Runs after the linked parameter is typed, so it sees the new type.
  CopyLinkType(Argument);
}

void TBRNExprValidator::checkSingleCharacter(TBRNExprToken* Argument) {
  // The argument is typed as text before the checks, so a marker is typed even though it is
  // refused below.
  TypeDynamicParam(Argument, dtChar);
  // Only a written constant has text to measure. Example: ' ' passes and 'ab' is refused.
  if (!isDynamicParam(Argument)) CheckKind(Argument, {tkConstant});
  CheckCharacter(Argument);
  // A parameter marker has no text to look at.
  if (isDynamicParam(Argument) || Argument->Text.size() != 1)
    RaiseInvalid(Argument, "only a single character allowed");
}

void TBRNExprValidator::checkCharacterConstant(TBRNExprToken* Option) {
  // The option is optional: absent means nothing to check.
  if (!Option) return;
  CheckKind(Option, {tkConstant});
  CheckCharacter(Option);
}

// ---- Common result type --------------------------------------------------------------

void TBRNExprValidator::TypeAlternatives(TBRNExprToken* Node, int32_t Start) {
  // The result type comes from the first argument from Start on that is neither a NULL constant
  // nor a parameter marker. Parameter markers take that type, each other argument must be
  // assignable to it, and then every argument may widen it. Example: Integer then Decimal
  // arguments give a node that starts as Integer and ends as Decimal.
  const int32_t count = Node->ArgumentCount();
  // An empty range is a malformed tree and not a statement error.
  if (Start >= count) throw std::invalid_argument("TypeAlternatives: no alternatives");
  TBRNExprToken* model = nullptr;
  for (int32_t i = Start; i < count && !model; ++i) {
    TBRNExprToken* argument = Node->Argument(i);
    if (argument && !argument->IsNullConstant() && !isDynamicParam(argument)) model = argument;
  }
  // Without a typed argument, a parameter marker is reported first, since its type would have come
  // from that argument. Otherwise all the alternatives are NULL.
  if (!model) {
    for (int32_t i = Start; i < count; ++i)
      if (isDynamicParam(Node->Argument(i)))
        RaiseInvalid(Node->Argument(i), "dynamic parameter type cannot be inferred");
    RaiseInvalid(Node->Argument(Start), "at least one of the result expressions must be non-NULL");
  }
  for (int32_t i = Start; i < count; ++i) {
    TBRNExprToken* argument = Node->Argument(i);
    // Markers are typed before the assignability loop, so they are checked with their new type.
    if (isDynamicParam(argument) && argument->Link) {
      argument->Link->AssignDataType(model);
      CopyLinkType(argument);
    }
  }
  for (int32_t i = Start; i < count; ++i) {
    TBRNExprToken* argument = Node->Argument(i);
    // The model is skipped because it is trivially assignable to itself.
    if (argument && argument != model) CheckAssignable(argument, model);
  }
  // The node starts as the model's type and can only be widened from here on.
  Node->AssignDataType(model);
  // Arguments that are NULL constants or markers carry the model's type or none, so they do not
  // widen it further.
  for (int32_t i = Start; i < count; ++i) WidenAlternativeType(Node, Node->Argument(i));
}

// Only widens and never narrows. Numbers move up SmallInt, Integer, BigInt to Decimal or Float.
// Texts and bytes take the largest size. An argument of a different, unrelated type leaves the
// node as it is.
void TBRNExprValidator::WidenAlternativeType(TBRNExprToken* Node, const TBRNExprToken* Argument) {
  if (!Argument) return;
  const TBRNDataTypeCode type = Argument->DataType;
  switch (Node->DataType) {
    case dtChar:
    case dtBytes: {
      // A LOB alternative takes over a bytes result, or a text result when the LOB is a CLOB.
      // Example: a text result and a CLOB alternative give a CLOB.
      const bool lob = type == dtLob && (Node->DataType == dtBytes || Argument->SubType == stClob);
      if (lob) {
        Node->AssignDataType(Argument);
        return;
      }
      // A text mixed with bytes, or any other type, changes nothing here. That mix was already
      // tested by CheckAssignable.
      if (type != Node->DataType) return;
      // A GUID type has one fixed length: longer or other texts make the
      // result a varying type.
      if (Node->SubType != stDefault && (Argument->SubType == stDefault ||
                                         (Node->SubType == stGuid && Argument->SubType != stGuid)))
        Node->SubType = stDefault;
      // Example: texts of size 10 and 25 give a result of size 25.
      if (Argument->Size > Node->Size) Node->SetSize(Argument->Size);
      return;
    }
    case dtSmallInt:
      if (type == dtInteger || type == dtBigInt || type == dtFloat || type == dtDecimal)
        Node->AssignDataType(Argument);
      return;
    case dtInteger:
      if (type == dtBigInt || type == dtFloat || type == dtDecimal) Node->AssignDataType(Argument);
      return;
    case dtBigInt:
      if (type == dtFloat || type == dtDecimal) Node->AssignDataType(Argument);
      return;
    case dtDecimal:
      // Float wins over Decimal. Between decimals, only the larger scale is taken.
      if (type == dtFloat)
        Node->SetDataType(dtFloat);
      else if (Argument->Scale > Node->Scale)
        Node->SetScale(Argument->Scale);
      return;
    default:
      return;
  }
}

// ---- Aggregate functions -------------------------------------------------------------

void TBRNExprValidator::ValidateAvgFunction(TBRNExprToken* Node) {
  // Only the single value argument is validated. The average keeps the argument's own type,
  // including dates and intervals.
  validateFunctionArguments(Node, 0, 1);
  TBRNExprToken* value = requiredArgument(Node, 0);
  CheckNumericDateTimeOrInterval(value);
  Node->AssignDataType(value);
}

void TBRNExprValidator::ValidateCountFunction(TBRNExprToken* Node) {
  // The argument is validated but not type-checked: any type can be counted. The range clips to
  // the arguments present, so a node without one also passes.
  validateFunctionArguments(Node, 0, 1);
  Node->SetDataType(dtInteger);
}

// Argument 0 is the listed value and argument 1 is the optional separator.
void TBRNExprValidator::ValidateListFunction(TBRNExprToken* Node) {
  validateFunctionArguments(Node, 0, 2);
  TBRNExprToken* value = requiredArgument(Node, 0);
  CheckCharacter(value);
  if (TBRNExprToken* separator = argumentOrNil(Node, 1)) CheckCharacter(separator);
  Node->SetDataType(dtLob);
  Node->SetSubType(stClob);
  // The aggregated CLOB keeps the value's collation and ignores the separator's.
  Node->Collation = value->Collation;
}

void TBRNExprValidator::ValidateMaxFunction(TBRNExprToken* Node) {
  validateFunctionArguments(Node, 0, 1);
  TBRNExprToken* value = requiredArgument(Node, 0);
  // LOB values are refused. Every other type passes, and the result keeps the argument's full
  // type.
  RejectLob(value);
  Node->AssignDataType(value);
}

void TBRNExprValidator::ValidateMinFunction(TBRNExprToken* Node) {
  // MIN shares all of MAX's rules.
  ValidateMaxFunction(Node);
}

void TBRNExprValidator::validateSumLike(TBRNExprToken* Node) {
  validateFunctionArguments(Node, 0, 1);
  TBRNExprToken* value = requiredArgument(Node, 0);
  CheckNumericOrInterval(value);
  // Totals get room to grow: SmallInt sums are Integer, Integer sums BigInt.
  Node->AssignDataType(value);
  // Example: a SUM over a SmallInt column is Integer, and over an Integer column BigInt. BigInt,
  // Decimal, Float and interval sums keep the argument's type.
  if (value->DataType == dtSmallInt)
    Node->SetDataType(dtInteger);
  else if (value->DataType == dtInteger)
    Node->SetDataType(dtBigInt);
}

void TBRNExprValidator::ValidateRunSumFunction(TBRNExprToken* Node) {
  validateSumLike(Node);
}

void TBRNExprValidator::ValidateSumFunction(TBRNExprToken* Node) {
  validateSumLike(Node);
}

void TBRNExprValidator::ValidateStdDevFunction(TBRNExprToken* Node) {
  validateFunctionArguments(Node, 0, 1);
  // Unlike AVG, only numbers are accepted, and the result is always Float.
  CheckNumeric(requiredArgument(Node, 0));
  Node->SetDataType(dtFloat);
}

void TBRNExprValidator::ValidateSumSquareFunction(TBRNExprToken* Node) {
  // The argument is validated but not type-checked. The result is Float whatever its type.
  validateFunctionArguments(Node, 0, 1);
  Node->SetDataType(dtFloat);
}

// ---- Conditional functions -------------------------------------------------------------

void TBRNExprValidator::ValidateCaseConditions(TBRNExprToken* Node) {
  // A simple CASE (its operand is argument 2 of the CASE node, validated
  // already) holds WHEN values here: each is typed as the right side of
  // "operand = value", whose truth picks the branch.
  TBRNExprToken* operand = Node->Parent ? argumentOrNil(Node->Parent, 2) : nullptr;
  // In a simple CASE only array references are refused among the values; row values are not
  // rejected here.
  if (operand) {
    for (TBRNExprToken* value : Node->Arguments()) {
      // Values whose Operation is opDefault are neither validated nor checked in this loop.
      if (!value || value->Operation == opDefault) continue;
      ValidateNode(value);
      RejectArrayReference(value);
    }
    // All the values are typed together against the operand, after each has been validated.
    typeComparedValues(operand, Node->Arguments());
    Node->SetDataType(dtBoolean);
    return;
  }
  // The list is a searched CASE here: each entry is a condition of its own.
  validateFunctionArguments(Node);
  for (TBRNExprToken* condition : Node->Arguments()) {
    if (!condition) continue;
    // A condition that is a parameter marker becomes Boolean. A Boolean or integer condition is
    // accepted.
    TypeDynamicParam(condition, dtBoolean);
    CheckBooleanOrInteger(condition);
  }
  Node->SetDataType(dtBoolean);
}

void TBRNExprValidator::ValidateCaseResults(TBRNExprToken* Node) {
  validateFunctionArguments(Node);
  // The THEN values share one result type, found as for IF and COALESCE.
  TypeAlternatives(Node, 0);
}

void TBRNExprValidator::ValidateCaseFunction(TBRNExprToken* Node) {
  // Argument 0 holds the WHEN list and argument 1 the THEN list, and each WHEN pairs with the THEN
  // at the same index.
  TBRNExprToken* conditions = requiredArgument(Node, 0);
  TBRNExprToken* results = requiredArgument(Node, 1);
  if (conditions->ArgumentCount() != results->ArgumentCount())
    throw std::invalid_argument("CASE lists of different lengths");
  // The operand is validated before the two lists. The WHEN list reads it through its Parent and
  // needs its type while being validated.
  if (TBRNExprToken* operand = argumentOrNil(Node, 2)) {
    ValidateNode(operand);
    RejectArrayReference(operand);
  }
  // Only the two lists (0 and 1) are validated here, so the operand at index 2 is neither
  // validated twice nor put through the row-value rejection.
  validateFunctionArguments(Node, 0, 2);
  // The CASE takes the common type that was computed on the THEN list.
  Node->AssignDataType(results);
  // In FilterMode the fully typed node goes to MakeTruthComparison.
  if (FilterMode) MakeTruthComparison(Node);
}

void TBRNExprValidator::ValidateIfFunction(TBRNExprToken* Node) {
  validateFunctionArguments(Node);
  // Argument 0 is the condition; the value alternatives start at argument 1.
  TBRNExprToken* condition = requiredArgument(Node, 0);
  TypeDynamicParam(condition, dtBoolean);
  CheckBooleanOrInteger(condition);
  TypeAlternatives(Node, 1);
  if (FilterMode) MakeTruthComparison(Node);
}

void TBRNExprValidator::ValidateIfNullFunction(TBRNExprToken* Node) {
  validateFunctionArguments(Node);
  // Argument 0 is validated but does not take part in the common type; the alternatives start at
  // argument 1.
  TypeAlternatives(Node, 1);
  if (FilterMode) MakeTruthComparison(Node);
}

void TBRNExprValidator::ValidateNullIfFunction(TBRNExprToken* Node) {
  // Arguments are validated one by one, not through validateFunctionArguments, because only the
  // first is refused as a row value. Array references are refused for every argument.
  for (int32_t i = 0; i < Node->ArgumentCount(); ++i) ValidateNode(Node->Argument(i));
  RejectRowValue(argumentOrNil(Node, 0));
  for (TBRNExprToken* argument : Node->Arguments()) RejectArrayReference(argument);
  // Unlike IFNULL, argument 0 is part of the common type.
  TypeAlternatives(Node, 0);
}

void TBRNExprValidator::ValidateCoalesceFunction(TBRNExprToken* Node) {
  // Zero or one argument is refused before anything is validated.
  if (Node->ArgumentCount() < 2)
    RaiseInvalid(Node, "the COALESCE function must contain more than one argument");
  validateFunctionArguments(Node);
  TypeAlternatives(Node, 0);
  if (FilterMode) MakeTruthComparison(Node);
}

// ---- CAST ----------------------------------------------------------------------------

void TBRNExprValidator::ValidateCastFunction(TBRNExprToken* Node) {
  // Only the operand goes through the argument checks. The target at index 1 is a data type node
  // and is validated on its own.
  validateFunctionArguments(Node, 0, 1);
  TBRNExprToken* operand = requiredArgument(Node, 0);
  TBRNExprToken* target = requiredArgument(Node, 1);
  ValidateDataTypeNode(target);
  // The result is exactly the target type.
  Node->AssignDataType(target);
  // A NULL constant or a parameter marker has no type to test, so any target is accepted for it.
  if (!operand->IsNullConstant() && !isDynamicParam(operand)) CheckCastOperand(operand, target);

  // Arguments 2 to 5 are optional format options. Each present one must be a character constant.
  checkCharacterConstant(argumentOrNil(Node, 2));
  if (TBRNExprToken* timeFormat = argumentOrNil(Node, 3)) {
    checkCharacterConstant(timeFormat);
    // The time format node is itself checked, and so are its two optional children.
    checkCharacterConstant(argumentOrNil(timeFormat, 0));
    checkCharacterConstant(argumentOrNil(timeFormat, 1));
  }
  if (TBRNExprToken* decimalChar = argumentOrNil(Node, 4)) {
    checkCharacterConstant(decimalChar);
    // The decimal character must be non-empty.
    if (decimalChar->Text.empty())
      RaiseInvalid(decimalChar, "the decimal character cannot be empty");
  }
  if (const TBRNExprToken* literals = argumentOrNil(Node, 5)) {
    // Only the children of the literals node are checked, not the node itself.
    checkCharacterConstant(argumentOrNil(literals, 0));
    checkCharacterConstant(argumentOrNil(literals, 1));
  }
}

void TBRNExprValidator::CheckCastOperand(TBRNExprToken* Operand, const TBRNExprToken* Target) {
  // Every static class here is built once, on first use. This first check refuses a NULL-typed
  // operand whatever the target.
  static const TBRNTypeClass kAny = anyType();
  CheckType(Operand, kAny);

  // Texts and bytes (not GUID texts) convert to everything below; the rest
  // by the target.
  constexpr int32_t kText = dtChar;
  constexpr int32_t kBytes = dtBytes;
  static const TBRNTypeClass kToNumber =
      TypeClass({kText, kBytes, dtBoolean, dtSmallInt, dtInteger, dtBigInt, dtFloat, dtDecimal},
                {stDefault, stFixed});
  static const TBRNTypeClass kToInteger =
      TypeClass({kText, kBytes, dtBoolean, dtSmallInt, dtInteger, dtBigInt, dtFloat, dtDecimal,
                 dtYearMonthInterval, dtDayTimeInterval},
                {stDefault, stFixed, 2, 4, 8, 16, 32, 64, 128});
  static const TBRNTypeClass kToDate =
      TypeClass({kText, kBytes, dtDate, dtTimestamp}, {stDefault, stFixed});
  static const TBRNTypeClass kToTime =
      TypeClass({kText, kBytes, dtTime, dtTimestamp}, {stDefault, stFixed});
  static const TBRNTypeClass kToTimestamp =
      TypeClass({kText, kBytes, dtDate, dtTime, dtTimestamp}, {stDefault, stFixed});
  static const TBRNTypeClass kToYearOrMonth =
      TypeClass({kText, kBytes, dtSmallInt, dtInteger, dtBigInt, dtYearMonthInterval},
                {stDefault, stFixed, 2, 4, 6});
  static const TBRNTypeClass kToYearToMonth =
      TypeClass({kText, kBytes, dtYearMonthInterval}, {stDefault, stFixed, 2, 4, 6});
  static const TBRNTypeClass kToDayTimeField =
      TypeClass({kText, kBytes, dtSmallInt, dtInteger, dtBigInt}, {stDefault, stFixed}) | DT;
  static const TBRNTypeClass kToDayTimeFields =
      TypeClass({kText, kBytes}, {stDefault, stFixed}) | DT;

  switch (Target->DataType) {
    // Text, bytes and LOB targets accept any operand that passed the first check.
    case dtChar:
    case dtBytes:
    case dtLob:
      return;
    case dtBoolean:
    case dtFloat:
    case dtDecimal:
      return CheckType(Operand, kToNumber);
    case dtSmallInt:
    case dtInteger:
    case dtBigInt:
      return CheckType(Operand, kToInteger);
    case dtDate:
      return CheckType(Operand, kToDate);
    case dtTime:
      return CheckType(Operand, kToTime);
    case dtTimestamp:
      return CheckType(Operand, kToTimestamp);
    case dtYearMonthInterval:
      // A target with only the year field, or only the month field, also accepts integers. Other
      // year-month targets accept only text, bytes and year-month intervals.
      return CheckType(Operand, Target->SubType == ifYear || Target->SubType == ifMonth
                                    ? kToYearOrMonth
                                    : kToYearToMonth);
    case dtDayTimeInterval:
      // A day-time target with exactly one field also accepts integers.
      return CheckType(Operand,
                       isSingleField(Target->SubType) ? kToDayTimeField : kToDayTimeFields);
    default:
      // A target type that no case handles is reported on the target node.
      RaiseInvalid(Target, "an invalid or unknown data type was specified");
  }
}

// ---- String functions ----------------------------------------------------------------

void TBRNExprValidator::ValidateConcatFunction(TBRNExprToken* Node) {
  validateFunctionArguments(Node);
  TBRNExprToken* left = requiredArgument(Node, 0);
  TBRNExprToken* right = requiredArgument(Node, 1);
  // Parameter markers on either side become text, so CONCAT of two markers is text.
  TypeDynamicParam(left, dtChar);
  CheckCharacter(left);
  TypeDynamicParam(right, dtChar);
  CheckCharacter(right);
  // The type, subtype and collation follow the rules of opAdd for the two operands. The collation
  // is derived from the left operand only.
  Node->SetDataType(
      GetBinaryResultType(opAdd, left->DataType, left->SubType, right->DataType, right->SubType));
  Node->SetSubType(GetBinaryResultSubType(opAdd, left->DataType, left->SubType, right->DataType,
                                          right->SubType));
  Node->Collation = GetBinaryResultCollation(opAdd, left->DataType, left->SubType, left->Collation);
  validation::setConcatenationSize(Node, left->Size, right->Size);
}

// Argument 0 is the text and argument 1 the count. Repeat selects REPEAT's size rule over the
// prefix rule of LEFT and RIGHT.
void TBRNExprValidator::validateStringPrefix(TBRNExprToken* Node, bool Repeat) {
  validateFunctionArguments(Node);
  TBRNExprToken* text = requiredArgument(Node, 0);
  TBRNExprToken* count = requiredArgument(Node, 1);
  TypeDynamicParam(text, dtChar);
  CheckCharacter(text);
  TypeDynamicParam(count, dtInteger);
  CheckInteger(count);
  Node->AssignDataType(text);
  // The result is made varying, since the returned length depends on the count.
  Node->MakeVarying();
  // Example: REPEAT of a size-2 text with count 3 gives size 6, and LEFT of any text with count 10
  // gives size 10. With a non-constant count, LEFT and RIGHT keep the text's size.
  if (const std::optional<int32_t> n = constantCount(count))
    Node->SetSize(Repeat ? multiplySizes(*n, text->Size) : *n);
  else if (Repeat && Node->DataType == dtChar && text->Size > 0)
    // A count known only when the statement runs: any number of copies.
    Node->SetSize(kUnboundedSize);
}

void TBRNExprValidator::ValidateLeftFunction(TBRNExprToken* Node) {
  validateStringPrefix(Node, false);
}

void TBRNExprValidator::ValidateRightFunction(TBRNExprToken* Node) {
  // RIGHT has the same size bound as LEFT.
  validateStringPrefix(Node, false);
}

void TBRNExprValidator::ValidateRepeatFunction(TBRNExprToken* Node) {
  validateStringPrefix(Node, true);
}

void TBRNExprValidator::ValidateSubstringFunction(TBRNExprToken* Node) {
  validateFunctionArguments(Node);
  TBRNExprToken* text = requiredArgument(Node, 0);
  TBRNExprToken* start = requiredArgument(Node, 1);
  // The length is optional. Without it, or when it is not a constant, the result keeps the text's
  // size.
  TBRNExprToken* length = argumentOrNil(Node, 2);
  TypeDynamicParam(text, dtChar);
  CheckCharacter(text);
  TypeDynamicParam(start, dtInteger);
  CheckInteger(start);
  if (length) {
    TypeDynamicParam(length, dtInteger);
    CheckInteger(length);
  }
  Node->AssignDataType(text);
  Node->MakeVarying();
  if (const std::optional<int32_t> n = constantCount(length)) Node->SetSize(*n);
}

void TBRNExprValidator::ValidateLengthFunction(TBRNExprToken* Node) {
  validateFunctionArguments(Node);
  TBRNExprToken* text = requiredArgument(Node, 0);
  TypeDynamicParam(text, dtChar);
  // LENGTH alone among these accepts LOBs as well as texts.
  CheckCharacterOrLob(text);
  Node->SetDataType(dtInteger);
}

void TBRNExprValidator::ValidateLowerFunction(TBRNExprToken* Node) {
  validateFunctionArguments(Node);
  TBRNExprToken* text = requiredArgument(Node, 0);
  TypeDynamicParam(text, dtChar);
  CheckCharacter(text);
  // The result keeps the text's type, size and collation.
  Node->AssignDataType(text);
}

void TBRNExprValidator::ValidateUpperFunction(TBRNExprToken* Node) {
  // UPPER shares LOWER's rules.
  ValidateLowerFunction(Node);
}

void TBRNExprValidator::ValidatePositionFunction(TBRNExprToken* Node) {
  validateFunctionArguments(Node);
  // Both arguments must be texts, and markers in either position become text.
  for (int32_t i = 0; i < 2; ++i) {
    TBRNExprToken* text = requiredArgument(Node, i);
    TypeDynamicParam(text, dtChar);
    CheckCharacter(text);
  }
  Node->SetDataType(dtInteger);
}

void TBRNExprValidator::ValidateOccursFunction(TBRNExprToken* Node) {
  // OCCURS shares POSITION's two text arguments and its Integer result.
  ValidatePositionFunction(Node);
}

void TBRNExprValidator::ValidateReplaceFunction(TBRNExprToken* Node) {
  validateFunctionArguments(Node);
  // Argument 0 is the text to find, argument 1 its replacement and argument 2 the searched text.
  for (int32_t i = 0; i < 3; ++i) {
    TBRNExprToken* text = requiredArgument(Node, i);
    TypeDynamicParam(text, dtChar);
    CheckCharacter(text);
  }
  // The result is the searched text with replacements, as long as they
  // can make it.
  Node->AssignDataType(Node->Argument(2));
  Node->MakeVarying();
  // Only a text result is re-sized; bytes keep their size. Node->Size here is the searched text's
  // size, just copied.
  if (Node->DataType == dtChar)
    Node->SetSize(replacedTextSize(Node->Argument(0), Node->Argument(1), Node->Size));
}

void TBRNExprValidator::ValidateQuotedStrFunction(TBRNExprToken* Node) {
  validateFunctionArguments(Node);
  TBRNExprToken* text = requiredArgument(Node, 0);
  TypeDynamicParam(text, dtChar);
  CheckCharacter(text);
  // The optional quote must be a one-character constant.
  if (TBRNExprToken* quote = argumentOrNil(Node, 1)) checkSingleCharacter(quote);
  Node->AssignDataType(text);
  Node->MakeVarying();
  // Two quotes around the text, each of its characters a quote doubled at
  // most.
  if (Node->DataType == dtChar && text->Size > 0)
    Node->SetSize(saturatedSize(2 * int64_t(text->Size) + 2));
}

void TBRNExprValidator::ValidateTrimFunction(TBRNExprToken* Node) {
  validateFunctionArguments(Node);
  // Argument 0 is the one-character trim character, and argument 1 the text.
  checkSingleCharacter(requiredArgument(Node, 0));
  TBRNExprToken* text = requiredArgument(Node, 1);
  TypeDynamicParam(text, dtChar);
  CheckCharacter(text);
  Node->AssignDataType(text);
  Node->MakeVarying();
}

// ---- Numeric functions -------------------------------------------------------------------

void TBRNExprValidator::validateFloatFunction(TBRNExprToken* Node) {
  validateFunctionArguments(Node);
  // Every argument present is checked, whatever its count. A function without arguments, such as
  // PI, is simply Float.
  for (TBRNExprToken* argument : Node->Arguments()) {
    if (!argument) continue;
    TypeDynamicParam(argument, dtFloat);
    CheckNumeric(argument);
  }
  Node->SetDataType(dtFloat);
}

void TBRNExprValidator::ValidateAbsFunction(TBRNExprToken* Node) {
  validateFunctionArguments(Node);
  TBRNExprToken* value = requiredArgument(Node, 0);
  // A marker becomes Float. Intervals are also accepted, and the result keeps the argument's type.
  TypeDynamicParam(value, dtFloat);
  CheckNumericOrInterval(value);
  Node->AssignDataType(value);
}

void TBRNExprValidator::ValidateAcosFunction(TBRNExprToken* Node) {
  validateFloatFunction(Node);
}
void TBRNExprValidator::ValidateAsinFunction(TBRNExprToken* Node) {
  validateFloatFunction(Node);
}
void TBRNExprValidator::ValidateAtanFunction(TBRNExprToken* Node) {
  validateFloatFunction(Node);
}
void TBRNExprValidator::ValidateAtan2Function(TBRNExprToken* Node) {
  validateFloatFunction(Node);
}
void TBRNExprValidator::ValidateCosFunction(TBRNExprToken* Node) {
  validateFloatFunction(Node);
}
void TBRNExprValidator::ValidateCotFunction(TBRNExprToken* Node) {
  validateFloatFunction(Node);
}
void TBRNExprValidator::ValidateDegreesFunction(TBRNExprToken* Node) {
  validateFloatFunction(Node);
}
void TBRNExprValidator::ValidateExpFunction(TBRNExprToken* Node) {
  validateFloatFunction(Node);
}
void TBRNExprValidator::ValidateLogFunction(TBRNExprToken* Node) {
  validateFloatFunction(Node);
}
void TBRNExprValidator::ValidateLog10Function(TBRNExprToken* Node) {
  validateFloatFunction(Node);
}
void TBRNExprValidator::ValidatePiFunction(TBRNExprToken* Node) {
  validateFloatFunction(Node);
}
void TBRNExprValidator::ValidatePowerFunction(TBRNExprToken* Node) {
  validateFloatFunction(Node);
}
void TBRNExprValidator::ValidateRadiansFunction(TBRNExprToken* Node) {
  validateFloatFunction(Node);
}
void TBRNExprValidator::ValidateSinFunction(TBRNExprToken* Node) {
  validateFloatFunction(Node);
}
void TBRNExprValidator::ValidateSqrtFunction(TBRNExprToken* Node) {
  validateFloatFunction(Node);
}
void TBRNExprValidator::ValidateTanFunction(TBRNExprToken* Node) {
  validateFloatFunction(Node);
}

// The result is Integer whatever numeric type is rounded, including Float and Decimal.
void TBRNExprValidator::ValidateCeilingFunction(TBRNExprToken* Node) {
  validateFunctionArguments(Node);
  TBRNExprToken* value = requiredArgument(Node, 0);
  TypeDynamicParam(value, dtFloat);
  CheckNumeric(value);
  Node->SetDataType(dtInteger);
}

void TBRNExprValidator::ValidateFloorFunction(TBRNExprToken* Node) {
  ValidateCeilingFunction(Node);
}

void TBRNExprValidator::ValidateSignFunction(TBRNExprToken* Node) {
  // SIGN shares CEILING's single numeric argument and Integer result.
  ValidateCeilingFunction(Node);
}

void TBRNExprValidator::ValidateRandFunction(TBRNExprToken* Node) {
  // Any count other than one (normally none) gives a Float without validating arguments.
  if (Node->ArgumentCount() != 1) {
    Node->SetDataType(dtFloat);
    return;
  }
  validateFunctionArguments(Node);
  TBRNExprToken* range = requiredArgument(Node, 0);
  TypeDynamicParam(range, dtInteger);
  CheckInteger(range);
  // With a range, the result takes the range's integer type.
  Node->AssignDataType(range);
}

void TBRNExprValidator::validateRounding(TBRNExprToken* Node) {
  validateFunctionArguments(Node);
  TBRNExprToken* value = requiredArgument(Node, 0);
  TypeDynamicParam(value, dtFloat);
  CheckNumeric(value);
  // The optional number of places must be an integer; a marker becomes Integer.
  if (TBRNExprToken* places = argumentOrNil(Node, 1)) {
    TypeDynamicParam(places, dtInteger);
    CheckInteger(places);
  }
  // The rounded result keeps the value's numeric type.
  Node->AssignDataType(value);
}

void TBRNExprValidator::ValidateRoundFunction(TBRNExprToken* Node) {
  validateRounding(Node);
}

void TBRNExprValidator::ValidateTruncateFunction(TBRNExprToken* Node) {
  validateRounding(Node);
}

// ---- Date and time functions -----------------------------------------------------------

void TBRNExprValidator::validateExtract(TBRNExprToken* Node, const TBRNTypeClass& Class) {
  validateFunctionArguments(Node);
  TBRNExprToken* value = requiredArgument(Node, 0);
  // A marker becomes a Timestamp, which every extract class accepts.
  TypeDynamicParam(value, dtTimestamp);
  CheckType(value, Class);
  Node->SetDataType(dtInteger);
}

void TBRNExprValidator::ValidateExtractYear(TBRNExprToken* Node) {
  // Each class is built once, on first call. It lists the dates, times and interval subtypes from
  // which the field can be read.
  static const TBRNTypeClass kClass = Date | Timestamp | YearMonthClass({ifYear, 6});
  validateExtract(Node, kClass);
}
void TBRNExprValidator::ValidateExtractMonth(TBRNExprToken* Node) {
  static const TBRNTypeClass kClass = Date | Timestamp | YearMonthClass({ifMonth, 6});
  validateExtract(Node, kClass);
}
void TBRNExprValidator::ValidateExtractWeek(TBRNExprToken* Node) {
  // Weeks and days of the week or year come only from dates and timestamps, not from times or
  // intervals.
  validateExtract(Node, Date | Timestamp);
}
void TBRNExprValidator::ValidateExtractDayOfWeek(TBRNExprToken* Node) {
  validateExtract(Node, Date | Timestamp);
}
void TBRNExprValidator::ValidateExtractDayOfYear(TBRNExprToken* Node) {
  validateExtract(Node, Date | Timestamp);
}
void TBRNExprValidator::ValidateExtractDay(TBRNExprToken* Node) {
  static const TBRNTypeClass kClass = Date | Timestamp | DayTimeClass({128, 192, 224, 240, 248});
  validateExtract(Node, kClass);
}
void TBRNExprValidator::ValidateExtractHour(TBRNExprToken* Node) {
  static const TBRNTypeClass kClass =
      Time | Timestamp | DayTimeClass({64, 96, 112, 120, 192, 224, 240, 248});
  validateExtract(Node, kClass);
}
void TBRNExprValidator::ValidateExtractMinute(TBRNExprToken* Node) {
  static const TBRNTypeClass kClass =
      Time | Timestamp | DayTimeClass({32, 48, 56, 96, 112, 120, 224, 240, 248});
  validateExtract(Node, kClass);
}
void TBRNExprValidator::ValidateExtractSecond(TBRNExprToken* Node) {
  static const TBRNTypeClass kClass =
      Time | Timestamp | DayTimeClass({16, 24, 48, 56, 112, 120, 240, 248});
  validateExtract(Node, kClass);
}
void TBRNExprValidator::ValidateExtractMSecond(TBRNExprToken* Node) {
  static const TBRNTypeClass kClass = Time | Timestamp | DayTimeClass({8, 24, 56, 120, 248});
  validateExtract(Node, kClass);
}

// ---- Session, cursor, statement and system functions -------------------------------------

void TBRNExprValidator::ValidateAbortedFunction(TBRNExprToken* Node) {
  // Takes no arguments and only sets the Boolean result.
  Node->SetDataType(dtBoolean);
  if (FilterMode) MakeTruthComparison(Node);
}

void TBRNExprValidator::ValidateLoadingUpdatesFunction(TBRNExprToken* Node) {
  // LOADINGUPDATES shares ABORTED's Boolean result.
  ValidateAbortedFunction(Node);
}

void TBRNExprValidator::ValidateInTransactionFunction(TBRNExprToken* Node) {
  validateFunctionArguments(Node);
  // The optional database name must be text. Unlike other text arguments, a marker here is not
  // typed first.
  if (TBRNExprToken* database = argumentOrNil(Node, 0)) CheckCharacter(database);
  Node->SetDataType(dtBoolean);
}

void TBRNExprValidator::ValidateLastIdentityFunction(TBRNExprToken* Node) {
  validateFunctionArguments(Node);
  for (int32_t i = 0; i < 2; ++i) {
    // Both names are required texts, and markers become text.
    TBRNExprToken* name = requiredArgument(Node, i);
    TypeDynamicParam(name, dtChar);
    CheckCharacter(name);
  }
  Node->SetDataType(dtInteger);
}

void TBRNExprValidator::ValidateExistsFunction(TBRNExprToken* Node) {
  validateFunctionArguments(Node);
  // The one argument must be a subquery.
  CheckKind(requiredArgument(Node, 0), {tkQuery});
  Node->SetDataType(dtBoolean);
  if (FilterMode) MakeTruthComparison(Node);
}

void TBRNExprValidator::ValidateCardinalityFunction(TBRNExprToken* Node) {
  // Validated directly, not through validateFunctionArguments, because that path refuses array
  // references, which are exactly what this function requires.
  TBRNExprToken* array = requiredArgument(Node, 0);
  ValidateNode(array);
  CheckKind(array, {tkArrayReference});
  Node->SetDataType(dtInteger);
}

void TBRNExprValidator::validateCursorFunction(TBRNExprToken* Node) {
  TBRNExprToken* cursor = requiredArgument(Node, 0);
  // The cursor reference is validated on its own for the same reason: the shared path would put it
  // through the row and array rejections.
  ValidateNode(cursor);
  CheckKind(cursor, {tkCursorReference});
}

void TBRNExprValidator::validateStatementFunction(TBRNExprToken* Node) {
  TBRNExprToken* statement = requiredArgument(Node, 0);
  // The same direct validation is used for statement references.
  ValidateNode(statement);
  CheckKind(statement, {tkStatementReference});
}

void TBRNExprValidator::ValidateBofFunction(TBRNExprToken* Node) {
  // BOF, EOF and SENSITIVE differ only in name; each checks its cursor and is Boolean.
  validateCursorFunction(Node);
  Node->SetDataType(dtBoolean);
}
void TBRNExprValidator::ValidateEofFunction(TBRNExprToken* Node) {
  validateCursorFunction(Node);
  Node->SetDataType(dtBoolean);
}
void TBRNExprValidator::ValidateSensitiveFunction(TBRNExprToken* Node) {
  validateCursorFunction(Node);
  Node->SetDataType(dtBoolean);
}
void TBRNExprValidator::ValidateRowCountFunction(TBRNExprToken* Node) {
  // ROWCOUNT and COLUMNCOUNT check their cursor and are Integer.
  validateCursorFunction(Node);
  Node->SetDataType(dtInteger);
}
void TBRNExprValidator::ValidateColumnCountFunction(TBRNExprToken* Node) {
  validateCursorFunction(Node);
  Node->SetDataType(dtInteger);
}

void TBRNExprValidator::ValidateColumnNameFunction(TBRNExprToken* Node) {
  validateCursorFunction(Node);
  // The cursor at 0 is validated separately. Only the column number at 1 goes through the shared
  // checks.
  validateFunctionArguments(Node, 1, 1);
  CheckInteger(requiredArgument(Node, 1));
  // Only the data type is set here; no size is given to the name.
  Node->SetDataType(dtChar);
}

void TBRNExprValidator::ValidateRowsAffectedFunction(TBRNExprToken* Node) {
  validateStatementFunction(Node);
  Node->SetDataType(dtInteger);
}

void TBRNExprValidator::ValidateStmtResultFunction(TBRNExprToken* Node) {
  validateStatementFunction(Node);
  Node->SetDataType(dtBoolean);
}

// ---- Calls of stored functions --------------------------------------------------------------

void TBRNExprValidator::ValidateUserFunctionCall(TBRNExprToken* Node) {
  // A function calling itself is typed from its own definition: the catalog
  // does not hold it yet while it is being created. Only a FUNCTION root
  // counts (a procedure of the same name is another object).
  TBRNExprToken* routine = EnclosingRoutine(Node);
  // The names are compared ignoring case.
  const bool recursive =
      routine && routine->Kind == tkFunctionName && TextEqualsIgnoreCase(routine->Name, Node->Name);
  if (recursive) {
    // The declared result sits as child 0 of the routine's argument 2. Without it the node keeps
    // the type it had.
    if (const TBRNExprToken* result = argumentOrNil(argumentOrNil(routine, 2), 0))
      Node->AssignDataType(result);
    Node->Index = 0;
  } else {
    // A stored function is looked up in the catalog, in the database its name qualifies.
    OpenQualifiedDatabase(Node);
    ResolveObjectName(Node, tkFunction);
  }
  // All arguments are validated before any is matched to a parameter, so the assignability checks
  // see final types.
  validateFunctionArguments(Node);
  for (int32_t i = 0; i < Node->ArgumentCount(); ++i) {
    TBRNExprToken* argument = Node->Argument(i);
    if (!argument) continue;
    // Catalog parameter nodes belong to the catalog (valid while the compile
    // runs); the check does not free them.
    TBRNExprToken* param =
        recursive ? argumentOrNil(argumentOrNil(routine, 0), i) : GetFunctionParam(Node->Name, i);
    // An argument beyond the declared parameters is refused on that argument.
    if (!param) RaiseInvalid(argument, "invalid number of parameters specified");
    if (isDynamicParam(argument) && argument->Link) {
      // A marker takes the declared parameter's type and is then checked like any other argument.
      argument->Link->AssignDataType(param);
      CopyLinkType(argument);
    }
    CheckAssignable(argument, param);
  }
  // In FilterMode the call's result is passed to MakeTruthComparison once all arguments have
  // passed.
  if (FilterMode) MakeTruthComparison(Node);
}

}  // namespace brn
