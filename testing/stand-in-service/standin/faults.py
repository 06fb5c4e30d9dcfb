"""Fault rules: how the stand-in misbehaves on chosen requests."""
from __future__ import annotations

import copy
import re
import threading
from dataclasses import dataclass
from typing import Any

ACTIONS = ("respond", "delay", "close", "garbage", "hang", "store_then_hang", "truncate")
DEFAULT_GARBAGE = "SSH-2.0-not-an-http-server\r\n\r\n"


@dataclass
class Fault:
    id: int
    method: str  # upper case, or "*" for any
    path: str  # a regular expression searched in the request path
    action: str
    count: int | None  # how many times it fires; None: until removed
    skip: int  # matching requests let through before it fires
    status: int | None = None
    body: Any = None
    content_type: str | None = None
    delay_s: float = 0.0
    hang_s: float | None = None
    keep_bytes: int | None = None
    seen: int = 0
    fired: int = 0

    def describe(self) -> dict:
        return {k: v for k, v in self.__dict__.items() if v is not None}


def _number(spec: dict, key: str, default: float | None) -> float | None:
    value = spec.get(key, default)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
        raise ValueError(f"{key} must be a non-negative number")
    return float(value)


def _count(spec: dict, key: str, default: int | None) -> int | None:
    value = spec.get(key, default)
    if value is None:
        return None
    if type(value) is not int or value < 0:
        raise ValueError(f"{key} must be a non-negative integer")
    return value


class Faults:
    """The rule list. Thread: any; guarded by its own lock."""

    def __init__(self):
        self._lock = threading.Lock()
        self._rules: list[tuple[Fault, re.Pattern]] = []
        self._next_id = 1

    def add(self, spec: Any) -> Fault:
        if not isinstance(spec, dict):
            raise ValueError("a fault rule is a JSON object")
        action = spec.get("action")
        if action not in ACTIONS:
            raise ValueError(f"action must be one of {', '.join(ACTIONS)}")
        method = spec.get("method", "*")
        path = spec.get("path", "")
        if not isinstance(method, str) or not isinstance(path, str):
            raise ValueError("method and path must be strings")
        try:
            pattern = re.compile(path)
        except re.error as e:
            raise ValueError(f"path is not a regular expression: {e}") from None
        status = spec.get("status")
        if action == "respond" and (type(status) is not int or not 200 <= status <= 599):
            raise ValueError("respond needs a status from 200 to 599")
        body = spec.get("body")
        if action == "garbage" and body is not None and not isinstance(body, str):
            raise ValueError("the garbage body must be a string")
        content_type = spec.get("content_type")
        if content_type is not None and not isinstance(content_type, str):
            raise ValueError("content_type must be a string")
        with self._lock:
            fault = Fault(id=self._next_id, method=method.upper(), path=path, action=action,
                          count=_count(spec, "count", None), skip=_count(spec, "skip", 0) or 0,
                          status=status if action == "respond" else None, body=copy.deepcopy(body),
                          content_type=content_type, delay_s=_number(spec, "delay_s", 0.0) or 0.0,
                          hang_s=_number(spec, "hang_s", None),
                          keep_bytes=_count(spec, "keep_bytes", 0) if action == "truncate" else None)
            if action == "delay" and "delay_s" not in spec:
                raise ValueError("delay needs delay_s")
            self._next_id += 1
            self._rules.append((fault, pattern))
            return copy.copy(fault)

    def match(self, method: str, path: str) -> Fault | None:
        """The rule that fires for this request, counting it; None lets the request through."""
        with self._lock:
            for fault, pattern in self._rules:
                if fault.method not in ("*", method) or not pattern.search(path):
                    continue
                if fault.count is not None and fault.fired >= fault.count:
                    continue
                fault.seen += 1
                if fault.seen <= fault.skip:
                    continue
                fault.fired += 1
                return copy.copy(fault)
            return None

    def list(self) -> list[dict]:
        with self._lock:
            return [f.describe() for f, _ in self._rules]

    def remove(self, fault_id: int) -> bool:
        with self._lock:
            before = len(self._rules)
            self._rules = [(f, p) for f, p in self._rules if f.id != fault_id]
            return len(self._rules) != before

    def clear(self) -> None:
        with self._lock:
            self._rules.clear()
