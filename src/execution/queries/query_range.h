#pragma once

#include <cstdint>

namespace brn {

class TBRNEvaluatorContext;
class TBRNExprToken;
class TBRNLocalExprEvaluator;

// The RANGE of a query's execution (rows Start to End of the result,
// counted from 1) and how far the result was built for it: a plain ordered
// build may keep only the first rows, an unordered one may stop at End.
//
// Threads: used by the thread of the query manager's session.
class TBRNQueryRange {
 public:
  // Evaluates the start and end of clause (the query's RANGE marker; nothing
  // without one): a missing or NULL start is 1, a missing or NULL end none;
  // both are clamped to the row numbers.
  void Evaluate(TBRNExprToken* clause, TBRNLocalExprEvaluator& evaluator,
                TBRNEvaluatorContext& context);
  // The last row a cursor's sequence range shows.
  int32_t SequenceEnd() const;
  // Only the first rows were kept and End reaches past them: the rows left
  // out are needed.
  bool PastKeptRows() const;
  // End lies past the end the result was built for.
  bool PastBuiltEnd() const;

  int32_t Start = 1;
  // -1: no end.
  int32_t End = -1;
  // End as the last build had it.
  int32_t BuiltEnd = -1;
  // The rows the last plain build kept when it kept only the first ones in
  // order (-1: every row): a later execution whose RANGE ends beyond them
  // builds again.
  int32_t TopRowsKept = -1;
};

}  // namespace brn
