// Glob patterns: compiling the pattern text into tokens, and matching a
// subject against them.
#include "config/pattern.hpp"

#include <fmt/core.h>

#include "config/utf8.hpp"

namespace orvia::config {

bool Pattern::Token::accepts(char32_t c) const {
  switch (kind) {
    case Kind::Literal:
      return c == ch;
    case Kind::AnyOne:
    case Kind::AnyRun:
      return true;
    case Kind::Class: {
      bool member = false;
      for (const Range& r : ranges) {
        if (c >= r.first && c <= r.last) {
          member = true;
          break;
        }
      }
      // A negated class flips the result: for "[!a-c]", 'b' is a member and is refused, 'x' is not
      // and is accepted.
      return member != negated;
    }
  }
  return false;
}

// Positions in the error texts count code points, not bytes, because the pattern is decoded first.
std::expected<Pattern, std::string> Pattern::compile(std::string_view text) {
  const std::u32string chars = decode_utf8(text);
  Pattern pattern{std::string(text)};
  for (std::size_t i = 0; i < chars.size(); ++i) {
    Token token;
    const char32_t c = chars[i];
    if (c == U'*') {
      // Runs of stars mean the same as one.
      if (!pattern.tokens_.empty() && pattern.tokens_.back().kind == Token::Kind::AnyRun) continue;
      token.kind = Token::Kind::AnyRun;
    } else if (c == U'?') {
      token.kind = Token::Kind::AnyOne;
    } else if (c == U'[') {
      const std::size_t open = i;
      std::size_t j = i + 1;
      token.kind = Token::Kind::Class;
      if (j < chars.size() && (chars[j] == U'!' || chars[j] == U'^')) {
        token.negated = true;
        ++j;
      }
      bool closed = false;
      // The first flag lets a leading "]" be a member, so "[]a]" accepts "]" or "a" and ends at
      // the second bracket.
      for (bool first = true; j < chars.size(); first = false) {
        if (chars[j] == U']' && !first) {
          closed = true;
          break;
        }
        Range range{chars[j], chars[j]};
        // A "-" just before the closing bracket is an ordinary member: "[a-]" accepts "a" or "-".
        if (j + 2 < chars.size() && chars[j + 1] == U'-' && chars[j + 2] != U']') {
          range.last = chars[j + 2];
          if (range.last < range.first) {
            return std::unexpected(fmt::format(
                "invalid range in character class at position {} of pattern \"{}\"", open, text));
          }
          j += 3;
        } else {
          ++j;
        }
        token.ranges.push_back(range);
      }
      if (!closed) {
        return std::unexpected(
            fmt::format("unclosed character class at position {} of pattern \"{}\"", open, text));
      }
      // Leaves i on the closing bracket; the loop's own increment then steps past it.
      i = j;
    } else {
      token.ch = c;
    }
    pattern.tokens_.push_back(std::move(token));
  }
  return pattern;
}

bool Pattern::matches(std::string_view subject) const {
  const std::u32string s = decode_utf8(subject);
  // Greedy match with backtracking to the last star: linear in practice and
  // never exponential, since a later star makes earlier choices final.
  std::size_t t = 0, k = 0;
  std::size_t star_t = std::u32string::npos, star_k = 0;
  while (k < s.size()) {
    if (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) {
      // The star first takes no characters; star_t and star_k remember where to resume if the rest
      // fails.
      star_t = t++;
      star_k = k;
    } else if (t < tokens_.size() && tokens_[t].accepts(s[k])) {
      ++t;
      ++k;
    } else if (star_t != std::u32string::npos) {
      t = star_t + 1;
      // Lets the last star take one more character and retries the tokens after it. For "a*bc" on
      // "abxbc", the first "b" matches but "c" fails on "x"; the star grows to "b", then "bx", and
      // the final "bc" matches.
      k = ++star_k;
    } else {
      return false;
    }
  }
  while (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) ++t;
  // Stars left at the end match nothing, so "a*" accepts "a"; another leftover token means the
  // subject was too short.
  return t == tokens_.size();
}

}  // namespace orvia::config
