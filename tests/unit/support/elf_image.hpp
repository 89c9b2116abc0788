#pragma once
// The smallest file the installer takes for an AppImage: the 64-byte head of
// an x86-64 ELF executable with the AppImage type-2 magic ("AI\x02").
#include <string>

namespace orvia::test {

inline std::string elf_head() {
  std::string head(
      "\x7f"
      "ELF\x02\x01\x01\0AI\x02",
      11);
  head.resize(16, '\0');
  head += '\x02';  // e_type: executable
  head.resize(64, '\0');
  return head;
}

// An ELF head followed by `tag`: distinct images that all pass the check.
inline std::string elf_image(const std::string& tag) { return elf_head() + tag; }

}  // namespace orvia::test
