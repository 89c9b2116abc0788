#pragma once
// Glob patterns, as the command grants name windows and web views.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvia::config {

// A compiled glob pattern ("main", "*", "win-?", "[ab]*"). `*` matches any
// run of characters, `?` one character, `[...]` one character of a class
// (ranges "a-z", negated with a leading "!" or "^"; a "]" first in the class
// is a member). Characters are UTF-8 code points; the whole subject must match.
class Pattern {
 public:
  static std::expected<Pattern, std::string> compile(std::string_view text);
  bool matches(std::string_view subject) const;
  const std::string& text() const { return text_; }

 private:
  struct Range {
    char32_t first = 0;
    char32_t last = 0;
  };
  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun, Class };
    Kind kind = Kind::Literal;
    char32_t ch = 0;            // Literal
    bool negated = false;       // Class
    std::vector<Range> ranges;  // Class
    bool accepts(char32_t c) const;
  };

  explicit Pattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
  std::vector<Token> tokens_;
};

}  // namespace orvia::config
