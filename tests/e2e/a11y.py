"""Reading the program's widgets from the accessibility tree (AT-SPI), as
assistive technology sees them: names, roles, key bindings, boxes, states;
and driving the menu bar with the pointer through it, as a user would."""
import json
import time

from common import SYSTEM_PYTHON, wait_until

# Dumps the accessibility tree of the process given as argv[1] as JSON: name,
# role, key bindings, on-screen box, value (of bars and the like) and states
# of every node.
DUMP_TREE = r"""
import json, sys
import pyatspi

def node(acc, depth=0):
    d = {"name": acc.name, "role": acc.getRoleName()}
    try:
        action = acc.queryAction()
        d["keys"] = [action.getKeyBinding(i) for i in range(action.nActions)]
    except NotImplementedError:
        pass
    try:
        e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        d["box"] = [e.x, e.y, e.width, e.height]
    except NotImplementedError:
        pass
    try:
        d["value"] = acc.queryValue().currentValue
    except NotImplementedError:
        pass
    d["states"] = [pyatspi.stateToString(s) for s in acc.getState().getStates()]
    if depth < 10:
        d["children"] = []
        for i in range(acc.childCount):
            try:
                d["children"].append(node(acc.getChildAtIndex(i), depth + 1))
            except Exception:
                pass  # a part that went away meanwhile (a web process that died)
    return d

desktop = pyatspi.Registry.getDesktop(0)
for i in range(desktop.childCount):
    app = desktop.getChildAtIndex(i)
    if app is not None and app.get_process_id() == int(sys.argv[1]):
        print(json.dumps(node(app)))
        break
"""


def a11y_desktop(desktop):
    """The desktop with the toolkit's accessibility bridge on."""
    desktop.env.pop("NO_AT_BRIDGE", None)
    return desktop


def a11y_tree(desktop, pid):
    r = desktop.run([SYSTEM_PYTHON, "-c", DUMP_TREE, str(pid)])
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout) if r.stdout.strip() else None


def find(node, pred):
    if pred(node):
        return node
    for child in node.get("children", []):
        found = find(child, pred)
        if found:
            return found
    return None


def find_all(node, pred):
    out = [node] if pred(node) else []
    for child in node.get("children", []):
        out += find_all(child, pred)
    return out


def wait_node(desktop, pid, pred, timeout=20, message="a node in the accessibility tree"):
    def get():
        tree = a11y_tree(desktop, pid)
        return tree and find(tree, pred)
    return wait_until(get, timeout, interval=0.3, message=message)


def box_middle(desktop, wid, box):
    """The screen point in the middle of a node's box. Under X11 boxes are on
    the screen; a Wayland client knows no screen position, so there they are
    relative to its window (menus that pop up included)."""
    x, y = box[0] + box[2] // 2, box[1] + box[3] // 2
    if desktop.kind == "wayland":
        ox, oy = desktop.window_origin(wid)
        x, y = ox + x, oy + y
    return x, y


def click_box(desktop, wid, box):
    desktop.click(*box_middle(desktop, wid, box))


# ---------------------------------------------------------------- menus --

def menu_bar(desktop, pid):
    """The main window's menu bar node, once the accessibility tree has it."""
    def get():
        tree = a11y_tree(desktop, pid)
        if not tree:
            return None
        window = find(tree, lambda n: n["role"] == "frame" and n["name"] == "Orvia Business Workspace")
        return window and find(window, lambda n: n["role"] == "menu bar")
    return wait_until(get, 20, interval=0.3, message="the menu bar in the accessibility tree")


def open_menu(desktop, pid, wid, title):
    """Clicks a menu of the menu bar open; returns its node with the items showing."""
    bar = menu_bar(desktop, pid)
    menu = next(m for m in bar["children"] if m["name"] == title)
    click_box(desktop, wid, menu["box"])

    def opened():
        m = next(m for m in menu_bar(desktop, pid)["children"] if m["name"] == title)
        return m if all("showing" in c["states"] for c in m["children"]) else None
    return wait_until(opened, 10, interval=0.2, message=f"menu {title} open")


def choose_item(desktop, pid, wid, title, item):
    """Opens a menu of the menu bar and clicks one of its items, as a user
    would. Pointing at the item selects it once its menu is on screen (on
    Wayland the menu's surface may still be on its way): then click. A menu
    takes a button release within half a second of opening for the end of
    the click that opened it, and ignores it: click later than that."""
    menu = open_menu(desktop, pid, wid, title)
    node = next(c for c in menu["children"] if c["name"] == item)
    desktop.move_pointer(*box_middle(desktop, wid, node["box"]))
    wait_node(desktop, pid, lambda n: n["name"] == item and "selected" in n["states"],
              10, f"{item} selected under the pointer")
    time.sleep(0.6)
    click_box(desktop, wid, node["box"])
