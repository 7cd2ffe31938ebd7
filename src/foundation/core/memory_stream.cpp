/*
 * Implements the memory stream's buffer management, positioning, raw transfers, encryption and
 * length-prefixed and fixed-width encodings. Writes reserve room through the inline ReserveWrite
 * and WriteValue. Their slow path, GrowForWrite, calls PrepareWrite, which calls the virtual
 * SetSize, which calls SetCapacity, which reallocates. The buffer lives in malloc-family memory,
 * freed only when OwnsMemory is set. Each change of capacity or size zeroes the bytes between Size
 * and Capacity. Plain readers clamp to the bytes available, while transfers that take explicit
 * ranges are checked with CheckRange.
 */
#include "foundation/core/memory_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "foundation/core/blowfish.h"
#include "foundation/core/digest.h"
#include "foundation/core/numeric_helpers.h"

namespace brn {

namespace {

constexpr int64_t kMaxStreamSize = std::numeric_limits<int32_t>::max();

[[noreturn]] void RaiseTooLarge() {
  throw std::length_error("Memory stream cannot hold 2 GiB or more");
}

}  // namespace

TBRNMemoryStream::TBRNMemoryStream() = default;

TBRNMemoryStream::~TBRNMemoryStream() {
  if (OwnsMemory) std::free(Memory);
}

void TBRNMemoryStream::SetBlockSize(int32_t blockSize) {
  if (blockSize <= 0) throw std::invalid_argument("Memory stream block size must be positive");
  BlockSize = blockSize;
}

void TBRNMemoryStream::CheckOwnsMemory() const {
  if (!OwnsMemory) {
    throw std::logic_error("Cannot reallocate memory stream when stream does not own memory");
  }
}

void TBRNMemoryStream::SetCapacity(int32_t bytes) {
  if (bytes < 0) throw std::invalid_argument("Memory stream capacity cannot be negative");
  // For example, bytes 10 with BlockSize 8 gives capacity 16.
  int32_t newCapacity = RoundUpToMultiple(bytes, BlockSize);
  // A zero capacity frees the buffer and empties the stream. Attached memory cannot be freed, so
  // CheckOwnsMemory throws in that case.
  if (newCapacity == 0) {
    if (Memory != nullptr) {
      CheckOwnsMemory();
      std::free(Memory);
      Memory = nullptr;
    }
    Capacity = 0;
    Size = 0;
    return;
  }
  // An equal capacity, or a smaller one without ShrinkOnResize, keeps the buffer unchanged.
  if (newCapacity == Capacity || (newCapacity < Capacity && !ShrinkOnResize)) return;
  CheckOwnsMemory();
  // realloc keeps the contents up to the smaller size, and with a null Memory it allocates fresh.
  auto* grown = static_cast<uint8_t*>(std::realloc(Memory, size_t(newCapacity)));
  // On failure the old buffer is still valid and no field has changed.
  if (grown == nullptr) throw std::bad_alloc();
  Memory = grown;
  if (newCapacity > Capacity) {
    // Newly added bytes are zeroed to keep the zero-beyond-Size rule.
    std::memset(Memory + Capacity, 0, size_t(newCapacity - Capacity));
  } else if (Size > bytes) {
    std::memset(Memory + bytes, 0, size_t(std::min(Size, newCapacity) - bytes));
    Size = bytes;
  }
  Capacity = newCapacity;
}

void TBRNMemoryStream::AttachMemory(void* memory, int32_t size) {
  if (size < 0 || (memory == nullptr && size > 0)) {
    throw std::invalid_argument("Invalid memory for a memory stream");
  }
  // The owned buffer is released before it is replaced. Once OwnsMemory is false, neither the
  // destructor nor a later attach frees the new memory.
  if (OwnsMemory) std::free(Memory);
  Memory = static_cast<uint8_t*>(memory);
  OwnsMemory = false;
  Size = Capacity = size;
  Position = 0;
}

void TBRNMemoryStream::SetPosition(int64_t position) {
  Position = int32_t(std::clamp<int64_t>(position, 0, Size));
}

void TBRNMemoryStream::SetSize(int64_t size) {
  if (size == Size) return;
  if (size < 0) throw std::invalid_argument("Memory stream size cannot be negative");
  if (size > kMaxStreamSize) RaiseTooLarge();
  // Even a shrink is refused for attached memory.
  CheckOwnsMemory();
  SetCapacity(int32_t(size));
  // Keeps the bytes beyond Size zero (SetCapacity has cut Size already when
  // it reallocated downwards).
  if (size < Size) std::memset(Memory + size, 0, size_t(Size - size));
  Size = int32_t(size);
  // A position beyond the new end is pulled back to it.
  if (Position > Size) Position = Size;
}

int64_t TBRNMemoryStream::Seek(uint8_t origin, int64_t offset) {
  int64_t base;
  switch (origin) {
    case 0:
      base = 0;
      break;
    case 1:
      base = Position;
      break;
    case 2:
      base = Size;
      break;
    default:
      throw std::invalid_argument("Invalid seek origin");
  }
  // |base| < 2^31, so this range keeps the sum inside int64.
  if (offset > kMaxStreamSize * 2 || offset < -kMaxStreamSize * 2) RaiseTooLarge();
  int64_t target = base + offset;
  if (target > kMaxStreamSize) RaiseTooLarge();
  // Negative positions down to INT32_MIN are allowed. Readers there get nothing, and writers
  // throw. For example, with Size 100, origin 2 and offset -150 the position is -50.
  if (target < std::numeric_limits<int32_t>::min()) {
    throw std::out_of_range("Memory stream position out of range");
  }
  Position = int32_t(target);
  return Position;
}

uint32_t TBRNMemoryStream::CalculateCRC32(int32_t count) {
  // The CRC always covers bytes from offset 0, not from the position. Count 0 means all of Size,
  // and a negative count covers nothing. For example, count 500 with Size 100 covers 100 bytes.
  int32_t bytes = count == 0 ? Size : std::clamp(count, 0, Size);
  return UpdateCRC32Register(kCRC32Start, Memory, size_t(bytes));
}

void TBRNMemoryStream::CheckRange(int64_t position, int64_t count) const {
  // The sum is computed in 64 bits, so large counts cannot wrap to a passing value.
  if (position < 0 || count < 0 || position + count > Size) {
    throw std::out_of_range("Memory stream range out of bounds");
  }
}

int32_t TBRNMemoryStream::ResolveCount(int32_t count) const {
  // Count 0 may give 0 when the position lies outside the stream, while an explicit count there
  // throws.
  if (count == 0) return Available();
  CheckRange(Position, count);
  return count;
}

int32_t TBRNMemoryStream::Read(void* buffer, int32_t count) {
  // A negative count or no data available gives n <= 0, and nothing moves.
  int32_t n = std::min(count, Available());
  if (n <= 0) return 0;
  std::memcpy(buffer, Memory + Position, size_t(n));
  Position += n;
  return n;
}

int32_t TBRNMemoryStream::ReadIntoArray(TBRNBytes& bytes, int32_t offset, int32_t count) {
  if (count <= 0) return 0;
  if (offset < 0 || int64_t(offset) + count > int64_t(bytes.size())) {
    throw std::out_of_range("Read beyond the byte array");
  }
  return Read(bytes.data() + offset, count);
}

void TBRNMemoryStream::PrepareWrite(int32_t count) {
  if (Position < 0) throw std::out_of_range("Cannot write before the start of a memory stream");
  if (count < 0) throw std::invalid_argument("Negative write count");
  int64_t end = int64_t(Position) + count;
  if (end > kMaxStreamSize) RaiseTooLarge();
  WriteEnd = int32_t(end);
  if (Size < WriteEnd) {
    SetSize(WriteEnd);
    // SetSize is virtual: an override that did not grow the stream must not be written past.
    if (Size < WriteEnd) throw std::logic_error("Memory stream did not grow for a write");
  }
}

uint8_t* TBRNMemoryStream::GrowForWrite(int32_t count) {
  // The type objects' addresses, not their names: comparing the names of
  // two different types costs a string comparison on every growth of a
  // subclass's stream. One type has one type object in this program, and
  // were it ever duplicated the stream would only take the slow path.
  PlainGrowth = &typeid(*this) == PlainGrowthType;
  PrepareWrite(count);
  // Memory is read only after PrepareWrite, since the reallocation may have moved the buffer.
  uint8_t* target = Memory + Position;
  Position += count;
  return target;
}

int32_t TBRNMemoryStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  std::memcpy(ReserveWrite(count), buffer, size_t(count));
  return count;
}

