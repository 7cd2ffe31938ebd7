/*
 * Writes and parses the header of an update file, and reads the file's length-prefixed records.
 * The header is a 4-byte length, then a 16-byte signature digest, the description, database name
 * and path, timestamp, user name, compression level and a list of sections (table name, offset,
 * length). WriteTo writes a zero length first and patches it at the end. parseHeader checks every
 * field against the header's end through TFieldReader and every section against the file size, and
 * answers Unreadable or BadSignature rather than reading too far. ReadUpdateFileHeader first
 * copies a size-limited header from a general stream into memory. TBRNUpdateRecordReader loads one
 * record at a time into a buffer it reuses.
 */
#include "sessions/publishing/update_file_header.h"

#include <algorithm>
#include <cstring>

#include "foundation/core/digest.h"
#include "foundation/core/memory_stream.h"
#include "foundation/core/stream.h"

namespace brn {

namespace {

// The digest slot always has this fixed width, whatever the size of the digest passed in.
constexpr int32_t kSignatureLength = 16;

// Reads fields from a memory stream, never past limit (the header's end).
class TFieldReader {
 public:
  // limit is an absolute stream position, not a byte count.
  TFieldReader(TBRNMemoryStream& stream, int64_t limit) : stream_(stream), limit_(limit) {}

  int64_t Remaining() const { return limit_ - stream_.GetPosition(); }
  bool Bytes(void* buffer, int32_t count) {
    // A negative count or one past limit fails without moving the stream, and so does a short
    // read; a count of 0 succeeds without reading.
    if (count < 0 || int64_t(count) > Remaining()) return false;
    return count == 0 || stream_.Read(buffer, count) == count;
  }
  bool Int32(int32_t& value) { return Bytes(&value, sizeof value); }
  bool Int64(int64_t& value) { return Bytes(&value, sizeof value); }
  // The length is checked against Remaining before resize, so a damaged length cannot allocate
  // memory. Example: limit 100 and position 60; after the length field, position is 64 and 36
  // bytes remain, so a length of 50 fails.
  bool String(std::string& value) {
    int32_t length = 0;
    if (!Int32(length) || length < 0 || int64_t(length) > Remaining()) return false;
    value.resize(size_t(length));
    return Bytes(value.data(), length);
  }

