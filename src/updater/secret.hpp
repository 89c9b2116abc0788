#pragma once
// Bytes of a password: kept in one place, wiped when dropped, never copied
// into a std::string that could leave its bytes behind when it grows or dies.
#include <cstddef>
#include <string_view>

namespace orvia::updater {

class SecretBuffer {
 public:
  SecretBuffer() = default;
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer();

  // Appends; a growing buffer wipes the storage it leaves.
  void append(const void* bytes, std::size_t size);
  void push_back(char c) { append(&c, 1); }
  // Wipes the contents and keeps nothing.
  void clear();

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The password a prompt printed: its output read as UTF-8 (each invalid
// sequence becomes U+FFFD), then white space (Unicode White_Space) trimmed
// from both ends.
SecretBuffer password_from_prompt_output(std::string_view output);

}  // namespace orvia::updater
