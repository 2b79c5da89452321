# SPDX-License-Identifier: BSD-2-Clause-Patent
"""nvmerec's stable lines, as every judge of a boot reads them:
"NVMEREC KIND key=value ..." (values shell-quoted), and its namespace-ID
lists ("1-3,7", or "none")."""
import shlex


def parse_line(line: str) -> dict:
    """{"kind": KIND, key: value, ...}; kind "unparsable" for a line whose
    quoting does not close."""
    try:
        words = shlex.split(line)
    except ValueError:
        return {"kind": "unparsable", "line": line}
    fields = {"kind": words[1] if len(words) > 1 else ""}
    for w in words[2:]:
        key, _, value = w.partition("=")
        fields[key] = value
    return fields


def parse_ids(text: str) -> set:
    ids = set()
    if text in ("", "none"):
        return ids
    for part in text.split(","):
        first, _, last = part.partition("-")
        ids.update(range(int(first), int(last or first) + 1))
    return ids
