"""Field-by-field comparison of a scene dump with a corpus reference file.

The reference files (../shared/fbx/expected/NAME.json) come from an
independent loader; their README fixes the conventions this follows:
element lists compare as multisets keyed by name, numbers within a relative
tolerance of 1e-9 (absolute 1e-12 near zero), "nan"/"inf"/"-inf" strings
stand for the special doubles.
"""

from __future__ import annotations

import json
import math

REL_TOL = 1e-9
ABS_TOL = 1e-12

# Name lists whose order carries no meaning (a stack's layers keep theirs).
UNORDERED_NAME_LISTS = {"instances", "clusters", "nodes"}


def _number(value):
    if isinstance(value, str) and value in ("nan", "inf", "-inf"):
        return float(value)
    return value


def _same_number(a, b) -> bool:
    a, b = float(_number(a)), float(_number(b))
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    if math.isinf(a) or math.isinf(b):
        return a == b
    return abs(a - b) <= max(REL_TOL * abs(b), ABS_TOL)


def _is_number(v) -> bool:
    return (isinstance(v, (int, float)) and not isinstance(v, bool)) or v in ("nan", "inf", "-inf")


def diff(actual, expected, path: str, out: list[str], key: str | None = None) -> None:
    """Appends a description of every difference under `path` to `out`."""
    if isinstance(expected, dict):
        if not isinstance(actual, dict):
            out.append(f"{path}: expected an object, got {actual!r}")
            return
        for k, v in expected.items():
            if k not in actual:
                out.append(f"{path}.{k}: missing")
            else:
                diff(actual[k], v, f"{path}.{k}", out, k)
        return
    if isinstance(expected, list):
        if not isinstance(actual, list):
            out.append(f"{path}: expected a list, got {actual!r}")
            return
        if expected and all(isinstance(x, dict) for x in expected):
            _diff_multiset(actual, expected, path, out)
            return
        if key in UNORDERED_NAME_LISTS and all(isinstance(x, str) for x in expected):
            actual, expected = sorted(actual), sorted(expected)
        if len(actual) != len(expected):
            out.append(f"{path}: {len(actual)} items, expected {len(expected)}: {_short(actual)} vs {_short(expected)}")
            return
        for i, (a, e) in enumerate(zip(actual, expected)):
            diff(a, e, f"{path}[{i}]", out)
        return
    if _is_number(expected) and _is_number(actual):
        if not _same_number(actual, expected):
            out.append(f"{path}: {actual!r}, expected {expected!r}")
        return
    if actual != expected:
        out.append(f"{path}: {actual!r}, expected {expected!r}")


def _identity(item: dict):
    if "name" in item:
        return item["name"]
    if "element" in item and "prop" in item:
        return (item["element"], item["prop"])
    return json.dumps(item, sort_keys=True)


def _diff_multiset(actual: list, expected: list, path: str, out: list[str]) -> None:
    if len(actual) != len(expected):
        out.append(f"{path}: {len(actual)} items, expected {len(expected)}: "
                   f"{sorted(map(str, map(_identity, actual)))} vs {sorted(map(str, map(_identity, expected)))}")
        return
    unused = list(actual)
    for item in expected:
        ident = _identity(item)
        same_name = [a for a in unused if isinstance(a, dict) and _identity(a) == ident]
        if not same_name:
            out.append(f"{path}[{ident!r}]: missing")
            continue
        # Repeated names: take the candidate that matches, else report the first.
        for candidate in same_name:
            problems: list[str] = []
            diff(candidate, item, f"{path}[{ident!r}]", problems)
            if not problems:
                unused.remove(candidate)
                break
        else:
            diff(same_name[0], item, f"{path}[{ident!r}]", out)
            unused.remove(same_name[0])


def _short(value) -> str:
    text = json.dumps(value)
    return text if len(text) < 200 else text[:200] + "..."


def compare(actual: dict, expected: dict) -> list[str]:
    """Differences between a dump and its reference file (empty when they agree)."""
    if "error" in expected:
        return [] if "error" in actual else ["loaded, but the reference says loading must fail"]
    if "error" in actual:
        return [f"failed to load: {actual['error']}"]
    out: list[str] = []
    diff(actual, expected, "scene", out)
    return out
