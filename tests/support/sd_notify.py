"""The readiness line of a test stand-in, sent to the NOTIFY_SOCKET the
sandbox or the harness listens on (an abstract socket when it starts with @)."""
import os
import socket


def notify(state):
    path = os.environ.get("NOTIFY_SOCKET")
    if not path:
        return
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
        sock.sendto(state.encode(), "\0" + path[1:] if path.startswith("@") else path)
