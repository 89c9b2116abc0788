// Reading the lines of a response head as the transfer hands them over.
#include <gtest/gtest.h>

#include <string>

#include "unit/support/row_name.hpp"
#include "updater/http.hpp"

namespace orvia::updater::http {
namespace {

using Kind = HeaderLine::Kind;

// `line` is the raw text with its line end still on it. For kinds other than Field, both
// `field_name` and `value` are empty.
struct LineRow {
  const char* name;
  std::string line;
  Kind kind;
  std::string field_name;
  std::string value;
};

class HeaderLineTest : public testing::TestWithParam<LineRow> {};

// The name and value are compared for all kinds, so a Status, End or Other row also requires that
// the parser leaves both texts empty.
TEST_P(HeaderLineTest, Reads) {
  const LineRow& row = GetParam();
  const HeaderLine line = parse_header_line(row.line);
  EXPECT_EQ(line.kind, row.kind);
  EXPECT_EQ(line.name, row.field_name);
  EXPECT_EQ(line.value, row.value);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HeaderLineTest,
    testing::Values(LineRow{"StatusLine", "HTTP/1.1 200 OK\r\n", Kind::Status, "", ""},
                    LineRow{"StatusLineOfHttp2", "HTTP/2 204\r\n", Kind::Status, "", ""},
                    LineRow{"EndOfHead", "\r\n", Kind::End, "", ""},
                    LineRow{"EndOfHeadBareLineFeed", "\n", Kind::End, "", ""},
                    LineRow{"Field", "Content-Length: 12\r\n", Kind::Field, "Content-Length", "12"},
                    LineRow{"FieldTrimmed", " X-A \t:\t v a l \r\n", Kind::Field, "X-A", "v a l"},
                    LineRow{"ValueWithColons", "Location: https://x:1/a\r\n", Kind::Field,
                            "Location", "https://x:1/a"},
                    LineRow{"EmptyValue", "X-Empty:\r\n", Kind::Field, "X-Empty", ""},
                    LineRow{"EmptyName", ": v\r\n", Kind::Field, "", "v"},
                    LineRow{"FoldedContinuation", "  more text\r\n", Kind::Other, "", ""},
                    LineRow{"BlanksOnly", " \r\n", Kind::Other, "", ""},
                    LineRow{"LowerCaseStatusIsAField", "http/1.1: 200\r\n", Kind::Field, "http/1.1",
                            "200"}),
    test::RowName{});

}  // namespace
}  // namespace orvia::updater::http
