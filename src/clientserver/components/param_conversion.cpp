/*
 * Translates between the component parameter list and the engine's parameter values in both
 * directions, by type code, subtype and direction. The functions that copy into an existing list
 * pair entries by position, never by name, and stop at the shorter list. A statement run calls
 * ParamsToEngineValues before execution and EngineValuesToParams after it. A server request goes
 * the other way: EngineParamsToParams runs in TBRNServerProcedure's constructor and
 * ParamsToEngineOutput in UpdateRequest. The two type maps are not inverses; for example, ftWord
 * maps to dtInteger, which maps back to ftInteger.
 */
#include "clientserver/components/param_conversion.h"

#include "clientserver/server/server_engine_manager.h"
#include "foundation/values/param_value.h"

namespace brn {

namespace {

// True for the directions whose value comes back from an execution. The copy-back loops skip input
// and unknown parameters.
bool returnsValue(TParamType type) {
  return type == ptOutput || type == ptInputOutput || type == ptResult;
}

// The cast treats every item GetItem returns as a TBRNParamValue; callers keep index below
// GetCount().
TBRNParamValue& engineValue(const TBRNParamValues& values, int32_t index) {
  return *static_cast<TBRNParamValue*>(values.GetItem(index));
}

}  // namespace

// Char and bytes split on subtype: stFixed gives the fixed-length field type, stGuid gives ftGuid
// for both, and anything else gives the variable-length type. A LOB is a memo only for stClob.
// Both interval codes map to integer field types, so a round trip through FieldTypeToEngineType
// yields dtInteger or dtBigInt, not the interval code.
TFieldType EngineTypeToFieldType(int32_t dataType, TBRNDataSubType subType) {
  switch (dataType) {
    case dtChar:
      if (subType == stFixed) return ftFixedChar;
      if (subType == stGuid) return ftGuid;
      return ftString;
    case dtBytes:
      if (subType == stFixed) return ftBytes;
      if (subType == stGuid) return ftGuid;
      return ftVarBytes;
    case dtLob:
      return subType == stClob ? ftMemo : ftBlob;
    case dtBoolean:
      return ftBoolean;
    case dtSmallInt:
      return ftSmallint;
    case dtInteger:
    case dtYearMonthInterval:
      return ftInteger;
    case dtBigInt:
    case dtDayTimeInterval:
      return ftLargeint;
    case dtFloat:
      return ftFloat;
    case dtDecimal:
      return ftBCD;
    case dtDate:
      return ftDate;
    case dtTime:
      return ftTime;
    case dtTimestamp:
      return ftDateTime;
    default:
      return ftUnknown;
  }
}

// Several field types collapse onto one engine type (ftCurrency to dtFloat, ftGraphic to dtLob,
// ftAutoInc to dtInteger). The fixed, CLOB and GUID distinction comes only from
// FieldTypeToEngineSubType. Unlisted types give dtNull, and ParamsToEngineValues then leaves the
// value untyped.
int32_t FieldTypeToEngineType(TFieldType fieldType) {
  switch (fieldType) {
    case ftString:
    case ftFixedChar:
    case ftGuid:
      return dtChar;
    case ftBytes:
    case ftVarBytes:
      return dtBytes;
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftTypedBinary:
      return dtLob;
    case ftBoolean:
      return dtBoolean;
    case ftSmallint:
      return dtSmallInt;
    case ftInteger:
    case ftWord:
    case ftAutoInc:
      return dtInteger;
    case ftLargeint:
      return dtBigInt;
    case ftFloat:
    case ftCurrency:
      return dtFloat;
    case ftBCD:
      return dtDecimal;
    case ftDate:
      return dtDate;
    case ftTime:
      return dtTime;
    case ftDateTime:
      return dtTimestamp;
    default:
      return dtNull;
  }
}

// ftBytes and ftFixedChar both give stFixed; EngineTypeToFieldType tells them apart only by the
// engine type paired with it (dtBytes or dtChar).
TBRNDataSubType FieldTypeToEngineSubType(TFieldType fieldType) {
  switch (fieldType) {
    case ftBytes:
    case ftFixedChar:
      return stFixed;
    case ftMemo:
      return stClob;
    case ftGuid:
      return stGuid;
    default:
      return stDefault;
  }
}

TParamType EngineDirectionToParamType(int32_t direction) {
  switch (direction) {
    case pmInput:
      return ptInput;
    case pmOutput:
      return ptOutput;
    case pmInputOutput:
      return ptInputOutput;
    case pmResult:
      return ptResult;
    default:
      return ptUnknown;
  }
}

// Size carries the decimal scale only and is reset to 0 for every other type. For example, a
// dtDecimal value with scale 2 gives DataType ftBCD and Size 2.
void SetParamTypeFromEngine(TParam& param, const TBRNValue& value) {
  param.DataType = EngineTypeToFieldType(value.GetDataType(), value.GetSubType());
  param.Size = value.GetDataType() == dtDecimal ? value.GetScale() : 0;
}

void EngineParamsToParams(TParams& params, const TBRNParamValues& values) {
  // The list is rebuilt from scratch, so earlier parameters and their values are lost. The
  // engine's order becomes the parameter order that ParamsToEngineOutput later pairs by.
  params.Clear();
  for (int32_t index = 0; index < values.GetCount(); ++index) {
    const TBRNParamValue& value = engineValue(values, index);
    TParam& param =
        params.CreateParam(EngineTypeToFieldType(value.GetDataType(), value.GetSubType()),
                           value.GetName(), EngineDirectionToParamType(value.GetDirection()));
    TVariant variant;
    value.GetAsVariant(variant);
    param.SetValue(variant);
  }
}

void ParamsToEngineOutput(const TParams& params, TBRNParamValues& values) {
  // Only returned directions are written, so input values stay as the request delivered them.
  for (int32_t index = 0; index < params.Count() && index < values.GetCount(); ++index) {
    const TParam& param = params.Get(index);
    if (returnsValue(param.ParamType)) engineValue(values, index).SetAsVariant(param.GetValue());
  }
}

void ParamsToEngineValues(const TParams& params, TBRNParamValues& values) {
  // Clearing first makes output and result values go in as NULL rather than carrying a value from
  // a previous run.
  values.SetAllNull();
  for (int32_t index = 0; index < params.Count() && index < values.GetCount(); ++index) {
    const TParam& param = params.Get(index);
    TBRNParamValue& value = engineValue(values, index);
    value.SetName(param.Name);
    // A type the engine already set at prepare time is kept; the parameter's DataType and Size
    // only type a value that is still untyped. Size is the scale for decimals and the declared
    // length for char and bytes; for example, ftString with Size 20 declares length 20.
    if (value.GetDataType() == dtNull) {
      value.SetDataType(TBRNDataTypeCode(FieldTypeToEngineType(param.DataType)));
      value.SetDataSubType(FieldTypeToEngineSubType(param.DataType));
      if (value.GetDataType() == dtDecimal) {
        value.SetScale(param.Size);
      } else if (value.GetDataType() == dtChar || value.GetDataType() == dtBytes) {
        value.SetDeclaredLengthOnly(param.Size);
      }
    }
    if (param.ParamType == ptInput || param.ParamType == ptInputOutput)
      value.SetAsVariant(param.GetValue());
  }
}

// Input parameters and parameters beyond either list's count keep their current values.
void EngineValuesToParams(TParams& params, const TBRNParamValues& values) {
  for (int32_t index = 0; index < params.Count() && index < values.GetCount(); ++index) {
    TParam& param = params.Get(index);
    if (!returnsValue(param.ParamType)) continue;
    TVariant variant;
    engineValue(values, index).GetAsVariant(variant);
    param.SetValue(variant);
  }
}

// Parameters whose direction was never set become inputs; known directions are left alone.
void SetUnknownParamsToInput(TParams& params) {
  for (int32_t index = 0; index < params.Count(); ++index) {
    TParam& param = params.Get(index);
    if (param.ParamType == ptUnknown) param.ParamType = ptInput;
  }
}

// The request is held by pointer, so UpdateRequest writes into the same object; this is why the
// request must outlive the procedure.
TBRNServerProcedure::TBRNServerProcedure(TBRNServerEngineManagerProcedure& request)
    : ProcedureName(request.Name),
      Params(std::make_unique<TParams>()),
      UserName(request.UserName),
      SessionID(request.SessionID),
      request_(&request) {
  EngineParamsToParams(*Params, request.Params);
}

// Positions match the request's values because Params was built from them in the constructor. A
// handler that adds or reorders parameters shifts this pairing.
void TBRNServerProcedure::UpdateRequest() {
  ParamsToEngineOutput(*Params, request_->Params);
}

}  // namespace brn