int32_t TBRNMemoryStream::WriteFromArray(const TBRNBytes& bytes, int32_t offset, int32_t count) {
  if (count <= 0) return 0;
  if (offset < 0 || int64_t(offset) + count > int64_t(bytes.size())) {
    throw std::out_of_range("Write beyond the byte array");
  }
  std::memcpy(ReserveWrite(count), bytes.data() + offset, size_t(count));
  return count;
}

void TBRNMemoryStream::FillZeros(int32_t count) {
  count = ResolveCount(count);
  if (count == 0) return;
  std::memset(Memory + Position, 0, size_t(count));
  Position += count;
}

void TBRNMemoryStream::PeekInto(TBRNMemoryStream& target, int32_t count) {
  count = ResolveCount(count);
  target.CheckRange(target.Position, count);
  if (count == 0) return;
  std::memmove(target.Memory + target.Position, Memory + Position, size_t(count));
}

void TBRNMemoryStream::OpenGap(int32_t count, int32_t endPos) {
  if (count <= 0) return;
  // These two checks keep both the source [Position, endPos) and the destination [Position +
  // count, endPos + count) inside Size. For example, with Position 10, count 4 and endPos 20,
  // bytes 10..19 move to 14..23, so Size must be at least 24. memmove handles the overlap.
  CheckRange(Position, int64_t(endPos) - Position);
  CheckRange(int64_t(Position) + count, int64_t(endPos) - Position);
  std::memmove(Memory + Position + count, Memory + Position, size_t(endPos - Position));
}

