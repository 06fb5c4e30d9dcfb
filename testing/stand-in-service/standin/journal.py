"""The request journal: what clients sent, without the secrets they sent."""
from __future__ import annotations

import threading

# Header values that carry credentials; the journal keeps only the scheme word.
SECRET_HEADERS = ("authorization", "cookie", "proxy-authorization")


def redact_headers(headers: list[tuple[str, str]]) -> list[list[str]]:
    clean = []
    for name, value in headers:
        if name.lower() in SECRET_HEADERS:
            value = value.split(" ", 1)[0] + " <redacted>" if " " in value.strip() else "<redacted>"
        clean.append([name, value])
    return clean


class Journal:
    """One entry per request outside /_control/. Thread: any; guarded by its own lock."""

    def __init__(self):
        self._lock = threading.Lock()
        self._entries: list[dict] = []
        self._next = 1

    def record(self, entry: dict) -> dict:
        with self._lock:
            entry["seq"] = self._next
            self._next += 1
            self._entries.append(entry)
            return entry

    def update(self, entry: dict, **fields) -> None:
        with self._lock:
            entry.update(fields)

    def since(self, seq: int) -> list[dict]:
        with self._lock:
            return [dict(e) for e in self._entries if e["seq"] > seq]

    def clear(self) -> None:
        with self._lock:
            self._entries.clear()
