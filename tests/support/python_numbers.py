#!/usr/bin/env python3
"""Python's own number texts, the reference for the script writer's numbers.

  python_numbers.py repr FILE   reads 64-bit patterns (16 hex digits) one a line, prints repr() of each double
  python_numbers.py num FILE    reads JSON values one a line, prints each as the script writer's num() must
"""
import json
import math
import struct
import sys


def num(value):
    if isinstance(value, bool):
        x = 1.0 if value else 0.0
    elif isinstance(value, (int, float)):
        x = float(value)
    elif isinstance(value, str):
        try:
            x = float(value)
        except ValueError:
            x = 0.0
    else:
        x = 0.0
    if math.isinf(x) or math.isnan(x):
        return "0"
    rounded = round(x, 1)
    if rounded == 0:
        return "0"
    return repr(rounded) if rounded != int(rounded) else str(int(rounded))


with open(sys.argv[2], encoding="utf-8") as lines:
    for line in lines:
        line = line.rstrip("\n")
        if sys.argv[1] == "repr":
            print(repr(struct.unpack("<d", int(line, 16).to_bytes(8, "little"))[0]))
        else:
            print(num(json.loads(line)))
