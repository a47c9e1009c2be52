"""Canonical signed texts of manager pushes, model hashes and push signing.

The manager signs a short text built from a few fields of each push; the
worker rebuilds the same text and checks the signature with the pinned key.
This module is the manager's side, written independently of the worker's
C++ code so that the two can be checked against each other.
"""

import copy
import hashlib

import nacl.signing

PUSH_TYPES = (
    "sync_response",
    "role_model_update",
    "start_engines",
    "model_update",
    "binary_update",
    "backend_update",
    "engine_update",
)


def file_hash(data: bytes) -> str:
    """Lower-case hex SHA-256 of a model file's content."""
    return hashlib.sha256(data).hexdigest()


def llm_hash(role: str, fhash: str) -> str:
    """Lower-case hex SHA-256 of role + ":" + file hash."""
    return hashlib.sha256(f"{role}:{fhash}".encode()).hexdigest()


def _text(value) -> str:
    return "" if value is None else str(value)


def _by_role(entries):
    # A copy sorted by role in byte order; sorted() is stable and leaves the
    # message's own list untouched.
    return sorted(list(entries or []), key=lambda e: _text(e.get("role")).encode())


def canonical_sync_response(msg: dict) -> bytes:
    parts = ["sync_response:" + _text(msg.get("assigned_role"))]
    for m in _by_role(msg.get("models")):
        parts.append(":" + ":".join(_text(m.get(k)) for k in ("role", "filename", "model_file_hash", "llm_hash")))
    return "".join(parts).encode()


def canonical_role_model_update(msg: dict) -> bytes:
    parts = ["role_model_update"]
    for r in _by_role(msg.get("roles")):
        parts.append(":" + ":".join(_text(r.get(k)) for k in ("role", "filename", "model_file_hash")))
    return "".join(parts).encode()


def canonical_start_engines(msg: dict) -> bytes:
    parts = ["start_engines:" + _text(msg.get("assigned_role"))]
    for s in _by_role(msg.get("servers")):
        params = s.get("params") or {}
        parts.append(":" + _text(s.get("role")) + ":" + _text(params.get("filename")))
    return "".join(parts).encode()


def canonical_model_update(msg: dict) -> bytes:
    fields = ":".join(_text(msg.get(k)) for k in ("role", "filename", "model_file_hash", "llm_hash"))
    return ("model_update:" + fields).encode()


def canonical_update(kind: str, msg: dict) -> bytes:
    """binary_update, backend_update and engine_update: kind:version:sha256."""
    return f"{kind}:{_text(msg.get('version'))}:{_text(msg.get('sha256'))}".encode()


def canonical(msg: dict, kind: str = None) -> bytes:
    """The canonical text of a push; kind defaults to the message's type."""
    kind = kind or msg.get("type")
    if kind == "sync_response":
        return canonical_sync_response(msg)
    if kind == "role_model_update":
        return canonical_role_model_update(msg)
    if kind == "start_engines":
        return canonical_start_engines(msg)
    if kind == "model_update":
        return canonical_model_update(msg)
    if kind in ("binary_update", "backend_update", "engine_update"):
        return canonical_update(kind, msg)
    raise ValueError(f"not a signed push type: {kind!r}")


def sign_hex(key: nacl.signing.SigningKey, data: bytes) -> str:
    """Pure Ed25519 signature of data, lower-case hex (the push signature form)."""
    return key.sign(data).signature.hex()


def sign_push(msg: dict, key: nacl.signing.SigningKey, nested: bool = True) -> dict:
    """A copy of msg with its signature set.

    In a sync_response the embedded binary_update and engine_update objects
    are signed too (as "binary_update" and "backend_update"), unless they
    already carry a signature or nested is false.
    """
    out = copy.deepcopy(msg)
    kind = out.get("type")
    if nested and kind == "sync_response":
        for field, nested_kind in (("binary_update", "binary_update"), ("engine_update", "backend_update")):
            inner = out.get(field)
            if isinstance(inner, dict) and not inner.get("signature"):
                inner["signature"] = sign_hex(key, canonical_update(nested_kind, inner))
    out["signature"] = sign_hex(key, canonical(out, kind))
    return out
