"""Runs a command with a loopback network and an X socket folder of its own.

Started under `unshare --net --mount`: brings the new network's loopback up,
mounts an empty folder over /tmp/.X11-unix, then becomes the command. Each
end-to-end module serves the fake workspace on the port compiled into the
test programs, and Xvfb takes the first display whose socket it can bind,
which in a network of its own is always :0 (the sandboxed web process reaches
the display through that folder's socket). With both of its own, modules run
side by side instead of one after another.

    unshare --net --mount python3 isolated.py COMMAND [ARG...]
"""
import ctypes
import fcntl
import os
import socket
import struct
import sys

SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
IFREQ = "16sh22x"  # struct ifreq: the name, then ifr_flags in a 24-byte union
X11_SOCKETS = "/tmp/.X11-unix"


def bring_loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack(IFREQ, fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack(IFREQ, b"lo", 0)))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack(IFREQ, b"lo", flags | IFF_UP))


def own_x11_sockets():
    os.makedirs(X11_SOCKETS, mode=0o1777, exist_ok=True)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(b"tmpfs", X11_SOCKETS.encode(), b"tmpfs", 0, b"mode=1777") != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"mounting a folder over {X11_SOCKETS}: {os.strerror(err)}")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    bring_loopback_up()
    own_x11_sockets()
    os.execvp(sys.argv[1], sys.argv[1:])
