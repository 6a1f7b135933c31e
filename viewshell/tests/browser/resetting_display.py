#!/usr/bin/env python3
"""A display that drops its first connection, as an X server resetting after its last
client left does, and passes every later one on to the real display.

    resetting_display.py NUMBER READY_FILE

Listens as display :NUMBER (the socket /tmp/.X11-unix/XNUMBER), gives it the real display's
authority cookie (in the authority file of the environment), closes the first connection
it accepts at once and joins each later one to the real display ($DISPLAY). Writes the
number of dropped connections to READY_FILE when it listens ("0") and after the drop ("1").
Runs until it is ended, or its parent (the test) is gone.
"""

import os
import signal
import socket
import subprocess
import sys
import threading
import time


def pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    for s in (source, target):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def main():
    number, ready = sys.argv[1], sys.argv[2]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    real = os.environ["DISPLAY"]
    real_socket = "/tmp/.X11-unix/X" + real.lstrip(":").split(".")[0]
    cookie = subprocess.run(["xauth", "list", real], capture_output=True, text=True, check=True).stdout.split()
    subprocess.run(["xauth", "add", ":" + number, cookie[1], cookie[2]], check=True)

    path = "/tmp/.X11-unix/X" + number
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)

    def watch_parent(parent=os.getppid()):
        while os.getppid() == parent:
            time.sleep(0.5)
        os.unlink(path)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    try:
        with open(ready, "w") as f:
            f.write("0")
        dropped = False
        while True:
            client, _ = listener.accept()
            if not dropped:
                client.close()
                dropped = True
                with open(ready, "w") as f:
                    f.write("1")
                continue
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.connect(real_socket)
            threading.Thread(target=pump, args=(client, server), daemon=True).start()
            threading.Thread(target=pump, args=(server, client), daemon=True).start()
    finally:
        os.unlink(path)


if __name__ == "__main__":
    main()
