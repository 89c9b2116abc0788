"""A small GTK program that offers one thing to drag, as another desktop
program would: text, or a list of files. Placed at the given position;
prints "taken" when a drop target asks it for the data.

usage: drag_source.py text|files X Y PAYLOAD"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

kind, x, y, payload = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
TEXT, URIS = 0, 1

window = Gtk.Window(title="drag source")
window.set_default_size(240, 100)
window.move(x, y)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
window.add(box)
if kind == "text":
    targets = [Gtk.TargetEntry.new("text/plain;charset=utf-8", 0, TEXT),
               Gtk.TargetEntry.new("UTF8_STRING", 0, TEXT), Gtk.TargetEntry.new("text/plain", 0, TEXT)]
else:
    targets = [Gtk.TargetEntry.new("text/uri-list", 0, URIS)]
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, targets, Gdk.DragAction.COPY)


def on_get(widget, context, data, info, time):
    if info == URIS:
        data.set_uris([payload])
    else:
        data.set_text(payload, -1)
    print("taken", flush=True)


box.connect("drag-data-get", on_get)
window.connect("destroy", Gtk.main_quit)
window.show_all()
print("ready", flush=True)
Gtk.main()
