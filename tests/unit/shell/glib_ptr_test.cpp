// The GLib ownership helpers: out-parameters land in their owners, and
// handlers connected through a SignalHandlers set stop with it, whichever of
// the set and the instance goes first.
#include "shell/glib_ptr.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "unit/support/row_name.hpp"

namespace glib = orvia::shell::glib;

namespace {

// Counts the criticals and warnings GLib's object system logs meanwhile
// (a handler id disconnected twice, an instance that is no object).
class ObjectWarnings {
 public:
  ObjectWarnings() {
    id_ = g_log_set_handler(
        "GLib-GObject", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer data) {
          ++*static_cast<int*>(data);
        },
        &count_);
  }
  ~ObjectWarnings() { g_log_remove_handler("GLib-GObject", id_); }
  int count() const { return count_; }

 private:
  guint id_ = 0;
  int count_ = 0;
};

void count_call(GCancellable*, gpointer data) { ++*static_cast<int*>(data); }

// Emits "cancelled" once more.
void cancel_again(GCancellable* cancellable) {
  g_cancellable_reset(cancellable);
  g_cancellable_cancel(cancellable);
}

TEST(SignalHandlers, RunWhileTheSetLivesAndStopWithIt) {
  glib::Object<GCancellable> cancellable(g_cancellable_new());
  int calls = 0;
  ObjectWarnings warnings;
  {
    glib::SignalHandlers handlers;
    // Two handlers on one instance, both counted.
    handlers.connect(cancellable.get(), "cancelled", G_CALLBACK(count_call), &calls);
    handlers.connect(cancellable.get(), "cancelled", G_CALLBACK(count_call), &calls);
    g_cancellable_cancel(cancellable.get());
    EXPECT_EQ(calls, 2);
  }
  // `calls` stands for a record that is gone: nothing may reach it now.
  cancel_again(cancellable.get());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(warnings.count(), 0);
}

TEST(SignalHandlers, AnInstanceThatGoesFirstIsLeftAlone) {
  int calls = 0;
  ObjectWarnings warnings;
  auto handlers = std::make_unique<glib::SignalHandlers>();
  glib::Object<GCancellable> gone(g_cancellable_new());
  glib::Object<GCancellable> kept(g_cancellable_new());
  handlers->connect(gone.get(), "cancelled", G_CALLBACK(count_call), &calls);
  handlers->connect(kept.get(), "cancelled", G_CALLBACK(count_call), &calls);
  gone.reset();  // finalized with its handler still connected
  handlers.reset();
  EXPECT_EQ(warnings.count(), 0);
  // The surviving instance's handler went with the set.
  g_cancellable_cancel(kept.get());
  EXPECT_EQ(calls, 0);
}

TEST(SignalHandlers, DisconnectAllMayRunTwice) {
  glib::Object<GCancellable> cancellable(g_cancellable_new());
  int calls = 0;
  ObjectWarnings warnings;
  glib::SignalHandlers handlers;
  handlers.connect(cancellable.get(), "cancelled", G_CALLBACK(count_call), &calls);
  handlers.disconnect_all();
  handlers.disconnect_all();
  g_cancellable_cancel(cancellable.get());
  EXPECT_EQ(calls, 0);
  // Connecting after a disconnect works again.
  handlers.connect(cancellable.get(), "cancelled", G_CALLBACK(count_call), &calls);
  cancel_again(cancellable.get());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(warnings.count(), 0);
}

struct OutRow {
  std::string name;
  bool exists;
};

void PrintTo(const OutRow& row, std::ostream* os) { *os << row.name; }

class OutParam : public testing::TestWithParam<OutRow> {};

// Both out-parameters of one call land in their owners, whichever the call
// sets; an owner's earlier value is released, not kept.
TEST_P(OutParam, TheCallsResultsLandInTheirOwners) {
  const OutRow& row = GetParam();
  const std::string dir = testing::TempDir();
  const std::string path = dir + "/glib_out_param.txt";
  if (row.exists) {
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "hello", -1, nullptr));
  } else {
    g_unlink(path.c_str());
  }
  glib::Chars contents(g_strdup("earlier"));
  glib::Error error(g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_FAILED, "earlier"));
  gsize length = 0;
  const gboolean read =
      g_file_get_contents(path.c_str(), glib::out(contents), &length, glib::out(error));
  EXPECT_EQ(read != FALSE, row.exists);
  if (row.exists) {
    ASSERT_TRUE(contents);
    EXPECT_STREQ(contents.get(), "hello");
    EXPECT_FALSE(error);
  } else {
    EXPECT_FALSE(contents);
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT));
  }
  g_unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Rows, OutParam,
                         testing::Values(OutRow{"Read", true}, OutRow{"Missing", false}),
                         orvia::test::RowName{});

}  // namespace