void TBRNMemoryStream::CloseGap(int32_t count, int32_t endPos) {
  if (count <= 0) return;
  CheckRange(Position, int64_t(endPos) - Position);
  if (int64_t(Position) + count > endPos) throw std::out_of_range("Gap larger than its range");
  // For example, with Position 10, count 4 and endPos 20, bytes 14..19 move to 10..15 and bytes
  // 16..19 are zeroed.
  std::memmove(Memory + Position, Memory + Position + count, size_t(endPos - Position - count));
  std::memset(Memory + endPos - count, 0, size_t(count));
}

int32_t TBRNMemoryStream::WriteToStream(TBRNStream& target, int32_t count) {
  count = ResolveCount(count);
  if (count == 0) return 0;
  // The target's return is clamped, so a negative or oversized answer cannot move the position
  // outside the range it was given.
  int32_t written = std::clamp(target.Write(Memory + Position, count), 0, count);
  Position += written;
  return written;
}

int32_t TBRNMemoryStream::SaveToStream(TBRNStream& target, int32_t count) {
  if (count == 0) count = Size;
  // A negative count, or one beyond Size, throws here.
  CheckRange(0, count);
  if (count == 0) return 0;
  return target.Write(Memory, count);
}

int32_t TBRNMemoryStream::ReadFromStream(TBRNStream& source, int64_t count) {
  if (count == 0) {
    // Count 0 means as many bytes as the source has left and this stream has room for.
    count = std::min<int64_t>(source.GetSize() - source.GetPosition(), Available());
    if (count <= 0) return 0;
  }
  // Size is below 2^31, so any count that passes here fits the int32 cast below.
  CheckRange(Position, count);
  int32_t got = std::clamp(source.Read(Memory + Position, int32_t(count)), 0, int32_t(count));
  Position += got;
  return got;
}

int32_t TBRNMemoryStream::LoadFromStream(TBRNStream& source, int64_t count) {
  if (count == 0) {
    // The whole source is read from its start, so its position is rewound first.
    source.SetPosition(0);
    count = source.GetSize();
    if (count == 0) return 0;
  }
  if (count < 0) throw std::invalid_argument("Negative load count");
  if (count > kMaxStreamSize) RaiseTooLarge();
  if (Size < count) {
    // As in PrepareWrite, an override of SetSize that did not grow the stream is rejected.
    SetSize(count);
    if (Size < count) throw std::logic_error("Memory stream did not grow for a load");
  }
  return std::clamp(source.Read(Memory, int32_t(count)), 0, int32_t(count));
}

void TBRNMemoryStream::SetEncryptionKey(const TBRNDigest& digest) {
  if (digest.Digest.size() != 16) throw std::invalid_argument("An encryption key is 16 bytes");
  // The cipher is created on first keying, and a later key reinitialises the same cipher.
  if (!Cipher) Cipher = std::make_unique<TBRNBlowfish>();
  Cipher->Initialize(digest.Digest.data(), 16, nullptr);
}

void TBRNMemoryStream::Encrypt(int32_t count) {
  CipherUnits(count, &TBRNBlowfish::EncryptCBC);
}

void TBRNMemoryStream::Decrypt(int32_t count) {
  CipherUnits(count, &TBRNBlowfish::DecryptCBC);
}

void TBRNMemoryStream::CipherUnits(int32_t count, void (TBRNBlowfish::*step)(uint8_t*, int32_t)) {
  count = ResolveCount(count);
  if (!Cipher) throw std::logic_error("Memory stream has no encryption key");
  // Each call is its own chain: equal regions encrypted by separate calls
  // give equal ciphertext.
  for (int32_t unit = count / 8; unit > 0; --unit, Position += 8)
    ((*Cipher).*step)(Memory, Position);
  Cipher->ResetChain();
}

