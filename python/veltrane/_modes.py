"""Choosing a mode by name or index, as the veltrane command does."""

import operator


def folded(text):
    """Letters and digits only, in lower case: "PS Softlight" and "ps-softlight" fold alike."""
    return "".join(c.lower() for c in text if c.isascii() and c.isalnum())


def _edit_distance(s, t):
    row = list(range(len(t) + 1))
    for i in range(1, len(s) + 1):
        diagonal, row[0] = row[0], i
        for j in range(1, len(t) + 1):
            above = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1, diagonal + (s[i - 1] != t[j - 1]))
            diagonal = above
    return row[len(t)]


def nearest(text, names):
    """Up to four names close to `text`: a typo or two (more in longer names), or a part of one."""
    wanted = folded(text)
    if not wanted:
        return []
    near = max(2, (len(wanted) + 2) // 3)
    candidates = []
    for index, name in enumerate(names):
        name = folded(name)
        distance = _edit_distance(wanted, name)
        if len(wanted) >= 3 and wanted in name:
            distance = min(distance, near)
        if distance <= near:
            candidates.append((distance, index))
    candidates.sort(key=lambda c: c[0])  # stable: equally near names keep the plug-in's order
    return [names[index] for _, index in candidates[:4]]


def resolve(mode, names):
    """The index of `mode`: an index, a text of digits, or a name of `names` in any case, with
    spaces and punctuation ignored. ValueError for anything else, with the names meant, if any;
    TypeError for what is neither a text nor an integer."""
    count = len(names)
    if isinstance(mode, str):
        text = mode
        digits = text[1:] if text.startswith("-") else text
        if digits and digits.isascii() and digits.isdigit():
            index = int(text)
            if not 0 <= index < count:
                raise ValueError(f"mode index {text} is outside 0-{count - 1}")
            return index
        wanted = folded(text)
        for index, name in enumerate(names):
            if wanted and folded(name) == wanted:
                return index
        message = f'unknown mode "{text}"'
        candidates = nearest(text, names)
        for k, name in enumerate(candidates):
            message += ('; did you mean "' if k == 0 else
                        ' or "' if k + 1 == len(candidates) else ', "') + name + '"'
        raise ValueError(message + ("? " if candidates else "; ") +
                         "veltrane.modes() lists the modes")
    if isinstance(mode, bool):
        raise TypeError("the mode is a name or an index, not a bool")
    try:
        index = operator.index(mode)
    except TypeError:
        raise TypeError("the mode is a name or an index, not " +
                        type(mode).__name__) from None
    if not 0 <= index < count:
        raise ValueError(f"mode index {index} is outside 0-{count - 1}")
    return index
