// Which document may call: sequences of commits, names announced by the web
// process and calls, each with the address the call is judged by (or none).
#include "shell/page_document.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvia::shell {
namespace {

struct Commit {
  std::string url;
};
struct Named {
  DocumentId id;
};
struct Lost {};
struct Call {
  DocumentId id;
  std::optional<std::string> judged;  // nullopt: refused
};
using Step = std::variant<Commit, Named, Lost, Call>;

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

class PageDocuments : public ::testing::TestWithParam<Sequence> {};

// Judges each call by the document it comes from.
TEST_P(PageDocuments, Judges) {
  PageDocument document;
  int step = 0;
  for (const auto& s : GetParam().steps) {
    ++step;
    if (auto* c = std::get_if<Commit>(&s)) document.committed(c->url);
    if (auto* n = std::get_if<Named>(&s)) document.named(n->id);
    if (std::holds_alternative<Lost>(s)) document.lost();
    if (auto* call = std::get_if<Call>(&s)) {
      EXPECT_EQ(document.judge(call->id), call->judged)
          << "step " << step << ", document " << call->id;
    }
  }
}

const std::string kRemote = "https://elsewhere.example/page";
const std::string kLocal = "orvia://localhost/";
const std::string kWork = "https://work.example/business";

INSTANTIATE_TEST_SUITE_P(
    Rows, PageDocuments,
    ::testing::Values(
        Sequence{"NoCallsBeforeFirstCommit",
                 {Named{1}, Call{1, std::nullopt}, Call{0, std::nullopt}}},
        Sequence{"CommittedJudgedByAddress",
                 {Commit{kWork}, Named{1}, Call{1, kWork}, Call{1, kWork}}},
        // The redirect attack: the old document keeps calling while the next
        // address is pending, and after the next document committed.
        Sequence{"ReplacedRefusedOnNextCommit",
                 {Commit{kRemote}, Named{1}, Call{1, kRemote}, Commit{kLocal},
                  Call{1, std::nullopt}, Named{2}, Call{1, std::nullopt}, Call{2, kLocal}}},
        Sequence{"NoCallsBetweenCommitAndName",
                 {Commit{kRemote}, Named{1}, Commit{kLocal}, Call{2, std::nullopt}}},
        // Only the first name after a commit binds: a later window of the same
        // document, or a name with no commit before it, gets nothing.
        Sequence{"SecondNameDoesNotRebind",
                 {Commit{kWork}, Named{1}, Named{2}, Call{1, kWork}, Call{2, std::nullopt}}},
        Sequence{"UncommittedNameBindsNothing",
                 {Commit{kWork}, Named{3}, Commit{kLocal}, Named{4}, Named{5},
                  Call{3, std::nullopt}, Call{5, std::nullopt}, Call{4, kLocal}}},
        // A new web process counts from 1 again; its commit is what binds.
        Sequence{"CrashedProcessLosesDocument",
                 {Commit{kWork}, Named{7}, Lost{}, Call{7, std::nullopt}, Named{1},
                  Call{1, std::nullopt}, Commit{kWork}, Named{1}, Call{1, kWork}}},
        Sequence{"ReloadGivesANewDocument",
                 {Commit{kWork}, Named{1}, Commit{kWork}, Named{2}, Call{1, std::nullopt},
                  Call{2, kWork}}}),
    [](const ::testing::TestParamInfo<Sequence>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace orvia::shell
