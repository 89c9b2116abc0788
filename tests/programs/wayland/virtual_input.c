/* A keyboard and a pointer for end-to-end tests under a Wayland compositor,
 * made through the compositor's virtual-input interfaces.
 *
 * Both devices are created at start and kept until standard input ends, so
 * the seat offers a keyboard and a pointer before the program under test
 * starts (a key sent on a device that appeared a moment ago can reach a
 * client before it has asked for its keyboard, and is lost).
 *
 * Commands, one a line on standard input; each is answered on standard output
 * with "ok" once the compositor has taken it, or "error: ..." :
 *   key COMBO...     press and release each combination, as xdotool names
 *                    them: "Escape", "Return", "ctrl+a", "alt+y", "shift+Tab"
 *   type TEXT        type the text's characters (those of a US keyboard)
 *   move X Y         put the pointer at X,Y of the output layout
 *   click X Y [B]    move there and click button B, numbered as X numbers them
 *                    (1 left, 2 middle, 3 right, 8 back, 9 forward)
 *
 * The keymap is the full US layout, so every key a dialog or page binds
 * exists (a cut-down keymap holding only typed characters has no Escape).
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

// Handed to the registry and output listeners as their data pointer and filled in stages: the
// listeners bind the Wayland objects, main makes the two devices from them, and send_keymap adds
// the keymap and its state. A NULL or zero field means that stage has not happened; global, main
// and move_to test for it.
struct tool {
  struct wl_display* display;
  struct wl_seat* seat;
  struct wl_output* output;
  // Stays 0 until output_mode has run. move_to checks coordinates against this size and sends it
  // as the extent of the motion.
  int32_t output_width, output_height;
  struct zwp_virtual_keyboard_manager_v1* keyboard_manager;
  struct zwlr_virtual_pointer_manager_v1* pointer_manager;
  struct zwp_virtual_keyboard_v1* keyboard;
  struct zwlr_virtual_pointer_v1* pointer;
  struct xkb_context* xkb;
  // find_key looks symbols up here, and the compositor gets the same keymap as text, so a key code
  // means the same on both sides.
  struct xkb_keymap* keymap;
  // Local record of the keys held down, from which key_event takes the modifier masks it sends.
  struct xkb_state* state;
};

static void output_geometry(void* data, struct wl_output* o, int32_t x, int32_t y, int32_t pw,
                            int32_t ph, int32_t subpixel, const char* make, const char* model,
                            int32_t transform) {
  (void)data, (void)o, (void)x, (void)y, (void)pw, (void)ph, (void)subpixel, (void)make,
      (void)model, (void)transform;
}
// An output can report several modes; the flag picks the one in use. It comes again when the mode
// changes, so later moves use the new size.
static void output_mode(void* data, struct wl_output* o, uint32_t flags, int32_t w, int32_t h,
                        int32_t r) {
  (void)o, (void)r;
  struct tool* t = data;
  if (flags & WL_OUTPUT_MODE_CURRENT) {
    t->output_width = w;
    t->output_height = h;
  }
}
static void output_done(void* data, struct wl_output* o) { (void)data, (void)o; }
static void output_scale(void* data, struct wl_output* o, int32_t f) {
  (void)data, (void)o, (void)f;
}
// Version 2 of wl_output, as bound in global, can send these four events, and libwayland aborts on
// an event whose handler is NULL. The handlers that ignore their arguments must therefore stay,
// and binding a higher version needs handlers for the events it adds.
static const struct wl_output_listener output_listener = {
    .geometry = output_geometry, .mode = output_mode, .done = output_done, .scale = output_scale};

// Runs once for each interface the compositor announces. The NULL tests keep the first seat and
// the first output, so with two monitors the size is that of the one announced first.
static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                   uint32_t version) {
  (void)version;
  struct tool* t = data;
  if (strcmp(interface, wl_seat_interface.name) == 0 && t->seat == NULL) {
    t->seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
  } else if (strcmp(interface, wl_output_interface.name) == 0 && t->output == NULL) {
    t->output = wl_registry_bind(registry, name, &wl_output_interface, 2);
    wl_output_add_listener(t->output, &output_listener, t);
  } else if (strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
    t->keyboard_manager =
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1);
  } else if (strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
    t->pointer_manager =
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1);
  }
}
static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data, (void)registry, (void)name;
}
static const struct wl_registry_listener registry_listener = {.global = global,
                                                              .global_remove = global_remove};

// 12 s and 345678901 ns give 12345. The monotonic clock keeps event times from jumping back when
// the system time is set; the 32-bit result wraps after about 49.7 days.
static uint32_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint32_t)(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// Compiles the keymap, keeps it for find_key and passes its text to the compositor through an
// anonymous memory file. It must run before the first key_event, because the protocol refuses keys
// on a virtual keyboard that has no keymap.
static int send_keymap(struct tool* t) {
  struct xkb_rule_names names = {.rules = "evdev", .model = "pc105", .layout = "us"};
  t->keymap = xkb_keymap_new_from_names(t->xkb, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (t->keymap == NULL) return -1;
  t->state = xkb_state_new(t->keymap);
  char* text = xkb_keymap_get_as_string(t->keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (text == NULL) return -1;
  // Counts the ending NUL too, so the compositor can read the mapped text as a C string.
  size_t size = strlen(text) + 1;
  int fd = memfd_create("keymap", MFD_CLOEXEC);
  // A short write is a failure as well: the size announced below would exceed what the file holds.
  if (fd < 0 || write(fd, text, size) != (ssize_t)size) {
    free(text);
    return -1;
  }
  free(text);
  zwp_virtual_keyboard_v1_keymap(t->keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, (uint32_t)size);
  // libwayland duplicates the descriptor when it queues the request, so this one can go before the
  // request is flushed.
  close(fd);
  return 0;
}

/* The key code and shift level that produce `sym` in the first layout. */
static int find_key(struct tool* t, xkb_keysym_t sym, xkb_keycode_t* code, int* shifted) {
  // Levels are the outer loop, so a key that gives the symbol without Shift wins over one that
  // needs it, whatever their codes. For "a" the search ends in level 0; "A" is found in level 1
  // and sets *shifted to 1.
  for (int level = 0; level < 2; ++level) {
    for (xkb_keycode_t k = xkb_keymap_min_keycode(t->keymap);
         k <= xkb_keymap_max_keycode(t->keymap); ++k) {
      const xkb_keysym_t* syms = NULL;
      // Gives 0 for a key without symbols at this level, which skips the loop below. The array
      // belongs to the keymap and is not freed.
      int n = xkb_keymap_key_get_syms_by_level(t->keymap, k, 0, (xkb_level_index_t)level, &syms);
      for (int i = 0; i < n; ++i) {
        if (syms[i] == sym) {
          *code = k;
          *shifted = level;
          return 0;
        }
      }
    }
  }
  return -1;
}

