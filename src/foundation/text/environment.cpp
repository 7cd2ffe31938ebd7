/*
 * Builds the collation locale list from the platform's supported locales and passes system queries
 * (temp path, computer name, process and thread IDs, last error, tick count, OS version) through
 * to the platform layer, reshaping only a few results. The constructor fills the list through
 * LoadLocales, and the destructor empties it.
 */
#include "foundation/text/environment.h"

#include "foundation/text/collation.h"
#include "platform/locale_compare.h"
#include "platform/locale_table.h"
#include "platform/system_info.h"

namespace brn {

TBRNEnvironment::TBRNEnvironment() {
  LoadLocales();
}

const std::string& TBRNEnvironment::GetCollatorVersion() const {
  return LocaleCollatorVersion();
}

TBRNEnvironment::~TBRNEnvironment() {
  ClearLocales();
}

// Entry 0 is the binary collation; then the platform's locales in their
// enumeration order, the German phone-book order right after German.
void TBRNEnvironment::LoadLocales() {
  // Clearing first makes a repeated call rebuild the list instead of appending to it.
  ClearLocales();
  Locales.push_back(TBRNLocale{0, "ANSI (Binary)", "ANSI"});
  const int32_t germanGermany = MakeLanguageId(7, 1);
  for (const PlatformLocale& platformLocale : SupportedLocales()) {
    TBRNLocale locale;
    // Keeps only the low 16 bits, dropping any sort ID, so that GetLocaleAbbreviation can match on
    // the plain ID.
    locale.Id = int32_t(platformLocale.Lcid & 0xFFFF);
    locale.Name = platformLocale.LanguageName;
    locale.Abbreviation = platformLocale.Abbreviation;
    // A locale without an abbreviation is left out, since the abbreviation is what starts a
    // collation name.
    if (locale.Abbreviation.empty()) continue;
    // The Latin and Cyrillic script variants share their abbreviations.
    if (locale.Id == 1068 || locale.Id == 1091) locale.Abbreviation += "L";
    if (locale.Id == 2092 || locale.Id == 2115) locale.Abbreviation += "C";
    bool german = PrimaryLanguageId(locale.Id) == 7 && SubLanguageId(locale.Id) == 1;
    Locales.push_back(std::move(locale));
    // The phone-book entry gets ID 66567, which is sort ID 1 above language 1031.
    if (german)
      Locales.push_back(
          TBRNLocale{MakeLocaleId(germanGermany, 1), "German (German Phone Book)", "DEP"});
  }
  // The count includes the binary entry at index 0.
  LocaleCount = int32_t(Locales.size());
}

void TBRNEnvironment::ClearLocales() {
  Locales.clear();
  LocaleCount = 0;
}

std::string TBRNEnvironment::GetTempPath() const {
  return SystemTempPath();
}

std::string TBRNEnvironment::GetComputerName() const {
  return SystemComputerName();
}

uint32_t TBRNEnvironment::GetProcessId() const {
  return SystemProcessId();
}

uint32_t TBRNEnvironment::GetThreadId() const {
  return SystemThreadId();
}

int32_t TBRNEnvironment::GetLastOSError() const {
  return SystemLastError();
}

// Major.minor read as a decimal and scaled by 10000: 5.1 gives 51000.
int64_t TBRNEnvironment::GetOSVersion() const {
  int64_t major = SystemOSMajorVersion();
  int64_t minor = SystemOSMinorVersion();
  int64_t scale = 10000;
  int64_t fraction = minor;
  // The minor number's digits are the decimals: 1 is .1, 15 is .15.
  int64_t digits = 1;
  while (digits <= fraction) digits *= 10;
  // A minor number with more than four digits keeps only its first four: 12345 becomes 1234. Minor
  // 15 on major 5 gives 50000 + 15 * 100 = 51500.
  while (digits > scale) {
    fraction /= 10;
    digits /= 10;
  }
  return major * scale + fraction * (scale / digits);
}

int32_t TBRNEnvironment::GetOSPlatform() const {
  int32_t id = SystemPlatformId();
  // Platform IDs outside 1 to 3 are reported as 0.
  return id >= 1 && id <= 3 ? id : 0;
}

int32_t TBRNEnvironment::GetTickCount() const {
  return int32_t(SystemTickCount());
}

int32_t TBRNEnvironment::GetElapsedTicks(int32_t startTicks, int32_t endTicks) const {
  // Subtracting as unsigned values keeps the span correct across a wrap of the tick counter: a
  // start of 0xFFFFFFF0 and an end of 0x10 give 32.
  return int32_t(uint32_t(endTicks) - uint32_t(startTicks));
}

std::string TBRNEnvironment::GetLocaleAbbreviation(int32_t id) const {
  for (const TBRNLocale& locale : Locales)
    if (locale.Id == id) return locale.Abbreviation;
  return std::string();
}

void SleepMilliseconds(int32_t ms) {
  SystemSleep(ms);
}

std::string ModuleFileName() {
  return SystemModuleFileName();
}

std::string OSErrorMessage(int32_t code) {
  std::string text = SystemErrorText(code);
  // The line break is added only to non-empty text, so that a number without text still yields an
  // empty string.
  if (!text.empty()) text += "\r\n";
  return text;
}

}  // namespace brn
