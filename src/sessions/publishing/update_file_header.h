// The header of an update file: what SAVE UPDATES writes at the start of
// the file and LOAD UPDATES reads back (little-endian; a string is an int32
// byte length followed by the characters):
//   int32 header length, then the header: 16 bytes of the engine
//   signature's digest, description, database name, database path, int64
//   timestamp of the save, user name, int32 compression level of the
//   records, int32 table count, and per table its name, int64 section
//   offset (from the start of the file) and int64 section length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/core/memory_stream.h"

namespace brn {

class TBRNDigest;
class TBRNStream;

// The most tables an update file may list.
inline constexpr int32_t kBRNMaxUpdateFileTables = 4096;
// The most header bytes an update file may have: the header is read into
// memory whole, and a length field beyond this is damage, not a header.
inline constexpr int32_t kBRNMaxUpdateFileHeaderSize = 64 << 20;
// The longest record (its length field included) a memory stream can hold.
inline constexpr int32_t kBRNMaxUpdateRecordBytes = 2147483647 - 4;

struct TBRNUpdateFileSection {
  std::string TableName;
  int64_t Offset = 0;
  int64_t Length = 0;
};

struct TBRNUpdateFileHeader {
  std::string Description;
  std::string DatabaseName;
  std::string DatabasePath;
  int64_t Timestamp = 0;
  std::string UserName;
  int32_t Compression = 0;
  std::vector<TBRNUpdateFileSection> Sections;

  // The header with its length at target's position; the same fields give
  // the same number of bytes whatever the offsets and lengths hold.
  void WriteTo(TBRNMemoryStream& target, const TBRNDigest& signature) const;
};

enum class TBRNUpdateHeaderResult : uint8_t {
  Valid,
  // Too short, a length or count beyond the bytes that remain, a
  // compression level outside 0 to 9, or a section outside the file.
  Unreadable,
  // The first 16 bytes are not the signature's digest.
  BadSignature
};

// Reads the header from the start of file (untrusted bytes: every length
// and count is checked against the header's bytes, and each section
// against the file's size and the end of the header) and leaves file's
// position after the header. The signature is checked before any other
// field is read. header is unspecified unless the answer is Valid.
TBRNUpdateHeaderResult ParseUpdateFileHeader(TBRNMemoryStream& file, const TBRNDigest& signature,
                                             TBRNUpdateFileHeader& header);

// The same from a stream over a file of fileSize bytes: only the header's
// bytes are taken into memory. Leaves file's position after the header.
TBRNUpdateHeaderResult ReadUpdateFileHeader(TBRNStream& file, int64_t fileSize,
                                            const TBRNDigest& signature,
                                            TBRNUpdateFileHeader& header);

// Reads the records of a table's section one at a time, so that loading a
// file needs memory for its largest record and not for the file. One
// buffer serves every record read through the reader.
class TBRNUpdateRecordReader {
 public:
  // Reads the record at position of a section with remaining bytes left
  // (int32 length L, then L bytes) into Record, length field included and
  // at position 0. False when fewer than 4 bytes remain, L is negative or
  // runs past the section, or the file ends early (untrusted lengths are
  // checked before memory is taken).
  bool ReadAt(TBRNStream& file, int64_t position, int64_t remaining);
  TBRNMemoryStream& Record() { return record_; }
  // The most bytes the buffer has had to hold: the largest record read.
  int64_t LargestRecord() const { return largest_; }

 private:
  TBRNMemoryStream record_;
  int64_t largest_ = 0;
};

}  // namespace brn
