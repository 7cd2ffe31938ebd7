#include "clientserver/transport/wire_message.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "clientserver/transport/comms_manager.h"
#include "sessions/engine_settings.h"

namespace brn {

namespace {

constexpr int32_t kBRNDigestSize = 16;

// Whether the 16 bytes at received are digest's.
bool sameDigest(const uint8_t* received, const TBRNDigest& digest) {
  return digest.Digest.size() == size_t(kBRNDigestSize) &&
         std::memcmp(received, digest.Digest.data(), size_t(kBRNDigestSize)) == 0;
}

}  // namespace

bool IsValidCommsHeader(int32_t paddedSize, int32_t realSize, int32_t compressionCode,
                        int32_t maxMessageSize) {
  if (realSize < kBRNCommsHeaderSize || realSize > paddedSize) return false;
  if (paddedSize % 8 != 0 || paddedSize - realSize >= 8) return false;
  if (paddedSize >= kBRNCommsSizeLimit || paddedSize > maxMessageSize) return false;
  return compressionCode >= 0 && compressionCode <= 99;
}

bool IsAcceptedCommsHeader(const uint8_t* header, const TBRNEngineManagerSettings& settings,
                           int32_t maxMessageSize) {
  if (!sameDigest(header, settings.GetSignatureDigest()) &&
      !sameDigest(header, settings.GetDefaultSignatureDigest())) {
    return false;
  }
  return IsValidCommsHeader(LoadLittleEndian<int32_t>(header + kBRNCommsPaddedSizeOffset),
                            LoadLittleEndian<int32_t>(header + kBRNCommsRealSizeOffset),
                            LoadLittleEndian<int32_t>(header + kBRNCommsCompressionOffset),
                            maxMessageSize);
}

TBRNCommsMemoryStream::TBRNCommsMemoryStream(TBRNCommsManager& transport) : transport_(&transport) {
  BlockSize = kBRNCommsBlockSize;
  // SetSize stays the memory stream's, so writes inside the capacity need
  // not call it.
  PlainGrowthType = &typeid(TBRNCommsMemoryStream);
  const TBRNEngineManagerSettings& settings = transport.GetSettings();
  Digest.Assign(settings.GetSignatureDigest());
  SetEncryptionKey(settings.GetEncryptionDigest());
  Reset();
}

void TBRNCommsMemoryStream::Reset() {
  if (Capacity == kBRNCommsBlockSize && Size >= kBRNCommsHeaderSize && OwnsMemory) {
    // A buffer of the block size is kept as it is (every message passes
    // here twice, so the calls below matter): the header and the bytes cut
    // off are zeroed, as SetSize would.
    std::memset(Memory, 0, size_t(Size));
    Size = kBRNCommsHeaderSize;
    Position = kBRNCommsHeaderSize;
    PaddedSize = kBRNCommsHeaderSize;
    RealSize = kBRNCommsHeaderSize;
    CompressionCode = 0;
    Code = 0;
    return;
  }
  // Shrinking is allowed for this call only, so that one large message does
  // not pin its memory in a pooled request. The buffer shrinks before the
  // size drops, so only what stays is zeroed.
  ShrinkOnResize = true;
  SetCapacity(kBRNCommsBlockSize);
  ShrinkOnResize = false;
  SetSize(kBRNCommsHeaderSize);
  std::fill(Memory, Memory + kBRNCommsHeaderSize, uint8_t(0));
  Position = kBRNCommsHeaderSize;
  PaddedSize = kBRNCommsHeaderSize;
  RealSize = kBRNCommsHeaderSize;
  CompressionCode = 0;
  Code = 0;
}

void TBRNCommsMemoryStream::Resize(int32_t size) {
  if (size == Size) return;
  if (size <= 0 || size > Capacity || !OwnsMemory || ShrinkOnResize) {
    SetSize(size);
    return;
  }
  // Inside the buffer nothing is allocated: the bytes cut off are zeroed,
  // and those that join are zero already.
  if (size < Size) std::memset(Memory + size, 0, size_t(Size - size));
  Size = size;
  if (Position > Size) Position = Size;
}

void TBRNCommsMemoryStream::WriteHeader() {
  RealSize = Size;
  int64_t padded = (int64_t(RealSize) + 7) / 8 * 8;
  if (padded >= kBRNCommsSizeLimit) throw std::length_error("A message may not exceed 2 GiB");
  PaddedSize = int32_t(padded);
  Resize(PaddedSize);
  if (RealSize >= kBRNCommsHeaderSize && Digest.Digest.size() == size_t(kBRNDigestSize)) {
    // The header lies inside the message: stored in place.
    std::memcpy(Memory, Digest.Digest.data(), size_t(kBRNDigestSize));
    StoreLittleEndian(Memory + kBRNCommsPaddedSizeOffset, PaddedSize);
    StoreLittleEndian(Memory + kBRNCommsRealSizeOffset, RealSize);
    StoreLittleEndian(Memory + kBRNCommsCompressionOffset, CompressionCode);
    StoreLittleEndian(Memory + kBRNCommsCodeOffset, Code);
    Position = kBRNCommsHeaderSize;
    return;
  }
  Position = 0;
  Digest.SaveToStream(*this);
  WriteInteger(PaddedSize);
  WriteInteger(RealSize);
  WriteInteger(CompressionCode);
  WriteInteger(Code);
}

void TBRNCommsMemoryStream::TakeMessage(const uint8_t* bytes) {
  const int32_t paddedSize = LoadLittleEndian<int32_t>(bytes + kBRNCommsPaddedSizeOffset);
  if (Capacity != kBRNCommsBlockSize || paddedSize > Capacity || !OwnsMemory) {
    // As a receive sizes it: shrunk back to the block size first.
    Reset();
    Resize(paddedSize);
  } else if (Size > paddedSize) {
    // The bytes beyond the size stay zero, as Resize expects of them.
    std::memset(Memory + paddedSize, 0, size_t(Size - paddedSize));
  }
  std::memcpy(Memory, bytes, size_t(paddedSize));
  Size = paddedSize;
  Position = paddedSize;
  PaddedSize = paddedSize;
  RealSize = LoadLittleEndian<int32_t>(bytes + kBRNCommsRealSizeOffset);
  CompressionCode = LoadLittleEndian<int32_t>(bytes + kBRNCommsCompressionOffset);
  Code = LoadLittleEndian<int32_t>(bytes + kBRNCommsCodeOffset);
}

void TBRNCommsMemoryStream::ReadHeader() {
  if (Size < kBRNCommsHeaderSize) throw std::logic_error("ReadHeader needs the 32 header bytes");
  // The received digest is compared where it lies: a digest object per
  // message would allocate for every request.
  const TBRNEngineManagerSettings& settings = transport_->GetSettings();
  if (!sameDigest(Memory, settings.GetSignatureDigest()) &&
      !sameDigest(Memory, settings.GetDefaultSignatureDigest())) {
    throw EBRNCommsException(kBRNInvalidSignatureMessage);
  }
  const int32_t paddedSize = LoadLittleEndian<int32_t>(Memory + kBRNCommsPaddedSizeOffset);
  const int32_t realSize = LoadLittleEndian<int32_t>(Memory + kBRNCommsRealSizeOffset);
  const int32_t compressionCode = LoadLittleEndian<int32_t>(Memory + kBRNCommsCompressionOffset);
  const int32_t code = LoadLittleEndian<int32_t>(Memory + kBRNCommsCodeOffset);
  Position = kBRNCommsHeaderSize;
  if (!IsValidCommsHeader(paddedSize, realSize, compressionCode, transport_->MaxMessageSize)) {
    throw EBRNCommsException(kBRNInvalidSizeMessage);
  }
  PaddedSize = paddedSize;
  RealSize = realSize;
  CompressionCode = compressionCode;
  Code = code;
  Resize(PaddedSize);
}

}  // namespace brn
