/*
 * Checks that a desktop notification reaches a D-Bus server with its body escaped only if that
 * server advertises markup, and that an absent or silent server gives an error. The fixture brings
 * up a private bus first; a test then creates the fake server, whose thread claims the
 * notification name and answers from its own main loop while the test calls deliver. The handler
 * records what arrived under a mutex and the test reads copies. Being local to the test body, the
 * server is gone before the bus goes down.
 */
#include "shell/notifications.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvia::notify {
namespace {

using namespace std::chrono_literals;

constexpr const char* k_introspection = R"(
<node>
  <interface name='org.freedesktop.Notifications'>
    <method name='GetCapabilities'><arg type='as' direction='out'/></method>
    <method name='Notify'>
      <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
      <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>
      <arg type='u' direction='out'/>
    </method>
  </interface>
</node>)";

// A notification server on a private session bus, served from its own thread.
// It can advertise body markup, or hang (never answer Notify).
class FakeServer {
 public:
  // The thread may borrow the local `ready` because the constructor returns only once it is true,
  // and the thread does not touch it afterwards. By then loop_ is set for the destructor and the
  // bus name has been requested.
  FakeServer(bool markup, bool hang) : markup_(markup), hang_(hang) {
    std::atomic<bool> ready{false};
    thread_ = std::thread([this, &ready] {
      GMainContext* ctx = g_main_context_new();
      // GDBus dispatches an object's calls in the context that was thread-default at its
      // registration, so this has to come first for on_call to run on this thread.
      g_main_context_push_thread_default(ctx);
      loop_ = g_main_loop_new(ctx, FALSE);
      char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(k_introspection, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeServer::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      // Requested after the object is registered, so a client that sees the name also finds an
      // object to answer it.
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) g_variant_unref(r);
      ready = true;
      g_main_loop_run(loop_);
      g_dbus_node_info_unref(info);
      for (auto* inv : held_) g_object_unref(inv);
      held_.clear();
      // Closing this connection gives up the name, so the next server in a test's loop can claim
      // it.
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      g_main_context_pop_thread_default(ctx);
      g_main_loop_unref(loop_);
      g_main_context_unref(ctx);
    });
    while (!ready) std::this_thread::sleep_for(10ms);
  }
  ~FakeServer() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> apps() {
    std::lock_guard lock(mutex_);
    return apps_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeServer*>(data);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      const char* caps_markup[] = {"body", "body-markup", nullptr};
      const char* caps_plain[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(^as)", self->markup_ ? caps_markup : caps_plain));
      return;
    }
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    g_variant_get_child(params, 0, "&s", &app);
    g_variant_get_child(params, 1, "u", &replaces);
    g_variant_get_child(params, 2, "&s", &icon);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    {
      // Recorded before the hang branch, so a test can tell an unanswered Notify from one that
      // never arrived. The strings are borrowed from params and must be copied to outlive the
      // call.
      std::lock_guard lock(self->mutex_);
      self->bodies_.push_back(body);
      self->apps_.push_back(app);
    }
    if (self->hang_) {
      // The extra reference keeps the call open without a reply, leaving the caller to its own
      // timeout.
      self->held_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 42u));
  }

  bool markup_, hang_;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> bodies_, apps_;
  std::vector<GDBusMethodInvocation*> held_;
};

class Notifications : public testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
  }
  void TearDown() override {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  GTestDBus* bus_ = nullptr;
};

const Notification k_note{"Orvia Business Workspace", "R&D <draft>.pdf", std::nullopt,
                          std::nullopt};

TEST_F(Notifications, DeliversAndEscapesOnlyForMarkupServers) {
  for (bool markup : {true, false}) {
    FakeServer server(markup, false);
    auto id = deliver(k_note, 5s);
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(*id, 42u);
    ASSERT_EQ(server.bodies().size(), 1u);
    EXPECT_EQ(server.bodies()[0], markup ? "R&amp;D &lt;draft&gt;.pdf" : "R&D <draft>.pdf");
    EXPECT_EQ(server.apps()[0], executable_name());
  }
}

TEST_F(Notifications, MissingServerIsAnErrorNotAHang) {
  auto id = deliver(k_note, 5s);
  ASSERT_FALSE(id.has_value());
  EXPECT_NE(id.error().find("org.freedesktop.Notifications"), std::string::npos) << id.error();
}

// GetCapabilities is still answered here; only Notify hangs. One recorded body shows that the call
// arrived and was not sent again after the 300 ms ran out.
TEST_F(Notifications, HungServerIsGivenUpOn) {
  FakeServer server(false, true);
  auto id = deliver(k_note, 300ms);
  EXPECT_FALSE(id.has_value());
  EXPECT_EQ(server.bodies().size(), 1u);
}

// Text that already looks escaped is escaped again, so "&amp;" arrives as typed. The entities put
// in are not themselves escaped: "<" gives "&lt;", not "&amp;lt;".
TEST(NotificationText, MarkupEscapesExactlyThreeCharacters) {
  EXPECT_EQ(escape_body_markup("a<b>c&d\"e'f"), "a&lt;b&gt;c&amp;d\"e'f");
  EXPECT_EQ(escape_body_markup(""), "");
  EXPECT_EQ(escape_body_markup("&amp;"), "&amp;amp;");
}

}  // namespace
}  // namespace orvia::notify
