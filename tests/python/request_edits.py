"""Variants of a request dict for the tables of malformed requests."""


def edit(base, **changes):
    """A copy of `base` with the given keys replaced; a value of None removes the key."""
    r = dict(base)
    for key, value in changes.items():
        if value is None:
            del r[key]
        else:
            r[key] = value
    return r