void TBRNMemoryStream::WritePrefixed(const uint8_t* data, int32_t length, bool shortLength) {
  if (shortLength && length > 0xFFFF) {
    throw std::length_error("A short length prefix holds at most 65535 bytes");
  }
  int32_t prefixWidth = shortLength ? 2 : 4;
  // Checked in 64 bits before reserving, so length plus prefix cannot overflow int32.
  if (int64_t(length) + prefixWidth > kMaxStreamSize) RaiseTooLarge();
  // One reservation covers the prefix and the data, so a write grows the stream at most once.
  uint8_t* target = ReserveWrite(length + prefixWidth);
  if (shortLength) {
    StoreLittleEndian(target, uint16_t(length));
  } else {
    StoreLittleEndian(target, length);
  }
  if (length > 0) std::memcpy(target + prefixWidth, data, size_t(length));
}

void TBRNMemoryStream::ReadPrefixed(int32_t& start, int32_t& length, bool shortLength) {
  // With fewer bytes left than the prefix width, the read gives 0, so the length is 0.
  int32_t prefix = shortLength ? int32_t(ReadWord()) : ReadInteger();
  // A negative prefix gives 0, and one beyond the remaining bytes is cut. For example, prefix 50
  // with 20 bytes left gives 20.
  length = std::clamp(prefix, 0, Available());
  // The caller copies from Memory + start. The position has already moved past the data.
  start = Position;
  Position += length;
}

namespace {

int32_t PrefixedLength(size_t available, int32_t length) {
  // Values of 2 GiB or more cannot fit the stream's 32-bit sizes.
  if (available > size_t(kMaxStreamSize)) RaiseTooLarge();
  if (length < 0 || size_t(length) > available) {
    throw std::invalid_argument("Length beyond the value written");
  }
  // For example, "abc" with length 0 writes 3 bytes, length 2 writes "ab", and length 5 throws.
  return length == 0 ? int32_t(available) : length;
}

}  // namespace

void TBRNMemoryStream::WriteString(const std::string& s, int32_t length, bool shortLength) {
  WritePrefixed(reinterpret_cast<const uint8_t*>(s.data()), PrefixedLength(s.size(), length),
                shortLength);
}

void TBRNMemoryStream::WriteBytes(const TBRNBytes& bytes, int32_t length, bool shortLength) {
  WritePrefixed(bytes.data(), PrefixedLength(bytes.size(), length), shortLength);
}

void TBRNMemoryStream::ReadString(std::string& s, bool shortLength) {
  int32_t start, length;
  ReadPrefixed(start, length, shortLength);
  // An empty or cut-off prefix leaves s empty rather than unchanged.
  if (length == 0) return s.clear();
  s.assign(reinterpret_cast<const char*>(Memory) + start, size_t(length));
}

void TBRNMemoryStream::ReadBytes(TBRNBytes& bytes, bool shortLength) {
  int32_t start, length;
  ReadPrefixed(start, length, shortLength);
  if (length == 0) return bytes.clear();
  bytes.assign(Memory + start, Memory + start + length);
}

void TBRNMemoryStream::WriteFixedString(const std::string& s, int32_t width) {
  if (width <= 0) return;
  uint8_t* target = ReserveWrite(width);
  size_t copied = std::min(size_t(width), s.size());
  std::memcpy(target, s.data(), copied);
  // For example, "ab" with width 5 is written as "ab" followed by three blanks, and a longer
  // string is cut to width.
  std::memset(target + copied, ' ', size_t(width) - copied);
}

void TBRNMemoryStream::WriteFixedBytes(const TBRNBytes& bytes, int32_t width) {
  if (width <= 0) return;
  uint8_t* target = ReserveWrite(width);
  size_t copied = std::min(size_t(width), bytes.size());
  // The data pointer of an empty array may be null, and memcpy requires a valid pointer even for
  // zero bytes.
  if (copied > 0) std::memcpy(target, bytes.data(), copied);
  std::memset(target + copied, 0, size_t(width) - copied);
}

void TBRNMemoryStream::ReadFixedString(std::string& s, int32_t length) {
  // The position advances only by the characters actually taken, and a negative length takes none.
  int32_t n = std::clamp(length, 0, Available());
  if (n == 0) return s.clear();
  s.assign(reinterpret_cast<const char*>(Memory) + Position, size_t(n));
  Position += n;
}

void TBRNMemoryStream::ReadFixedBytes(TBRNBytes& bytes, int32_t length) {
  int32_t n = std::clamp(length, 0, Available());
  if (n == 0) return bytes.clear();
  bytes.assign(Memory + Position, Memory + Position + n);
  Position += n;
}

}  // namespace brn
