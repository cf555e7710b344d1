"""The environment fingerprints that the Turbid static-physiology stage and
the joint thermo-physiology solve demand in their requests.

A fingerprint is the 64-bit FNV-1a hash of the environment a request
describes, as the engine reads it (float32 values, little-endian bytes); the
engine recomputes it from the request and refuses a request whose
"environment_fingerprint" differs, so that a state always records the
environment it was solved in. Compute it from the same values you put in the
request::

    owner = {"formulation": 1, "active": 1, "co2": 400.0, "relative_humidity": 0.6,
             "pressure": 101325.0, "oxygen": 209.0, "vapor_pressure": 1500.0, ...}
    request["environment_fingerprint"] = static_physiology_fingerprint([owner])
"""
from __future__ import annotations

import struct
from collections.abc import Iterable, Mapping, Sequence

__all__ = ["SCHEMA_VERSION", "fnv1a64", "joint_environment_fingerprint", "static_physiology_fingerprint"]

SCHEMA_VERSION = 2
_OFFSET_BASIS = 0xCBF29CE484222325
_PRIME = 0x100000001B3
_MASK = 0xFFFFFFFFFFFFFFFF
_FARQUHAR = 3  # the joint solve's mode code of elements with photosynthesis


def fnv1a64(data: bytes) -> int:
    """64-bit FNV-1a hash of `data` (offset basis 0xcbf29ce484222325, prime
    0x100000001b3)."""
    h = _OFFSET_BASIS
    for byte in data:
        h = ((h ^ byte) * _PRIME) & _MASK
    return h


def static_physiology_fingerprint(owners: Sequence[Mapping[str, object]]) -> int:
    """The "environment_fingerprint" of a Turbid static-physiology request.

    Parameters
    ----------
    owners : sequence of mapping
        The request's "owners", in order; each needs "formulation" (0 or 1),
        "active" (true or false), "co2" (umol mol-1), "relative_humidity",
        "pressure" (Pa), "oxygen" (mmol mol-1) and "vapor_pressure" (Pa).
        Other keys are ignored.

    Returns
    -------
    int
        FNV-1a 64 of: the schema version 2 (uint32), the owner count
        (uint64), then per owner its formulation byte, its active byte (0 or
        1) and the float32 values of co2, relative_humidity, pressure, oxygen
        and vapor_pressure, all little-endian; a hash of 0 or 2**64 - 1 has
        its lowest bit flipped.
    """
    data = struct.pack("<IQ", SCHEMA_VERSION, len(owners))
    for o in owners:
        data += bytes([_byte(o["formulation"], "formulation"), 1 if o["active"] else 0])
        data += struct.pack("<5f", *(_number(o[key], key) for key in
                                     ("co2", "relative_humidity", "pressure", "oxygen", "vapor_pressure")))
    h = fnv1a64(data)
    return h ^ 1 if h in (0, _MASK) else h


def joint_environment_fingerprint(microclimate: Mapping[str, object], vapor_pressure: float,
                                  mode_codes: Iterable[int], formulation: Iterable[int]) -> int:
    """The "environment_fingerprint" of a joint thermo-physiology request.

    Parameters
    ----------
    microclimate : mapping
        The request's "microclimate": "air_temperature" (K),
        "relative_humidity", "wind_speed" (m s-1), "pressure" (Pa), "co2"
        (umol mol-1) and "oxygen" (mmol mol-1).
    vapor_pressure : float
        The request's "vapor_pressure", Pa.
    mode_codes, formulation : iterable of int
        The request's "mode_codes" and "formulation", one per element.

    Returns
    -------
    int
        FNV-1a 64 of: the schema version 2 (uint32), the float32 values of
        air_temperature, relative_humidity, wind_speed, pressure, co2,
        oxygen and vapor_pressure, the element count (uint64), then per
        element (its formulation, 1) when its mode code is 3 (Farquhar) and
        (255, 0) otherwise, all little-endian; a hash of 0 becomes 1 and one
        of 2**64 - 1 becomes 2**64 - 2.
    """
    modes = [int(m) for m in mode_codes]
    codes = [int(f) for f in formulation]
    if len(modes) != len(codes):
        raise ValueError(f"mode_codes and formulation must have one entry per element ({len(modes)} and {len(codes)})")
    scalars = [_number(microclimate[key], key) for key in
               ("air_temperature", "relative_humidity", "wind_speed", "pressure", "co2", "oxygen")]
    data = struct.pack("<I7fQ", SCHEMA_VERSION, *scalars, _number(vapor_pressure, "vapor_pressure"), len(modes))
    for mode, code in zip(modes, codes):
        data += bytes([_byte(code, "formulation"), 1]) if mode == _FARQUHAR else bytes([255, 0])
    h = fnv1a64(data)
    return {0: 1, _MASK: _MASK - 1}.get(h, h)


def _number(value: object, key: str) -> float:
    try:
        return float(value)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise TypeError(f"{key} must be a number, not {type(value).__name__}") from None


def _byte(value: object, key: str) -> int:
    code = int(value)  # type: ignore[call-overload]
    if not 0 <= code <= 255:
        raise ValueError(f"{key} must be an integer code from 0 to 255, not {code}")
    return code