 private:
  TBRNMemoryStream& stream_;
  int64_t limit_;
};

}  // namespace

void TBRNUpdateFileHeader::WriteTo(TBRNMemoryStream& target, const TBRNDigest& signature) const {
  // Slot for the header length, patched once the header's size is known.
  const int64_t lengthAt = target.GetPosition();
  target.WriteInteger(0);
  uint8_t digest[kSignatureLength] = {};
  // A shorter digest is zero-padded and a longer one cut to 16 bytes.
  std::memcpy(digest, signature.Digest.data(),
              std::min<size_t>(signature.Digest.size(), size_t(kSignatureLength)));
  target.Write(digest, kSignatureLength);
  target.WriteString(Description);
  target.WriteString(DatabaseName);
  target.WriteString(DatabasePath);
  target.WriteInt64(Timestamp);
  target.WriteString(UserName);
  target.WriteInteger(Compression);
  target.WriteInteger(int32_t(Sections.size()));
  for (const TBRNUpdateFileSection& section : Sections) {
    target.WriteString(section.TableName);
    target.WriteInt64(section.Offset);
    target.WriteInt64(section.Length);
  }
  const int64_t end = target.GetPosition();
  target.SetPosition(lengthAt);
  // The length counts only the bytes after its own 4-byte field. Example: 100 bytes written from
  // lengthAt gives a stored value of 96.
  target.WriteInteger(int32_t(end - lengthAt - 4));
  // Back at the end, so later writes (the sections' data) follow the header.
  target.SetPosition(end);
}

namespace {

// The header from file's start (its length field included), with each
// section checked against fileSize, the size of the whole update file.
TBRNUpdateHeaderResult parseHeader(TBRNMemoryStream& file, int64_t fileSize,
                                   const TBRNDigest& signature, TBRNUpdateFileHeader& header) {
  // The header always starts at the stream's first byte.
  file.SetPosition(0);
  int32_t length = 0;
  if (fileSize < 4 || file.Read(&length, sizeof length) != int32_t(sizeof length)) {
    return TBRNUpdateHeaderResult::Unreadable;
  }
  // The header must at least hold the signature and must fit in the file after the length field.
  if (length < kSignatureLength || int64_t(length) > fileSize - 4) {
    return TBRNUpdateHeaderResult::Unreadable;
  }
  const int64_t headerEnd = 4 + int64_t(length);
  TFieldReader reader(file, headerEnd);
  uint8_t digest[kSignatureLength];
  if (!reader.Bytes(digest, kSignatureLength)) return TBRNUpdateHeaderResult::Unreadable;
  // The signature is compared before any other field is read; a digest whose size is not 16 always
  // gives BadSignature.
  if (signature.Digest.size() != size_t(kSignatureLength) ||
      std::memcmp(digest, signature.Digest.data(), kSignatureLength) != 0) {
    return TBRNUpdateHeaderResult::BadSignature;
  }
  int32_t count = 0;
  // Compression must be 0 to 9, and the section count is capped by kBRNMaxUpdateFileTables. On any
  // failure here header may already hold the fields read so far.
  if (!reader.String(header.Description) || !reader.String(header.DatabaseName) ||
      !reader.String(header.DatabasePath) || !reader.Int64(header.Timestamp) ||
      !reader.String(header.UserName) || !reader.Int32(header.Compression) ||
      header.Compression < 0 || header.Compression > 9 || !reader.Int32(count) || count < 0 ||
      count > kBRNMaxUpdateFileTables) {
    return TBRNUpdateHeaderResult::Unreadable;
  }
  header.Sections.clear();
  for (int32_t i = 0; i < count; ++i) {
    TBRNUpdateFileSection section;
    if (!reader.String(section.TableName) || !reader.Int64(section.Offset) ||
        !reader.Int64(section.Length)) {
      return TBRNUpdateHeaderResult::Unreadable;
    }
    // A section lies after the header and inside the file.
    if (section.Length < 0 || section.Offset < headerEnd || section.Offset > fileSize ||
        section.Length > fileSize - section.Offset) {
      return TBRNUpdateHeaderResult::Unreadable;
    }
    header.Sections.push_back(std::move(section));
  }
  // Only a Valid result leaves the stream at the first byte after the header.
  file.SetPosition(headerEnd);
  return TBRNUpdateHeaderResult::Valid;
}

}  // namespace

TBRNUpdateHeaderResult ParseUpdateFileHeader(TBRNMemoryStream& file, const TBRNDigest& signature,
                                             TBRNUpdateFileHeader& header) {
  // An in-memory file supplies its own size as the file size.
  return parseHeader(file, file.GetSize(), signature, header);
}

TBRNUpdateHeaderResult ReadUpdateFileHeader(TBRNStream& file, int64_t fileSize,
                                            const TBRNDigest& signature,
                                            TBRNUpdateFileHeader& header) {
  file.SetPosition(0);
  int32_t length = 0;
  // Same first checks as parseHeader, plus kBRNMaxUpdateFileHeaderSize, which bounds the buffer
  // allocated below before anything more is read.
  if (fileSize < 4 || file.ReadLongInt(length) != 4) return TBRNUpdateHeaderResult::Unreadable;
  if (length < kSignatureLength || int64_t(length) > fileSize - 4 ||
      length > kBRNMaxUpdateFileHeaderSize) {
    return TBRNUpdateHeaderResult::Unreadable;
  }
  // The buffer holds the length field as well, so parseHeader sees the file's own layout; the real
  // fileSize is passed so that sections are checked against the whole file, not against the
  // buffer.
  TBRNMemoryStream bytes;
  bytes.SetSize(4 + int64_t(length));
  std::memcpy(bytes.GetMemory(), &length, sizeof length);
  if (file.Read(bytes.GetMemory() + 4, length) != length) return TBRNUpdateHeaderResult::Unreadable;
  const TBRNUpdateHeaderResult result = parseHeader(bytes, fileSize, signature, header);
  // Once the header bytes have been read, the stream is left after the header whatever the parse
  // result.
  file.SetPosition(4 + int64_t(length));
  return result;
}

bool TBRNUpdateRecordReader::ReadAt(TBRNStream& file, int64_t position, int64_t remaining) {
  // Emptied first, so any failure leaves an empty record.
  record_.SetSize(0);
  record_.SetPosition(0);
  int32_t length = 0;
  // remaining is the number of bytes left in the section from position.
  if (remaining < 4 || position < 0) return false;
  file.SetPosition(position);
  if (file.ReadLongInt(length) != 4) return false;
  // Untrusted: the record must lie inside what is left of its section, and
  // only then is memory taken for it.
  if (length < 0 || int64_t(length) > remaining - 4 ||
      int64_t(length) > int64_t(kBRNMaxUpdateRecordBytes)) {
    return false;
  }
  // The record keeps its 4-byte prefix and is rewound, so a consumer reads the length first;
  // largest_ keeps the biggest size seen, prefix included.
  record_.SetSize(4 + int64_t(length));
  std::memcpy(record_.GetMemory(), &length, sizeof length);
  if (length > 0 && file.Read(record_.GetMemory() + 4, length) != length) return false;
  record_.SetPosition(0);
  if (record_.GetSize() > largest_) largest_ = record_.GetSize();
  return true;
}

}  // namespace brn
