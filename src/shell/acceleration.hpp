#pragma once
// Whether web views composite through the GPU. Composited rendering helps
// scrolling and animation on a real GPU, but without one WebKit composites
// through a software GL renderer, which costs start time and memory for
// nothing: there it is turned off. The decision reads only the environment
// and one directory, so it costs nothing at start-up.
#include <string>

namespace orvia::shell {

// What the decision looks at.
struct AccelerationFacts {
  bool webkit_switch_set =
      false;  // WEBKIT_DISABLE_COMPOSITING_MODE or WEBKIT_FORCE_COMPOSITING_MODE
  bool software_gl_forced = false;  // LIBGL_ALWAYS_SOFTWARE asks Mesa for its software renderer
  bool render_node = false;         // a GPU render node (renderD*) exists
};

enum class Acceleration {
  WebKitDefault,  // leave the choice to WebKit (and its environment switches)
  Off,            // no compositing: the GPU would only be software GL
};

// WebKit's own switches win; otherwise no render node, or software GL asked
// for, turns compositing off.
Acceleration choose_acceleration(const AccelerationFacts& facts);

// Reads the facts from the environment and `dri_dir` (normally /dev/dri).
AccelerationFacts gather_acceleration_facts(const std::string& dri_dir = "/dev/dri");

}  // namespace orvia::shell