// XKB key codes are the kernel's plus 8, and the protocol wants the kernel's: the A key is 38 here
// and is sent as 30.
static void key_event(struct tool* t, xkb_keycode_t code, int down) {
  zwp_virtual_keyboard_v1_key(
      t->keyboard, now_ms(), code - 8,
      down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  // The state must take in the key before the masks are read. Pressing Control_L thus sends a mask
  // with Control set, and the next key arrives as a Control combination.
  xkb_state_update_key(t->state, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
  zwp_virtual_keyboard_v1_modifiers(
      t->keyboard, xkb_state_serialize_mods(t->state, XKB_STATE_MODS_DEPRESSED),
      xkb_state_serialize_mods(t->state, XKB_STATE_MODS_LATCHED),
      xkb_state_serialize_mods(t->state, XKB_STATE_MODS_LOCKED),
      xkb_state_serialize_layout(t->state, XKB_STATE_LAYOUT_EFFECTIVE));
}

// Short names that stand for the left-hand modifier key. They are matched without regard to case,
// before the name is tried as a keysym.
static const struct {
  const char* name;
  const char* keysym;
} modifier_names[] = {
    {"ctrl", "Control_L"}, {"control", "Control_L"}, {"shift", "Shift_L"},
    {"alt", "Alt_L"},      {"super", "Super_L"},     {"meta", "Meta_L"},
};

static xkb_keysym_t keysym_of(const char* name) {
  for (size_t i = 0; i < sizeof modifier_names / sizeof modifier_names[0]; ++i) {
    if (strcasecmp(name, modifier_names[i].name) == 0) {
      return xkb_keysym_from_name(modifier_names[i].keysym, XKB_KEYSYM_NO_FLAGS);
    }
  }
  // The exact spelling goes first so that "A" and "a" stay different symbols; the second try lets
  // "escape" find Escape.
  xkb_keysym_t sym = xkb_keysym_from_name(name, XKB_KEYSYM_NO_FLAGS);
  if (sym == XKB_KEY_NoSymbol) sym = xkb_keysym_from_name(name, XKB_KEYSYM_CASE_INSENSITIVE);
  return sym;
}

/* Presses the keys of "mod+mod+key" in order and releases them in reverse. */
static int press_combo(struct tool* t, const char* combo, char* error, size_t error_size) {
  // strtok_r writes into the text it splits, and the error message below still needs the whole
  // combo.
  char buffer[256];
  snprintf(buffer, sizeof buffer, "%s", combo);
  xkb_keycode_t codes[8];
  int count = 0;
  int need_shift = 0;
  for (char *save = NULL, *part = strtok_r(buffer, "+", &save); part != NULL;
       part = strtok_r(NULL, "+", &save)) {
    xkb_keysym_t sym = keysym_of(part);
    int shifted = 0;
    // The order of the tests matters: a ninth part stops at count == 8, before find_key could
    // write past codes. No event has been sent yet, so an unknown name leaves no key held down.
    if (sym == XKB_KEY_NoSymbol || count == 8 || find_key(t, sym, &codes[count], &shifted) != 0) {
      snprintf(error, error_size, "no key for %s in %s", part, combo);
      return -1;
    }
    need_shift |= shifted;
    ++count;
  }
  if (count == 0) {
    snprintf(error, error_size, "empty key combination");
    return -1;
  }
  xkb_keycode_t shift = 0;
  int ignored = 0;
  if (need_shift && find_key(t, XKB_KEY_Shift_L, &shift, &ignored) != 0) return -1;
  // For "ctrl+A" the events are Shift, Control and A down, then A, Control and Shift up. The added
  // Shift encloses the rest, so it is in force when the letter goes down.
  if (need_shift) key_event(t, shift, 1);
  for (int i = 0; i < count; ++i) key_event(t, codes[i], 1);
  for (int i = count - 1; i >= 0; --i) key_event(t, codes[i], 0);
  if (need_shift) key_event(t, shift, 0);
  return 0;
}

// Looks up and sends one character at a time, so when one has no key, those before it have already
// been typed. "Ab" gives Shift down, A down and up, Shift up, then B down and up.
static int type_text(struct tool* t, const char* text, char* error, size_t error_size) {
  for (const char* p = text; *p != '\0'; ++p) {
    xkb_keysym_t sym = xkb_utf32_to_keysym((uint32_t)(unsigned char)*p);
    xkb_keycode_t code = 0;
    int shifted = 0;
    if (find_key(t, sym, &code, &shifted) != 0) {
      snprintf(error, error_size, "no key types %c", *p);
      return -1;
    }
    xkb_keycode_t shift = 0;
    int ignored = 0;
    if (shifted) find_key(t, XKB_KEY_Shift_L, &shift, &ignored);
    if (shifted) key_event(t, shift, 1);
    key_event(t, code, 1);
    key_event(t, code, 0);
    if (shifted) key_event(t, shift, 0);
  }
  return 0;
}

// On a 1280x720 output x may be 0 to 1279 and y 0 to 719. With no mode received the width is 0 and
// every position is refused.
static int move_to(struct tool* t, long x, long y, char* error, size_t error_size) {
  if (t->output_width <= 0 || x < 0 || y < 0 || x >= t->output_width || y >= t->output_height) {
    snprintf(error, error_size, "%ld,%ld is outside the %dx%d output", x, y, t->output_width,
             t->output_height);
    return -1;
  }
  // The position is a fraction of the extent: x 640 of 1280 is halfway across.
  zwlr_virtual_pointer_v1_motion_absolute(t->pointer, now_ms(), (uint32_t)x, (uint32_t)y,
                                          (uint32_t)t->output_width, (uint32_t)t->output_height);
  // A frame ends a group of pointer events that belong together; clients may wait for it before
  // acting.
  zwlr_virtual_pointer_v1_frame(t->pointer);
  return 0;
}

static int click(struct tool* t, long x, long y, long button, char* error, size_t error_size) {
  /* 4 to 7 are the scroll wheel's in X, no buttons here. */
  static const uint32_t codes[] = {0, BTN_LEFT, BTN_MIDDLE, BTN_RIGHT, 0,
                                   0, 0,        0,          BTN_SIDE,  BTN_EXTRA};
  // The range is tested first so that codes[button] stays inside the table. A refused button
  // leaves the pointer where it was.
  if (button < 1 || button > 9 || codes[button] == 0) {
    snprintf(error, error_size, "no button %ld", button);
    return -1;
  }
  if (move_to(t, x, y, error, error_size) != 0) return -1;
  // Press and release go in separate frames, so that they arrive as two successive events.
  zwlr_virtual_pointer_v1_button(t->pointer, now_ms(), codes[button],
                                 WL_POINTER_BUTTON_STATE_PRESSED);
  zwlr_virtual_pointer_v1_frame(t->pointer);
  zwlr_virtual_pointer_v1_button(t->pointer, now_ms(), codes[button],
                                 WL_POINTER_BUTTON_STATE_RELEASED);
  zwlr_virtual_pointer_v1_frame(t->pointer);
  return 0;
}

// strsep cuts the line at its first space and leaves rest NULL when there is none, so a bare "key"
// or "type" ends as an unknown command. Further spaces stay in rest, and "type a b" types the
// space as well.
static int run_command(struct tool* t, char* line, char* error, size_t error_size) {
  char* rest = line;
  char* verb = strsep(&rest, " ");
  if (strcmp(verb, "key") == 0 && rest != NULL) {
    for (char *save = NULL, *combo = strtok_r(rest, " ", &save); combo != NULL;
         combo = strtok_r(NULL, " ", &save)) {
      // Stops at the first bad combination; the ones before it have been sent.
      if (press_combo(t, combo, error, error_size) != 0) return -1;
    }
    return 0;
  }
  if (strcmp(verb, "type") == 0 && rest != NULL) return type_text(t, rest, error, error_size);
  long x = 0, y = 0, button = 1;
  // The number of values read decides what is valid: "click 10 20" gives 2 and keeps button 1,
  // while "move 10 20 3" gives 3 and is refused.
  int n = rest != NULL ? sscanf(rest, "%ld %ld %ld", &x, &y, &button) : 0;
  if (strcmp(verb, "move") == 0 && n == 2) return move_to(t, x, y, error, error_size);
  if (strcmp(verb, "click") == 0 && n >= 2) return click(t, x, y, button, error, error_size);
  snprintf(error, error_size, "unknown command: %s", verb);
  return -1;
}

int main(void) {
  struct tool t = {0};
  t.display = wl_display_connect(NULL);
  if (t.display == NULL) {
    fprintf(stderr, "virtual_input: cannot connect to the Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(t.display);
  wl_registry_add_listener(registry, &registry_listener, &t);
  // The first roundtrip announces the globals and binds them; the events of the newly bound output
  // can come only after that, hence the second.
  wl_display_roundtrip(t.display);
  wl_display_roundtrip(t.display);  // the output's mode
  // A missing output is no reason to stop: keys work without one, and move_to reports the error.
  if (t.seat == NULL || t.keyboard_manager == NULL || t.pointer_manager == NULL) {
    fprintf(stderr,
            "virtual_input: the compositor offers no seat or no virtual keyboard and pointer\n");
    return 1;
  }
  t.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  t.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(t.keyboard_manager, t.seat);
  t.pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(t.pointer_manager, t.seat);
  if (t.xkb == NULL || send_keymap(&t) != 0) {
    fprintf(stderr, "virtual_input: cannot make the keymap\n");
    return 1;
  }
  // Waits until the compositor has handled the new devices; a protocol error over them shows up
  // here as a negative result.
  if (wl_display_roundtrip(t.display) < 0) {
    fprintf(stderr, "virtual_input: the compositor refused the devices\n");
    return 1;
  }
  // Into a pipe stdout would be fully buffered, and a driver waiting for an answer would never see
  // it.
  setvbuf(stdout, NULL, _IOLBF, 0);
  printf("ready\n");

  char* line = NULL;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, stdin)) >= 0) {
    while (length > 0 && isspace((unsigned char)line[length - 1])) line[--length] = '\0';
    // A blank line gets no answer at all, so a driver must not wait for one.
    if (length == 0) continue;
    char error[512] = "";
    int rc = run_command(&t, line, error, sizeof error);
    // Done before answering, also after a failed command, so that what was sent has been processed
    // when the driver reads the answer.
    if (wl_display_roundtrip(t.display) < 0) {
      printf("error: lost the compositor (%s)\n", strerror(errno));
      break;
    }
    if (rc == 0) {
      printf("ok\n");
    } else {
      printf("error: %s\n", error);
    }
  }
  free(line);
  zwp_virtual_keyboard_v1_destroy(t.keyboard);
  zwlr_virtual_pointer_v1_destroy(t.pointer);
  // Gets the destroy requests to the compositor before the connection closes.
  wl_display_roundtrip(t.display);
  wl_display_disconnect(t.display);
  return 0;
}
