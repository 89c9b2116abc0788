// Which document may call: sequences of commits, names announced by the web
// process (for new documents and for documents shown again from the
// back/forward cache) and calls, each with the address the call is judged by
// (or none).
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
// Shown again from the back/forward cache (after the commit that shows it).
struct Restored {
  DocumentId id;
};
struct Lost {};
struct Call {
  DocumentId id;
  std::optional<std::string> judged;  // nullopt: refused
};
using Step = std::variant<Commit, Named, Restored, Lost, Call>;

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

class PageDocuments : public testing::TestWithParam<Sequence> {};

// Judges each call by the document it comes from.
TEST_P(PageDocuments, Judges) {
  PageDocument document;
  int step = 0;
  for (const auto& s : GetParam().steps) {
    ++step;
    if (auto* c = std::get_if<Commit>(&s)) document.committed(c->url);
    if (auto* n = std::get_if<Named>(&s)) document.named(n->id);
    if (auto* r = std::get_if<Restored>(&s)) document.restored(r->id);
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
const std::string kPdf = "https://work.example/files/Q3.pdf";

INSTANTIATE_TEST_SUITE_P(
    Rows, PageDocuments,
    testing::Values(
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
                  Call{2, kWork}}},
        // Back from a document to the workspace page, shown from the cache:
        // it calls again with the rights it had, and the document it
        // replaced is refused.
        Sequence{"RestoredKeepsItsRights",
                 {Commit{kWork}, Named{1}, Call{1, kWork}, Commit{kPdf}, Named{2},
                  Call{1, std::nullopt}, Call{2, kPdf}, Commit{kWork}, Call{1, std::nullopt},
                  Restored{1}, Call{1, kWork}, Call{2, std::nullopt}}},
        // Judged by the address it committed at, not by the history entry
        // the view shows it under (here another origin's, which must not
        // lend it rights, and the local origin's, which must not either).
        Sequence{"RestoredJudgedByItsOwnCommit",
                 {Commit{kRemote}, Named{1}, Commit{kWork}, Named{2}, Commit{kLocal}, Restored{1},
                  Call{1, kRemote}, Commit{kRemote}, Restored{2}, Call{2, kWork}}},
        // Forward again after back: each document keeps its own address.
        Sequence{"BackAndForward",
                 {Commit{kWork}, Named{1}, Commit{kPdf}, Named{2}, Commit{kWork}, Restored{1},
                  Commit{kPdf}, Restored{2}, Call{1, std::nullopt}, Call{2, kPdf}, Commit{kWork},
                  Restored{1}, Call{1, kWork}}},
        // A document never bound to a commit gets nothing by coming back,
        // nor does a name that follows no commit.
        Sequence{"UncommittedRestoredRefused",
                 {Commit{kWork}, Named{1}, Named{2}, Commit{kWork}, Restored{2},
                  Call{2, std::nullopt}, Call{1, std::nullopt}}},
        Sequence{"UnknownRestoredRefused",
                 {Commit{kWork}, Named{1}, Commit{kWork}, Restored{9}, Call{9, std::nullopt},
                  Call{1, std::nullopt}}},
        Sequence{"RestoredWithoutCommit",
                 {Commit{kWork}, Named{1}, Commit{kPdf}, Named{2}, Restored{1},
                  Call{1, std::nullopt}, Call{2, kPdf}}},
        // Only the first announcement after a commit binds, whichever kind.
        Sequence{"RestoredAfterNameNoRebind",
                 {Commit{kWork}, Named{1}, Commit{kPdf}, Named{2}, Restored{1},
                  Call{1, std::nullopt}, Call{2, kPdf}}},
        Sequence{"NameAfterRestoredNoRebind",
                 {Commit{kWork}, Named{1}, Commit{kPdf}, Named{2}, Commit{kWork}, Restored{1},
                  Named{3}, Call{3, std::nullopt}, Call{1, kWork}}},
        // Between the commit and the announcement no document may call, the
        // one coming back included.
        Sequence{"NoCallsBeforeRestored",
                 {Commit{kWork}, Named{1}, Commit{kPdf}, Named{2}, Commit{kWork},
                  Call{1, std::nullopt}, Call{2, std::nullopt}, Restored{1}, Call{1, kWork}}},
        // A new web process numbers its documents from 1 again: nothing of
        // the lost one comes back, and a new document under a number of an
        // old page forgets the old page's address.
        Sequence{"LostProcessNeverComesBack",
                 {Commit{kWork}, Named{1}, Commit{kPdf}, Named{2}, Lost{}, Commit{kWork},
                  Restored{1}, Call{1, std::nullopt}}},
        Sequence{"NewNumberForgetsOldPage",
                 {Commit{kRemote}, Named{1}, Commit{kWork}, Named{2}, Named{1}, Commit{kWork},
                  Restored{1}, Call{1, std::nullopt}}}),
    [](const testing::TestParamInfo<Sequence>& row) { return std::string(row.param.name); });

// Documents are remembered for a return only as far back as the limit:
// beyond it one comes back refused, never judged by a wrong address.
TEST(PageDocumentMemory, RemembersTheMostRecentDocuments) {
  PageDocument document;
  const auto count = static_cast<DocumentId>(PageDocument::k_remembered + 1);
  auto url = [](DocumentId id) { return "https://work.example/page/" + std::to_string(id); };
  for (DocumentId id = 1; id <= count; ++id) {
    document.committed(url(id));
    document.named(id);
  }
  document.committed(url(1));
  document.restored(1);
  EXPECT_EQ(document.judge(1), std::nullopt);
  for (DocumentId id = 2; id <= count; ++id) {
    document.committed("https://work.example/elsewhere");
    document.restored(id);
    EXPECT_EQ(document.judge(id), url(id)) << "document " << id;
  }
}

}  // namespace
}  // namespace orvia::shell
