"""Request dicts of the malformed-request tables, edited key by key."""


def edit(base, **changes):
    """A copy of the request dict `base` with the given keys replaced; a
    value of None deletes the key."""
    r = dict(base)
    for key, value in changes.items():
        if value is None:
            del r[key]
        else:
            r[key] = value
    return r
