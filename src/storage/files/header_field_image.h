#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace brn {

// A table file's header fields as this process holds them, copied field by
// field in their memory form (never written to a file or sent anywhere):
// what an operation keeps of the header to put it back at its rollback, at
// the cost of a few dozen bytes copied rather than the record's encoding.
// Put appends, Take reads back in the same order from the last Rewind; the
// buffer is reused from one Clear to the next. Two images are equal when
// they hold the same bytes. A Take past what was put is a std::logic_error.
class TBRNHeaderFieldImage {
 public:
  void Clear() { used_ = 0; }
  void Rewind() { read_ = 0; }
  template <class T>
  void Put(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(grow(sizeof(T)), &value, sizeof(T));
  }
  // count items of a trivially copyable type, preceded by their count.
  template <class T>
  void PutArray(const T* items, size_t count) {
    static_assert(std::is_trivially_copyable_v<T>);
    Put(count);
    if (count > 0) std::memcpy(grow(count * sizeof(T)), items, count * sizeof(T));
  }
  template <class T>
  T Take() {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, take(sizeof(T)), sizeof(T));
    return value;
  }
  // The items PutArray put, into items (assign-able from a range).
  template <class T, class Container>
  void TakeArray(Container& items) {
    const size_t count = Take<size_t>();
    const auto* first = reinterpret_cast<const T*>(take(count * sizeof(T)));
    items.assign(first, first + count);
  }
  size_t GetSize() const { return used_; }
  bool operator==(const TBRNHeaderFieldImage& other) const {
    return used_ == other.used_ && std::memcmp(bytes_.data(), other.bytes_.data(), used_) == 0;
  }

 private:
  uint8_t* grow(size_t count) {
    if (used_ + count > bytes_.size()) bytes_.resize(std::max(used_ + count, 2 * bytes_.size()));
    uint8_t* at = bytes_.data() + used_;
    used_ += count;
    return at;
  }
  const uint8_t* take(size_t count) {
    if (count > used_ - read_) throw std::logic_error("header field image read past its end");
    const uint8_t* at = bytes_.data() + read_;
    read_ += count;
    return at;
  }

  std::vector<uint8_t> bytes_;
  size_t used_ = 0;
  size_t read_ = 0;
};

}  // namespace brn
