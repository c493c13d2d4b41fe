"""The controllers' area letters, and elements such as "d100" or "Y5".

The driver itself knows where each area lies; the client only needs to know
whether an area holds words or bits and whether it can be written.
"""
from typing import NamedTuple

# Holding-register areas (functions 03, 06, 16).
WORD_AREAS = "NOPQRacdefghijklmns"
# Coil areas (functions 01, 05); X and r are inputs.
BIT_AREAS = "CEFHIJKLMSTUVXYpqr"
READ_ONLY = "Xr"


class Element(NamedTuple):
    area: str     # the letter, case-sensitive
    number: int   # 0 to 65535

    @property
    def is_bit(self) -> bool:
        return self.area in BIT_AREAS

    @property
    def writable(self) -> bool:
        return self.area not in READ_ONLY

    def __str__(self) -> str:
        return f"{self.area}{self.number}"


def parse_element(text: str) -> Element:
    """"d100" -> Element("d", 100). Raises ValueError for an unknown letter or
    a number outside 0 to 65535."""
    if not text:
        raise ValueError("empty element: expected an area letter and a number, e.g. N100")
    letter, num = text[0], text[1:]
    if letter not in WORD_AREAS and letter not in BIT_AREAS:
        raise ValueError(f"unknown area letter {letter!r} in {text!r} (word areas: {' '.join(WORD_AREAS)}; "
                         f"bit areas: {' '.join(BIT_AREAS)})")
    if not (num.isdigit() and num.isascii() and len(num) <= 5 and int(num) <= 65535):
        raise ValueError(f"bad element number in {text!r}: expected 0 to 65535 after the letter, e.g. {letter}100")
    return Element(letter, int(num))
