// The updater's HTTP client on its own: what a caller's callbacks may do to a
// transfer, and how the connection is asked for.
#include "updater/http.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>

#include "test_servers.hpp"
#include "unit/support/row_name.hpp"

namespace orvia::updater::http {
namespace {

using test::RawServer;
using test::RowName;

const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

enum class Where { Head, Chunk };

struct ThrowRow {
  const char* name;
  Where where;
  bool std_exception;  // else a value that is no std::exception
};

void PrintTo(const ThrowRow& row, std::ostream* os) { *os << row.name; }

class ClientCallbackThrows : public testing::TestWithParam<ThrowRow> {};

// An exception must never unwind through libcurl: it ends the request with
// an error carrying its text.
TEST_P(ClientCallbackThrows, Fails) {
  const ThrowRow& row = GetParam();
  RawServer server(kAnswer);
  auto client = Client::build({});
  ASSERT_TRUE(client.has_value()) << client.error();
  auto thrower = [&] {
    if (row.std_exception) throw std::runtime_error("caller gave up");
    throw 7;
  };
  StreamHandlers handlers;
  handlers.on_head = [&](const ResponseHead&) {
    if (row.where == Where::Head) thrower();
    return true;
  };
  handlers.on_chunk = [&](std::span<const std::byte>) {
    if (row.where == Where::Chunk) thrower();
    return true;
  };
  auto result = client->get(server.url("/f"), {}, handlers);
  ASSERT_FALSE(result.has_value()) << row.name;
  EXPECT_NE(result.error().find(server.url("/f")), std::string::npos) << result.error();
  if (row.std_exception) {
    EXPECT_NE(result.error().find("caller gave up"), std::string::npos) << result.error();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ClientCallbackThrows,
                         testing::Values(ThrowRow{"HeadStdException", Where::Head, true},
                                         ThrowRow{"HeadOtherValue", Where::Head, false},
                                         ThrowRow{"ChunkStdException", Where::Chunk, true},
                                         ThrowRow{"ChunkOtherValue", Where::Chunk, false}),
                         RowName{});

// The body is read to the end of the connection, so the server is asked to
// close it, whatever Connection header the caller named.
TEST(ClientConnection, AsksTheServerToClose) {
  RawServer server(kAnswer);
  auto client = Client::build({});
  ASSERT_TRUE(client.has_value());
  std::string body;
  StreamHandlers handlers;
  handlers.on_chunk = [&](std::span<const std::byte> chunk) {
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  auto result = client->get(server.url("/f"), {{"Connection", "keep-alive"}}, handlers);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(body, "hello");
  const auto heads = server.request_heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find("\r\nConnection: close\r\n"), std::string::npos) << heads[0];
  EXPECT_EQ(heads[0].find("keep-alive"), std::string::npos) << heads[0];
}

}  // namespace
}  // namespace orvia::updater::http
