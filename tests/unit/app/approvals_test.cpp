/*
 * Checks the wording of the approvals notification and the replies to bad arguments. The first
 * test calls approvals_body directly over a table of counts and names. The second passes whole
 * invocations to notify_pending_approvals, catches the reply in a local callback and compares the
 * exact error text. Its rows all fail on an argument, so no row tests a successful reply.
 */
#include <gtest/gtest.h>

#include <optional>

#include "app/run.hpp"

namespace orvia::app {
namespace {

struct BodyCase {
  std::uint32_t count;
  std::string filename, org, body;
};

// Counts 0 and 1 share the singular text, and 2 is the first plural. Names go in unchanged: empty
// ones, outer spaces and markup characters are neither trimmed nor escaped, and the largest 32-bit
// count prints in full.
TEST(ApprovalsBody, SingularAndPlural) {
  const BodyCase cases[] = {
      {1, "Q3.pdf", "Acme", "\"Q3.pdf\" is awaiting your approval in Acme"},
      {0, "Q3.pdf", "Acme", "\"Q3.pdf\" is awaiting your approval in Acme"},
      {2, "Q3.pdf", "Acme", "2 documents awaiting approval, including \"Q3.pdf\" in Acme"},
      {4294967295u, "a", "b", "4294967295 documents awaiting approval, including \"a\" in b"},
      {1, "", "", "\"\" is awaiting your approval in "},
      {3, " R&D <draft>.pdf ", " Org ",
       "3 documents awaiting approval, including \" R&D <draft>.pdf \" in  Org "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approvals_body(c.count, c.filename, c.org), c.body) << c.count << " " << c.filename;
  }
}

struct ErrorCase {
  const char* name;
  bridge::Json args;
  std::string error;
};

// Arguments are checked as count, filename, orgName, and the first bad one is reported alone: with
// both count and filename wrong, the error names count.
TEST(NotifyPendingApprovals, ArgumentErrorsInDeclarationOrder) {
  const std::string p = "invalid args ";
  const ErrorCase cases[] = {
      {"missing_org",
       {{"count", 1}, {"filename", "Q3.pdf"}},
       "invalid args `orgName` for command `notify_pending_approvals`: command "
       "notify_pending_approvals "
       "missing required key orgName"},
      {"count_as_string",
       {{"count", "2"}, {"filename", "Q3.pdf"}, {"orgName", "Acme"}},
       "invalid args `count` for command `notify_pending_approvals`: invalid type: string \"2\", "
       "expected u32"},
      {"count_negative",
       {{"count", -1}, {"filename", "Q3.pdf"}, {"orgName", "Acme"}},
       "invalid args `count` for command `notify_pending_approvals`: invalid value: integer `-1`, "
       "expected u32"},
      {"count_and_filename_bad",
       {{"count", "x"}, {"filename", 7}, {"orgName", "Acme"}},
       "invalid args `count` for command `notify_pending_approvals`: invalid type: string \"x\", "
       "expected u32"},
      {"filename_missing",
       {{"count", 1}, {"orgName", "Acme"}},
       "invalid args `filename` for command `notify_pending_approvals`: command "
       "notify_pending_approvals "
       "missing required key filename"},
  };
  for (const auto& c : cases) {
    std::optional<shell::Reply> reply;
    int replies = 0;
    notify_pending_approvals(bridge::AppInvocation{std::nullopt, "notify_pending_approvals", c.args,
                                                   "main", [&](shell::Reply r) {
                                                     ++replies;
                                                     reply = r;
                                                   }});
    // The reply must have come by the time the call returns; stopping here also keeps the lines
    // below from reading an empty optional.
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(replies, 1) << c.name;
    EXPECT_FALSE(reply->ok) << c.name;
    EXPECT_EQ(reply->value, bridge::Json(c.error)) << c.name;
  }
}

}  // namespace
}  // namespace orvia::app
