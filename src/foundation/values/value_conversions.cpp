// The converting getters and setters of TBRNValue.
#include <cmath>
#include <cstring>

#include "foundation/core/byte_order.h"
#include "foundation/types/date_time.h"
#include "foundation/types/literal_text.h"
#include "foundation/core/memory_stream.h"
#include "foundation/text/number_text.h"
#include "foundation/core/numeric_helpers.h"
#include "foundation/values/value.h"

namespace brn {

namespace {

// The widest year-month qualifier; unqualified interval text is parsed with it, and
// SetAsYearMonthInterval passes it on.
constexpr TBRNIntervalFields YearToMonth = ifYear | ifMonth;
// The widest day-time qualifier, from days down to milliseconds; unqualified day-time text and
// SetAsDayTimeInterval use it.
constexpr TBRNIntervalFields DayToMSecond = ifDay | ifHour | ifMinute | ifSecond | ifMSecond;

// True for the codes from dtSmallInt through dtDecimal inclusive; the interval getters and setters
// take plain numbers only for these types.
bool IsNumericType(TBRNDataTypeCode type) {
  return type >= dtSmallInt && type <= dtDecimal;
}

// Range checks of a float before it is truncated toward zero: NaN and
// infinities fail every one of them.
bool FloatFitsSmallInt(double x) {
  // The bounds are open and lie one past the limits, so truncation toward zero still lands in
  // range: -32768.9 passes and becomes -32768, 32767.9 becomes 32767, and 32768.0 fails.
  return x > -32769.0 && x < 32768.0;
}
bool FloatFitsInteger(double x) {
  // The same open bounds one past the int32 limits: 2147483647.5 passes and truncates to
  // 2147483647.
  return x > -2147483649.0 && x < 2147483648.0;
}
bool FitsSmallInt(int64_t n) {
  return n >= INT16_MIN && n <= INT16_MAX;
}
bool FitsInteger(int64_t n) {
  return n >= INT32_MIN && n <= INT32_MAX;
}

// The milliseconds of one unit of a single-field day-time qualifier, 0 for
// any other qualifier.
int64_t DayTimeUnit(TBRNIntervalFields qualifier) {
  // The result converts between a count of the qualifier's unit and milliseconds. For example,
  // ifMinute gives 60000, so 3 minutes are 180000 ms. Multi-field qualifiers such as DayToMSecond
  // give 0, which callers treat as "no plain number".
  switch (qualifier) {
    case ifMSecond:
      return 1;
    case ifSecond:
      return 1000;
    case ifMinute:
      return 60000;
    case ifHour:
      return 3600000;
    case ifDay:
      return MSecsPerDay;
    default:
      return 0;
  }
}

// The value's bytes in little-endian order, whatever the host order. For example, the int16 258
// gives the two bytes 2, 1.
template <typename T>
TBRNBytes RawBytes(T value) {
  TBRNBytes bytes(sizeof(T));
  StoreLittleEndian(bytes.data(), value);
  return bytes;
}

}  // namespace

// Getters.

std::string TBRNValue::GetAsString() const {
  // Each type is formatted as its literal text. Text types return their characters unchanged. Any
  // type not listed gets the conversion error.
  switch (DataType) {
    case dtChar:
      return std::string(TextView());
    case dtBytes:
    case dtLob: {
      // A CLOB is text even though it shares dtLob with binary LOBs. Every other byte type is
      // shown as a bytes literal.
      if (SubType == stClob && DataType == dtLob) return std::string(TextView());
      int32_t length = 0;
      const uint8_t* bytes = GetBytesBuffer(length);
      return FormatBytesLiteral(std::span(bytes, size_t(length)));
    }
    case dtBoolean:
      return FormatBooleanLiteral(GetBooleanData());
    case dtSmallInt:
      return IntegerToString(GetSmallIntData());
    case dtInteger:
      return IntegerToString(GetInt32Data());
    case dtBigInt:
      return BigIntToString(GetInt64Data());
    case dtFloat:
      return FormatFloatLiteral(GetFloatData());
    case dtDecimal:
      return FormatDecimalLiteral(Scale, GetDecimalData());
    case dtDate:
      return FormatDateLiteral(GetInt32Data());
    case dtTime:
      return FormatTimeLiteral(GetInt32Data(), true);
    case dtTimestamp:
      return FormatTimestampLiteral(true, GetInt64Data());
    case dtYearMonthInterval:
      return FormatYearMonthIntervalLiteral(GetInt32Data(), SubType);
    case dtDayTimeInterval:
      return FormatDayTimeIntervalLiteral(SubType, GetInt64Data());
    default:
      FailConversion("", false);
  }
}

// Numbers, dates, times and intervals come back as their raw little-endian storage: 1, 2, 4 or 8
// bytes, by the width of the data.
TBRNBytes TBRNValue::GetAsBytes() const {
  switch (DataType) {
    case dtChar:
    case dtBytes:
    case dtLob: {
      // Text is read through the character access, bytes through the byte
      // access: a subclass need not offer the one for the other's types.
      if (IsTextType()) {
        std::string_view text = TextView();
        return TBRNBytes(text.begin(), text.end());
      }
      int32_t length = 0;
      const uint8_t* bytes = GetBytesBuffer(length);
      return TBRNBytes(bytes, bytes + length);
    }
    case dtBoolean:
      // A boolean is a single byte, either 1 or 0.
      return RawBytes<uint8_t>(GetBooleanData() ? 1 : 0);
    case dtSmallInt:
      return RawBytes(GetSmallIntData());
    case dtInteger:
    case dtDate:
    case dtTime:
    case dtYearMonthInterval:
      return RawBytes(GetInt32Data());
    case dtBigInt:
    case dtTimestamp:
    case dtDayTimeInterval:
      return RawBytes(GetInt64Data());
    case dtFloat:
      return RawBytes(GetFloatData());
    case dtDecimal:
      return RawBytes(GetDecimalData());
    default:
      FailConversion("", false);
  }
}

// Only a LOB has stream data; every other type gets the conversion error with the value's own
// text.
const TBRNMemoryStream* TBRNValue::GetAsStream() const {
  if (DataType != dtLob) FailConversion(MessageText(), false);
  return GetStreamData();
}

// Text is parsed as a boolean literal, and a number is true when it is nonzero. Dates, times,
// timestamps and intervals get the conversion error. So does text that does not parse.
bool TBRNValue::GetAsBoolean() const {
  switch (DataType) {
    case dtChar:
    case dtLob: {
      bool value = false;
      if (IsTextType() && ParseBooleanLiteral(TextView(), value)) return value;
      break;
    }
    case dtBytes:
      // Bytes count as a boolean only when IsRawBytes(1) holds. The stored byte is then read as
      // the boolean data.
      if (IsRawBytes(1)) return GetBooleanData();
      break;
    case dtBoolean:
      return GetBooleanData();
    case dtSmallInt:
      return GetSmallIntData() != 0;
    case dtInteger:
      return GetInt32Data() != 0;
    case dtBigInt:
      return GetInt64Data() != 0;
    case dtFloat:
      return GetFloatData() != 0.0;
    case dtDecimal:
      return GetDecimalData() != 0;
    default:
      break;
  }
  FailConversion(MessageText(), false);
}

// Float is truncated toward zero after its own range test. Text, the wider integers, decimals and
// intervals go through GetAsBigInt, and its result must then fit in 16 bits.
int16_t TBRNValue::GetAsSmallInt() const {
  int64_t n = 0;
  switch (DataType) {
    case dtBytes:
      // Bytes convert only when IsRawBytes(2) holds; otherwise the conversion error is raised and
      // this case never reaches the float case below it.
      if (IsRawBytes(2)) return GetSmallIntData();
      FailConversion(MessageText(), false);
    case dtFloat: {
      double x = GetFloatData();
      if (!FloatFitsSmallInt(x)) FailRange(MessageText(), false);
      return int16_t(x);
    }
    case dtBoolean:
      return GetBooleanData() ? 1 : 0;
    case dtSmallInt:
      return GetSmallIntData();
    // A timestamp is refused here, although GetAsBigInt would return its raw count.
    case dtTimestamp:
      FailConversion(MessageText(), false);
    default:
      // Text, the wider integers, decimals and intervals go through BigInt.
      n = GetAsBigInt();
      break;
  }
  // A wider result is not cut to 16 bits. For example, an Integer 70000 or a decimal whose whole
  // part is 70000 raises the range error.
  if (!FitsSmallInt(n)) FailRange(MessageText(), false);
  return int16_t(n);
}

// Date and time hand back their raw int32 storage. Timestamps are refused. Anything else goes
// through GetAsBigInt and must fit in 32 bits, so a BigInt 3000000000 raises the range error.
int32_t TBRNValue::GetAsInteger() const {
  int64_t n = 0;
  switch (DataType) {
    case dtBytes:
      if (IsRawBytes(4)) return GetInt32Data();
      FailConversion(MessageText(), false);
    case dtFloat: {
      double x = GetFloatData();
      if (!FloatFitsInteger(x)) FailRange(MessageText(), false);
      return int32_t(x);
    }
    case dtInteger:
    case dtDate:
    case dtTime:
      return GetInt32Data();
    // The count of the interval's subtype unit, taken directly because a year-month interval is
    // stored in 32 bits.
    case dtYearMonthInterval:
      return GetYearMonthIntervalNumber();
    case dtTimestamp:
      FailConversion(MessageText(), false);
    default:
      n = GetAsBigInt();
      break;
  }
  if (!FitsInteger(n)) FailRange(MessageText(), false);
  return int32_t(n);
}

// Every integer-like getter funnels into this one. Text must parse as a BigInt literal, bytes must
// be raw 8, and a float must pass FloatFitsBigInt before truncation.
int64_t TBRNValue::GetAsBigInt() const {
  switch (DataType) {
    case dtChar:
    case dtLob: {
      int64_t value = 0;
      if (IsTextType()) {
        std::string_view text = TextView();
        // Digits beyond the int64 range are no BigInt literal either: the
        // conversion error, as for the setters.
        if (ParseBigIntLiteral(text, value)) return value;
      }
      break;
    }
    case dtBytes:
      if (IsRawBytes(8)) return GetInt64Data();
      break;
    case dtBoolean:
      return GetBooleanData() ? 1 : 0;
    case dtSmallInt:
      return GetSmallIntData();
    case dtInteger:
      return GetInt32Data();
    case dtBigInt:
    // A timestamp yields its raw 64-bit count unchanged.
    case dtTimestamp:
      return GetInt64Data();
    case dtFloat: {
      double x = GetFloatData();
      if (!FloatFitsBigInt(x)) FailRange(MessageText(), false);
      return int64_t(x);
    }
    case dtDecimal:
      // Integer division drops the fraction toward zero: a scaled value holding 2.7 gives 2, and
      // one holding -2.7 gives -2.
      return GetDecimalData() / DecimalScaleFactor;
    // An interval yields a count of its subtype's unit, not of months or milliseconds. An
    // hour-qualified interval of 5400000 ms, for example, gives 1.
    case dtYearMonthInterval:
      return GetYearMonthIntervalNumber();
    case dtDayTimeInterval:
      return GetDayTimeIntervalNumber();
    default:
      break;
  }
  FailConversion(MessageText(), false);
}

// The result is a scaled integer, the decimal times DecimalScaleFactor, which is the form
// GetDecimalData stores.
int64_t TBRNValue::GetAsDecimal() const {
  switch (DataType) {
    case dtChar:
    case dtLob: {
      int64_t value = 0;
      if (IsTextType() && ParseDecimalLiteral(TextView(), value)) return value;
      break;
    }
    case dtBytes:
      if (IsRawBytes(8)) return GetDecimalData();
      break;
    case dtBoolean:
      return GetBooleanData() ? DecimalScaleFactor : 0;
    case dtSmallInt:
    case dtInteger:
    case dtBigInt: {
      // The whole number is multiplied by DecimalScaleFactor. A product outside int64 raises the
      // range error instead of wrapping.
      int64_t scaled = 0;
      if (__builtin_mul_overflow(GetAsBigInt(), DecimalScaleFactor, &scaled))
        FailRange(MessageText(), false);
      return scaled;
    }
    case dtFloat: {
      // The float is scaled first and then rounded to the nearest integer. The rounded value must
      // also fit in int64, or the range error is raised.
      double x = GetFloatData() * double(DecimalScaleFactor);
      if (!FloatFitsBigInt(std::round(x))) FailRange(MessageText(), false);
      return int64_t(std::round(x));
    }
    case dtDecimal:
      return GetDecimalData();
    default:
      break;
  }
  FailConversion(MessageText(), false);
}

double TBRNValue::GetAsFloat() const {
  switch (DataType) {
    case dtChar:
    case dtLob: {
      double value = 0;
      if (IsTextType() && ParseFloatLiteral(TextView(), value)) return value;
      break;
    }
    case dtBytes:
      if (IsRawBytes(8)) return GetFloatData();
      break;
    case dtBoolean:
      return GetBooleanData() ? 1.0 : 0.0;
    case dtSmallInt:
      return GetSmallIntData();
    case dtInteger:
      return GetInt32Data();
    case dtBigInt:
      // A BigInt above 2^53 in magnitude may not be exact as a double.
      return double(GetInt64Data());
    case dtFloat:
      return GetFloatData();
    case dtDecimal:
      // The scaled integer is divided back by DecimalScaleFactor to give the decimal's value as a
      // float.
      return double(GetDecimalData()) / double(DecimalScaleFactor);
    default:
      break;
  }
  FailConversion(MessageText(), false);
}

int32_t TBRNValue::GetAsDate() const {
  switch (DataType) {
    case dtChar:
    case dtLob: {
      int32_t value = 0;
      if (IsTextType() && ParseDateLiteral(TextView(), value)) return value;
      break;
    }
    case dtBytes:
      if (IsRawBytes(4)) return GetInt32Data();
      break;
    case dtDate:
      return GetInt32Data();
    case dtTimestamp:
      // A timestamp converts to a date through TimestampToDate, leaving its time of day behind.
      return TimestampToDate(GetInt64Data());
    default:
      break;
  }
  FailConversion(MessageText(), false);
}

int32_t TBRNValue::GetAsTime() const {
  switch (DataType) {
    case dtChar:
    case dtLob: {
      int32_t value = 0;
      if (IsTextType() && ParseTimeLiteral(TextView(), value)) return value;
      break;
    }
    case dtBytes:
      if (IsRawBytes(4)) return GetInt32Data();
      break;
    case dtTime:
      return GetInt32Data();
    case dtTimestamp:
      return TimestampToTime(GetInt64Data());
    default:
      break;
  }
  FailConversion(MessageText(), false);
}

// Text is parsed as a timestamp literal, raw 8 bytes are taken as they stand, and a date or time
// is widened through DateToTimestamp or TimeToTimestamp.
int64_t TBRNValue::GetAsTimestamp() const {
  switch (DataType) {
    case dtChar:
    case dtLob: {
      int64_t value = 0;
      if (IsTextType() && ParseTimestampLiteral(TextView(), value)) return value;
      break;
    }
    case dtBytes:
      if (IsRawBytes(8)) return GetInt64Data();
      break;
    case dtDate:
      return DateToTimestamp(GetInt32Data());
    case dtTime:
      return TimeToTimestamp(GetInt32Data());
    case dtTimestamp:
      return GetInt64Data();
    default:
      break;
  }
  FailConversion(MessageText(), false);
}

// A date or time converts directly. Every other type goes through GetAsTimestamp, so that getter's
// conversions and errors apply here too.
TDateTime TBRNValue::GetAsDateTime() const {
  switch (DataType) {
    case dtDate:
      return DayNumberToDateTime(GetInt32Data());
    case dtTime:
      return TimeOfDayToDateTime(GetInt32Data());
    default:
      return TimestampMsToDateTime(GetAsTimestamp());
  }
}

// Text is parsed with the widest year-month qualifier. A plain number, after GetAsInteger's range
// test, is returned as the month count.
int32_t TBRNValue::GetAsYearMonthInterval() const {
  switch (DataType) {
    case dtChar:
    case dtLob: {
      int32_t value = 0;
      if (IsTextType() && ParseYearMonthIntervalLiteral(TextView(), YearToMonth, value))
        return value;
      break;
    }
    case dtBytes:
      if (IsRawBytes(4)) return GetInt32Data();
      break;
    case dtYearMonthInterval:
      return GetInt32Data();
    default:
      if (IsNumericType(DataType)) return GetAsInteger();
      break;
  }
  FailConversion(MessageText(), false);
}

int64_t TBRNValue::GetAsDayTimeInterval() const {
  switch (DataType) {
    case dtChar:
    case dtLob: {
      int64_t value = 0;
      if (IsTextType() && ParseDayTimeIntervalLiteral(TextView(), DayToMSecond, value))
        return value;
      break;
    }
    case dtBytes:
      if (IsRawBytes(8)) return GetInt64Data();
      break;
    case dtDayTimeInterval:
      return GetInt64Data();
    default:
      // A plain number counts days. For example, 2 becomes 2 × MSecsPerDay ms, computed in 64
      // bits, so no int32 product can overflow.
      if (IsNumericType(DataType)) return int64_t(GetAsInteger()) * MSecsPerDay;
      break;
  }
  FailConversion(MessageText(), false);
}

// Text is parsed against the given qualifier, and stored intervals are requalified to it. A number
// converts only for a single year or month qualifier.
int32_t TBRNValue::GetAsQualifiedYearMonthInterval(TBRNIntervalFields Qualifier) const {
  switch (DataType) {
    case dtChar:
    case dtLob: {
      int32_t value = 0;
      if (IsTextType() && ParseYearMonthIntervalLiteral(TextView(), Qualifier, value)) return value;
      break;
    }
    case dtBytes:
      if (IsRawBytes(4)) return RequalifyYearMonthInterval(GetInt32Data(), Qualifier);
      break;
    case dtYearMonthInterval:
      return RequalifyYearMonthInterval(GetInt32Data(), Qualifier);
    default:
      if (!IsNumericType(DataType)) break;
      if (Qualifier == ifMonth) return GetAsInteger();
      // A number of years becomes months. For example, 3 gives 36, and an int32 overflow raises
      // the range error.
      if (Qualifier == ifYear) {
        int32_t months = 0;
        if (__builtin_mul_overflow(GetAsInteger(), 12, &months)) FailRange(MessageText(), false);
        return months;
      }
      break;
  }
  FailConversion(MessageText(), false);
}

// Text is parsed against the given qualifier, and stored intervals are requalified. A number
// converts only when the qualifier is a single field with a nonzero unit.
int64_t TBRNValue::GetAsQualifiedDayTimeInterval(TBRNIntervalFields Qualifier) const {
  switch (DataType) {
    case dtChar:
    case dtLob: {
      int64_t value = 0;
      if (IsTextType() && ParseDayTimeIntervalLiteral(TextView(), Qualifier, value)) return value;
      break;
    }
    case dtBytes:
      if (IsRawBytes(8)) return RequalifyDayTimeInterval(GetInt64Data(), Qualifier);
      break;
    case dtDayTimeInterval:
      return RequalifyDayTimeInterval(GetInt64Data(), Qualifier);
    default: {
      int64_t unit = DayTimeUnit(Qualifier);
      if (!IsNumericType(DataType) || unit == 0) break;
      // Days are read in 32 bits, matching SetDayTimeIntervalNumber. The other units take the full
      // 64-bit count.
      int64_t count = Qualifier == ifDay ? GetAsInteger() : GetAsBigInt();
      int64_t ms = 0;
      // The count times its unit in milliseconds. For example, 90 minutes give 5400000, and a
      // product outside int64 raises the range error.
      if (__builtin_mul_overflow(count, unit, &ms)) FailRange(MessageText(), false);
      return ms;
    }
  }
  FailConversion(MessageText(), false);
}

// The inverse of SetYearMonthIntervalNumber: the stored months are counted in the subtype's unit,
// and any subtype other than a single year or month gets the conversion error.
int32_t TBRNValue::GetYearMonthIntervalNumber() const {
  if (DataType == dtYearMonthInterval) {
    int32_t months = GetInt32Data();
    if (SubType == ifMonth) return months;
    // Integer division truncates toward zero, so 30 months give 2 years and -30 give -2.
    if (SubType == ifYear) return months / 12;
  }
  FailConversion(MessageText(), false);
}

int64_t TBRNValue::GetDayTimeIntervalNumber() const {
  if (DataType == dtDayTimeInterval) {
    int64_t unit = DayTimeUnit(SubType);
    // The stored milliseconds divided by the subtype's unit, truncated toward zero. For example,
    // ifDay holding one and a half days gives 1.
    if (unit != 0) return GetInt64Data() / unit;
  }
  FailConversion(MessageText(), false);
}

// Setters. Each begins by making the value non-NULL (BeginSetting); a
// failure leaves the data as it was.

void TBRNValue::SetAsString(std::string_view Value) {
  // BeginSetting comes before the type test, so even a failing call runs it first.
  BeginSetting();
  switch (DataType) {
    case dtChar:
      SetStringData(Value);
      return;
    case dtBytes:
    case dtLob: {
      if (IsTextType()) {
        SetStringData(Value);
        return;
      }
      TBRNBytes bytes;
      if (!ParseBytesLiteral(Value, bytes)) break;
      SetBytesData(bytes);
      return;
    }
    case dtBoolean: {
      bool value = false;
      if (!ParseBooleanLiteral(Value, value)) break;
      SetBooleanData(value);
      return;
    }
    case dtSmallInt:
    case dtInteger:
    case dtBigInt: {
      int64_t value = 0;
      // All three integer widths parse as a BigInt literal first. Range is then checked by the
      // target width, so "70000" into a SmallInt raises the range error carrying the text.
      if (!ParseBigIntLiteral(Value, value)) break;
      if ((DataType == dtSmallInt && !FitsSmallInt(value)) ||
          (DataType == dtInteger && !FitsInteger(value)))
        FailRange(Value, true);
      if (DataType == dtSmallInt)
        SetSmallIntData(int16_t(value));
      else if (DataType == dtInteger)
        SetInt32Data(int32_t(value));
      else
        SetInt64Data(value);
      return;
    }
    case dtFloat: {
      double value = 0;
      if (!ParseFloatLiteral(Value, value)) break;
      SetFloatData(value);
      return;
    }
    case dtDecimal: {
      int64_t value = 0;
      if (!ParseDecimalLiteral(Value, value)) break;
      // The parsed decimal is brought to this value's Scale through RoundToScale before it is
      // stored.
      SetDecimalData(RoundToScale(value));
      return;
    }
    case dtDate:
    case dtTime: {
      int32_t value = 0;
      if (!(DataType == dtDate ? ParseDateLiteral(Value, value) : ParseTimeLiteral(Value, value)))
        break;
      SetInt32Data(value);
      return;
    }
    case dtTimestamp: {
      int64_t value = 0;
      if (!ParseTimestampLiteral(Value, value)) break;
      SetInt64Data(value);
      return;
    }
    case dtYearMonthInterval: {
      int32_t value = 0;
      // Interval text is parsed against this value's own SubType as the qualifier.
      if (!ParseYearMonthIntervalLiteral(Value, SubType, value)) break;
      SetInt32Data(value);
      return;
    }
    case dtDayTimeInterval: {
      int64_t value = 0;
      if (!ParseDayTimeIntervalLiteral(Value, SubType, value)) break;
      SetInt64Data(value);
      return;
    }
    default:
      break;
  }
  FailConversion(Value, true);
}

// Text types take the bytes as characters, a LOB follows its subtype, and every fixed-width type
// reads its raw little-endian storage.
void TBRNValue::SetAsBytes(std::span<const uint8_t> Value) {
  BeginSetting();
  size_t width = 0;
  switch (DataType) {
    case dtChar:
      // The bytes become characters one for one, without any check of their encoding.
      SetStringData(std::string_view(reinterpret_cast<const char*>(Value.data()), Value.size()));
      return;
    case dtBytes:
      SetBytesData(Value);
      return;
    case dtLob:
      // A CLOB takes the bytes as text, any other LOB as bytes, mirroring GetAsString.
      if (SubType == stClob)
        SetStringData(std::string_view(reinterpret_cast<const char*>(Value.data()), Value.size()));
      else
        SetBytesData(Value);
      return;
    case dtBoolean:
      width = 1;
      break;
    case dtSmallInt:
      width = 2;
      break;
    case dtInteger:
    case dtDate:
    case dtTime:
    case dtYearMonthInterval:
      width = 4;
      break;
    case dtBigInt:
    case dtTimestamp:
    case dtDayTimeInterval:
    case dtFloat:
    case dtDecimal:
      width = 8;
      break;
    default:
      break;
  }
  // A number takes the first bytes of its width; fewer bytes are no number.
  if (width == 0 || Value.size() < width) FailConversion(FormatBytesLiteral(Value), true);
  const uint8_t* raw = Value.data();
  // Bytes beyond the width are ignored, so an Integer from six bytes uses the first four.
  switch (DataType) {
    case dtBoolean:
      SetBooleanData(raw[0] != 0);
      break;
    case dtSmallInt:
      SetSmallIntData(LoadLittleEndian<int16_t>(raw));
      break;
    case dtFloat:
      SetFloatData(LoadLittleEndian<double>(raw));
      break;
    case dtDecimal:
      SetDecimalData(RoundToScale(LoadLittleEndian<int64_t>(raw)));
      break;
    default:
      // The types with no case of their own store raw data. Width 4 covers integer, date, time and
      // year-month interval, and width 8 covers bigint, timestamp and day-time interval.
      if (width == 4)
        SetInt32Data(LoadLittleEndian<int32_t>(raw));
      else
        SetInt64Data(LoadLittleEndian<int64_t>(raw));
      break;
  }
}

void TBRNValue::SetAsBoolean(bool Value) {
  BeginSetting();
  switch (DataType) {
    case dtChar:
    case dtLob:
      if (!IsTextType()) break;
      SetStringData(FormatBooleanLiteral(Value));
      return;
    case dtBytes:
      if (!IsRawBytes(1)) break;
      SetBooleanData(Value);
      return;
    case dtBoolean:
      SetBooleanData(Value);
      return;
    case dtSmallInt:
      SetSmallIntData(Value ? 1 : 0);
      return;
    case dtInteger:
      SetInt32Data(Value ? 1 : 0);
      return;
    case dtBigInt:
      SetInt64Data(Value ? 1 : 0);
      return;
    case dtFloat:
      SetFloatData(Value ? 1.0 : 0.0);
      return;
    case dtDecimal:
      SetDecimalData(Value ? DecimalScaleFactor : 0);
      return;
    default:
      break;
  }
  FailConversion(FormatBooleanLiteral(Value), true);
}

// The narrower integer setters differ from SetAsBigInt only in the raw width
// of a Byte(n) value and in the date and time types they take.
void TBRNValue::SetAsSmallInt(int16_t Value) {
  // BeginSetting runs in this method's own cases only, because SetAsBigInt begins by calling it
  // itself.
  switch (DataType) {
    case dtBytes:
      BeginSetting();
      // Bytes accept a SmallInt only when IsRawBytes(2) holds.
      if (!IsRawBytes(2)) FailConversion(IntegerToString(Value), true);
      SetSmallIntData(Value);
      return;
    case dtTimestamp:
      BeginSetting();
      FailConversion(IntegerToString(Value), true);
    default:
      SetAsBigInt(Value);
      return;
  }
}

void TBRNValue::SetAsInteger(int32_t Value) {
  switch (DataType) {
    // Fits either way: no range test (an index key's column takes the
    // integers of a lookup's key and its bounds so).
    case dtInteger:
      BeginSetting();
      SetInt32Data(Value);
      return;
    case dtBigInt:
      BeginSetting();
      SetInt64Data(Value);
      return;
    case dtBytes:
      BeginSetting();
      if (!IsRawBytes(4)) FailConversion(IntegerToString(Value), true);
      SetInt32Data(Value);
      return;
    // Date and time take the integer as their raw storage without any range test.
    case dtDate:
    case dtTime:
      BeginSetting();
      SetInt32Data(Value);
      return;
    case dtTimestamp:
      BeginSetting();
      FailConversion(IntegerToString(Value), true);
    default:
      SetAsBigInt(Value);
      return;
  }
}

// The common target of the integer setters. Each narrower type gets a range test here before it is
// stored, so nothing is silently cut.
void TBRNValue::SetAsBigInt(int64_t Value) {
  BeginSetting();
  switch (DataType) {
    case dtChar:
    case dtLob:
      if (!IsTextType()) break;
      SetStringData(BigIntToString(Value));
      return;
    case dtBytes:
      if (!IsRawBytes(8)) break;
      SetInt64Data(Value);
      return;
    case dtBoolean:
      SetBooleanData(Value > 0);
      return;
    case dtSmallInt:
      // For example, 40000 into a SmallInt raises the range error with the text "40000".
      if (!FitsSmallInt(Value)) FailRange(BigIntToString(Value), true);
      SetSmallIntData(int16_t(Value));
      return;
    case dtInteger:
      if (!FitsInteger(Value)) FailRange(BigIntToString(Value), true);
      SetInt32Data(int32_t(Value));
      return;
    case dtBigInt:
    case dtTimestamp:
      SetInt64Data(Value);
      return;
    case dtFloat:
      SetFloatData(double(Value));
      return;
    case dtDecimal: {
      int64_t scaled = 0;
      if (__builtin_mul_overflow(Value, DecimalScaleFactor, &scaled))
        FailRange(BigIntToString(Value), true);
      SetDecimalData(scaled);
      return;
    }
    // The number counts the subtype's unit: 5 into a year-qualified interval is stored as 60
    // months by SetYearMonthIntervalNumber.
    case dtYearMonthInterval:
      if (!FitsInteger(Value)) FailRange(BigIntToString(Value), true);
      SetYearMonthIntervalNumber(int32_t(Value));
      return;
    // The number is likewise scaled from the subtype's unit to milliseconds by
    // SetDayTimeIntervalNumber.
    case dtDayTimeInterval:
      SetDayTimeIntervalNumber(Value);
      return;
    default:
      break;
  }
  FailConversion(BigIntToString(Value), true);
}

// Value is a decimal in scaled form, as GetAsDecimal returns it.
void TBRNValue::SetAsDecimal(int64_t Value) {
  BeginSetting();
  switch (DataType) {
    case dtChar:
    case dtLob:
      if (!IsTextType()) break;
      SetStringData(FormatDecimalLiteral(0, Value));
      return;
    case dtBytes:
      if (!IsRawBytes(8)) break;
      SetDecimalData(Value);
      return;
    case dtBoolean:
      SetBooleanData(Value > 0);
      return;
    case dtSmallInt:
    case dtInteger:
    case dtBigInt: {
      // The fraction is dropped toward zero before the range test, so only the whole part has to
      // fit the target integer type.
      int64_t whole = Value / DecimalScaleFactor;
      if ((DataType == dtSmallInt && !FitsSmallInt(whole)) ||
          (DataType == dtInteger && !FitsInteger(whole)))
        FailRange(FormatDecimalLiteral(0, Value), true);
      if (DataType == dtSmallInt)
        SetSmallIntData(int16_t(whole));
      else if (DataType == dtInteger)
        SetInt32Data(int32_t(whole));
      else
        SetInt64Data(whole);
      return;
    }
    case dtFloat:
      SetFloatData(double(Value) / double(DecimalScaleFactor));
      return;
    case dtDecimal:
      SetDecimalData(RoundToScale(Value));
      return;
    default:
      break;
  }
  FailConversion(FormatDecimalLiteral(0, Value), true);
}

// A float converts to an integer by truncation toward zero, after the FloatFits range tests.
void TBRNValue::SetAsFloat(double Value) {
  BeginSetting();
  switch (DataType) {
    case dtChar:
    case dtLob:
      if (!IsTextType()) break;
      SetStringData(FormatFloatLiteral(Value));
      return;
    case dtBytes:
      if (!IsRawBytes(8)) break;
      SetFloatData(Value);
      return;
    case dtBoolean:
      SetBooleanData(Value > 0);
      return;
    case dtSmallInt:
      if (!FloatFitsSmallInt(Value)) FailRange(FormatFloatLiteral(Value), true);
      SetSmallIntData(int16_t(Value));
      return;
    case dtInteger:
      if (!FloatFitsInteger(Value)) FailRange(FormatFloatLiteral(Value), true);
      SetInt32Data(int32_t(Value));
      return;
    case dtBigInt:
      if (!FloatFitsBigInt(Value)) FailRange(FormatFloatLiteral(Value), true);
      SetInt64Data(int64_t(Value));
      return;
    case dtFloat:
      SetFloatData(Value);
      return;
    case dtDecimal: {
      // Checked before any rounding: RoundFloat scales by powers of ten.
      if (!FloatFitsBigInt(Value * double(DecimalScaleFactor)))
        FailRange(FormatFloatLiteral(Value), true);
      // The value is rounded to Scale digits, scaled to integer form, then rounded again to remove
      // float error left by the multiplication.
      double scaled = std::round(double(RoundFloat(Value, Scale) * DecimalScaleFactor));
      // Rounding can push a value at the edge past the int64 range, so the result is tested a
      // second time.
      if (!FloatFitsBigInt(scaled)) FailRange(FormatFloatLiteral(Value), true);
      SetDecimalData(int64_t(scaled));
      return;
    }
    default:
      break;
  }
  FailConversion(FormatFloatLiteral(Value), true);
}

void TBRNValue::SetAsDate(int32_t Day) {
  BeginSetting();
  switch (DataType) {
    case dtChar:
    case dtLob:
      if (!IsTextType()) break;
      SetStringData(FormatDateLiteral(Day));
      return;
    case dtBytes:
      if (!IsRawBytes(4)) break;
      // Bytes that pass IsRawBytes(4) store the day as raw int32, like a date.
      [[fallthrough]];
    case dtDate:
      SetInt32Data(Day);
      return;
    case dtTimestamp:
      SetInt64Data(DateToTimestamp(Day));
      return;
    default:
      break;
  }
  FailConversion(FormatDateLiteral(Day), true);
}

void TBRNValue::SetAsTime(int32_t Time) {
  BeginSetting();
  switch (DataType) {
    case dtChar:
    case dtLob:
      if (!IsTextType()) break;
      SetStringData(FormatTimeLiteral(Time, true));
      return;
    case dtBytes:
      if (!IsRawBytes(4)) break;
      [[fallthrough]];
    case dtTime:
      SetInt32Data(Time);
      return;
    case dtTimestamp:
      // A time alone fills a timestamp on the current date, as CurrentDate(false) reports it, plus
      // the time's count.
      SetInt64Data(DateToTimestamp(CurrentDate(false)) + Time);
      return;
    default:
      break;
  }
  FailConversion(FormatTimeLiteral(Time, true), true);
}

void TBRNValue::SetAsTimestamp(int64_t TS) {
  BeginSetting();
  switch (DataType) {
    case dtChar:
    case dtLob:
      if (!IsTextType()) break;
      SetStringData(FormatTimestampLiteral(true, TS));
      return;
    case dtBytes:
      if (!IsRawBytes(8)) break;
      [[fallthrough]];
    case dtTimestamp:
      SetInt64Data(TS);
      return;
    // A timestamp narrows to its date part or its time part, through TimestampToDate or
    // TimestampToTime.
    case dtDate:
      SetInt32Data(TimestampToDate(TS));
      return;
    case dtTime:
      SetInt32Data(TimestampToTime(TS));
      return;
    default:
      break;
  }
  FailConversion(FormatTimestampLiteral(true, TS), true);
}

// A date or time converts directly. Every other type goes through SetAsTimestamp, so its
// conversions and errors apply.
void TBRNValue::SetAsDateTime(TDateTime DateTime) {
  switch (DataType) {
    case dtDate:
      BeginSetting();
      SetInt32Data(DateTimeToDayNumber(DateTime));
      return;
    case dtTime:
      BeginSetting();
      SetInt32Data(DateTimeToTimeOfDay(DateTime));
      return;
    default:
      SetAsTimestamp(DateTimeToTimestampMs(DateTime));
      return;
  }
}

// An unqualified interval is one of the widest qualifier, which no number
// can hold.
void TBRNValue::SetAsYearMonthInterval(int32_t Months) {
  SetAsQualifiedYearMonthInterval(Months, YearToMonth);
}

void TBRNValue::SetAsDayTimeInterval(int64_t MS) {
  SetAsQualifiedDayTimeInterval(DayToMSecond, MS);
}

// Months is always a month count. The qualifier only decides how text is formatted and how many
// units a number receives.
void TBRNValue::SetAsQualifiedYearMonthInterval(int32_t Months, TBRNIntervalFields Qualifier) {
  BeginSetting();
  switch (DataType) {
    case dtChar:
    case dtLob:
      if (!IsTextType()) break;
      SetStringData(FormatYearMonthIntervalLiteral(Months, Qualifier));
      return;
    case dtBytes:
      if (!IsRawBytes(4)) break;
      [[fallthrough]];
    case dtYearMonthInterval:
      SetInt32Data(Months);
      return;
    default:
      if (!IsNumericType(DataType)) break;
      if (Qualifier == ifMonth) {
        SetAsInteger(Months);
        return;
      }
      if (Qualifier == ifYear) {
        // Years are whole, so months are truncated toward zero: 30 months store 2 in the number.
        SetAsInteger(Months / 12);
        return;
      }
      break;
  }
  FailConversion(FormatYearMonthIntervalLiteral(Months, Qualifier), true);
}

// MS is a count of milliseconds. For a numeric target it is divided by the qualifier's unit and
// stored as that count.
void TBRNValue::SetAsQualifiedDayTimeInterval(TBRNIntervalFields Qualifier, int64_t MS) {
  BeginSetting();
  switch (DataType) {
    case dtChar:
    case dtLob:
      if (!IsTextType()) break;
      SetStringData(FormatDayTimeIntervalLiteral(Qualifier, MS));
      return;
    case dtBytes:
      if (!IsRawBytes(8)) break;
      [[fallthrough]];
    case dtDayTimeInterval:
      SetInt64Data(MS);
      return;
    default: {
      int64_t unit = DayTimeUnit(Qualifier);
      if (!IsNumericType(DataType) || unit == 0) break;
      // Truncation toward zero: 5400000 ms with ifHour gives 1, and with ifMinute gives 90.
      int64_t count = MS / unit;
      if (Qualifier != ifDay) {
        SetAsBigInt(count);
        return;
      }
      // Days go through SetAsInteger, so a day count beyond int32 raises the range error here.
      if (!FitsInteger(count)) FailRange(BigIntToString(count), true);
      SetAsInteger(int32_t(count));
      return;
    }
  }
  FailConversion(FormatDayTimeIntervalLiteral(Qualifier, MS), true);
}

void TBRNValue::SetYearMonthIntervalNumber(int32_t Number) {
  BeginSetting();
  if (DataType == dtYearMonthInterval) {
    if (SubType == ifMonth) {
      SetInt32Data(Number);
      return;
    }
    if (SubType == ifYear) {
      int32_t months = 0;
      // Years are stored as months. For example, 5 gives 60, and an int32 overflow raises the
      // range error carrying the number's text.
      if (__builtin_mul_overflow(Number, 12, &months)) FailRange(IntegerToString(Number), true);
      SetInt32Data(months);
      return;
    }
  }
  FailConversion(MessageText(), false);
}

void TBRNValue::SetDayTimeIntervalNumber(int64_t Number) {
  BeginSetting();
  int64_t unit = DataType == dtDayTimeInterval ? DayTimeUnit(SubType) : 0;
  if (unit == 0) FailConversion(MessageText(), false);
  // Days are counted in 32 bits.
  if (SubType == ifDay && !FitsInteger(Number)) FailRange(BigIntToString(Number), true);
  int64_t ms = 0;
  // The count becomes milliseconds. For example, 3 minutes are stored as 180000, and a product
  // outside int64 raises the range error.
  if (__builtin_mul_overflow(Number, unit, &ms)) FailRange(BigIntToString(Number), true);
  SetInt64Data(ms);
}

}  // namespace brn
