"""Tag lists through the host library: the list is parsed, checked and
compiled into the fewest requests by the library, as the tool's poll does;
this is its Python face. A list holds no line: Client.readings(tags) and
Client.read_tags(tags) read it on one."""
import ctypes
from typing import NamedTuple, Optional, Union

from . import _native
from .errors import PlcrtuError, error


class Reading(NamedTuple):
    name: str
    value: Union[int, float, str, None]  # None when the tag could not be read
    text: str                            # the value as the tool shows it, or the error's text
    error: Optional[PlcrtuError]


def _text(fn, *args) -> str:
    need = fn(*args, None, 0)
    buf = ctypes.create_string_buffer(max(need, 1))
    fn(*args, buf, len(buf))
    return buf.value.decode("utf-8", "replace")


class Tags:
    """A tag list: Tags.load(path) or Tags.parse(csv_text). default_station
    serves rows without a station column."""

    def __init__(self, handle: ctypes.c_void_p):
        self._lib = _native.library()
        self._handle = handle
        n = self._lib.plcrtu_host_tags_count(handle)
        self.names = [_text(self._lib.plcrtu_host_tags_name, handle, i) for i in range(n)]
        self.units = [_text(self._lib.plcrtu_host_tags_unit, handle, i) for i in range(n)]

    @classmethod
    def load(cls, path: str, default_station: int = 1) -> "Tags":
        return cls._make("plcrtu_host_tags_load", path.encode(), default_station)

    @classmethod
    def parse(cls, text: str, default_station: int = 1) -> "Tags":
        data = text.encode()
        return cls._make("plcrtu_host_tags_parse", data, len(data), default_station)

    @classmethod
    def _make(cls, name, *args) -> "Tags":
        lib = _native.library()
        handle = ctypes.c_void_p()
        err = _native.Error()
        kind = getattr(lib, name)(*args, ctypes.byref(handle), ctypes.byref(err))
        if kind:
            raise error(kind, err.station, err.code, err.text.decode("utf-8", "replace"))
        return cls(handle)

    def __len__(self) -> int:
        return len(self.names)

    def __del__(self):
        self.close()

    def close(self) -> None:
        if getattr(self, "_handle", None):
            self._lib.plcrtu_host_tags_free(self._handle)
            self._handle = None

    @property
    def plan(self) -> str:
        """The compiled plan: each request, what it reads and the tags it serves."""
        return _text(self._lib.plcrtu_host_tags_plan, self._handle)

    @property
    def requests(self) -> int:
        return self._lib.plcrtu_host_tags_requests(self._handle)

    def read(self, client) -> "list[Reading]":
        """Every tag once on client's line: the same as client.readings(self),
        kept for the programs written against it. The client does the
        checked call; the list knows nothing of it but that method."""
        return client.readings(self)

    def handle(self) -> ctypes.c_void_p:
        """The library's handle of the list, for Client's calls."""
        if not self._handle:
            raise PlcrtuError("the tag list is closed")
        return self._handle
