/*
 * Turns a query's RANGE clause into row bounds and tells whether a built result still covers them;
 * Evaluate sets Start and End, which the three checks compare with BuiltEnd and TopRowsKept.
 */
#include "execution/queries/query_range.h"

#include <algorithm>
#include <climits>

#include "execution/evaluator/local_expr_evaluator.h"
#include "sql/tree/expr_token.h"
#include "sql/validator/validation_helpers.h"

namespace brn {

void TBRNQueryRange::Evaluate(TBRNExprToken* clause, TBRNLocalExprEvaluator& evaluator,
                              TBRNEvaluatorContext& context) {
  if (clause == nullptr) return;
  TBRNEvaluationScope scope(evaluator, context);
  TBRNExprToken* start = validation::argumentOrNil(clause, 0);
  TBRNExprToken* end = validation::argumentOrNil(clause, 1);
  // Reset on every call, so a clause without a start gives 1; a start of -5 clamps to 1.
  Start = 1;
  if (start != nullptr) {
    evaluator.Evaluate(start);
    if (!start->Value->GetNull())
      Start = int32_t(std::clamp<int64_t>(start->Value->GetAsBigInt(), 1, INT32_MAX));
  }
  End = -1;
  if (end != nullptr) {
    evaluator.Evaluate(end);
    if (!end->Value->GetNull())
      End = int32_t(std::clamp<int64_t>(end->Value->GetAsBigInt(), 0, INT32_MAX));
  }
}

int32_t TBRNQueryRange::SequenceEnd() const {
  return End < 0 ? INT32_MAX : End;
}

bool TBRNQueryRange::PastKeptRows() const {
  // With 10 rows kept, an End of -1 or 11 gives true, and an End of 10 gives false.
  return TopRowsKept >= 0 && (End < 0 || End > TopRowsKept);
}

bool TBRNQueryRange::PastBuiltEnd() const {
  return End > BuiltEnd || (End == -1 && BuiltEnd != -1);
}

}  // namespace brn
