// Reads typed values off a fuzzer's bytes; past the end every value is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  template <class T>
  T number() {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value << 8 | byte());
    return value;
  }

  // Up to `max` bytes, fewer when the input runs out.
  std::string_view bytes(std::size_t max) {
    const std::size_t n = max < size_ - pos_ ? max : size_ - pos_;
    const std::string_view taken(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return taken;
  }

  std::string_view rest() { return bytes(size_ - pos_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A broken property: stop so the fuzzer keeps the input.
[[noreturn]] inline void violated() {
  std::abort();
}
inline void require(bool property) {
  if (!property) violated();
}

}  // namespace fuzz
