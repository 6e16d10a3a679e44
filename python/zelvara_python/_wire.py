"""Length-prefixed JSON frames between the package and its QPU worker processes.

Both ends are this package's own code over private pipes; JSON keeps the format
plain data, so nothing a peer sends can make the other end run code.
"""

import json
import os
import select
import struct
import time

_HEADER = struct.Struct(">Q")
# Far above any real request or reply; a larger header means the stream is out of step.
MAX_FRAME = 1 << 34


class WireError(Exception):
    """The pipe broke or carried something that is not a frame."""


def encode(message):
    body = json.dumps(message, separators=(",", ":")).encode("utf-8")
    return _HEADER.pack(len(body)) + body


def write_all(fd, data):
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        view = view[written:]


class FrameReader:
    """Reads frames from a file descriptor, keeping partial input across interruptions.

    Bytes already read stay in the buffer when a signal handler raises during a
    read, so an interrupted wait can be resumed later without losing step.
    """

    def __init__(self, fd):
        self.fd = fd
        self._buffer = bytearray()

    def _next_frame(self):
        if len(self._buffer) < _HEADER.size:
            return None
        (size,) = _HEADER.unpack_from(self._buffer)
        if size > MAX_FRAME:
            raise WireError(f"frame header announces {size} bytes")
        end = _HEADER.size + size
        if len(self._buffer) < end:
            return None
        body = bytes(self._buffer[_HEADER.size:end])
        del self._buffer[:end]
        try:
            message = json.loads(body.decode("utf-8"))
        except ValueError as exc:
            raise WireError(f"frame is not JSON: {exc}") from None
        if not isinstance(message, dict):
            raise WireError(f"frame holds a {type(message).__name__}, not an object")
        return message

    def read(self, timeout=None):
        """Returns the next message, or None at end of input between frames.

        With a timeout in seconds, raises TimeoutError when no whole frame has
        arrived by then.
        """
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            message = self._next_frame()
            if message is not None:
                return message
            if deadline is not None:
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not select.select([self.fd], [], [], remaining)[0]:
                    raise TimeoutError
            chunk = os.read(self.fd, 1 << 16)
            if not chunk:
                if self._buffer:
                    raise WireError("input ended inside a frame")
                return None
            self._buffer += chunk
