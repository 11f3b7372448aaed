#!/usr/bin/python3
"""G-code of many short segments, as CAM programs write it: a circle and a
five-pointed star, one path in the XY plane, for streaming tests.

The circle's junctions turn by 1.2 degrees each (a planner can keep speed
through them); the star's edges are cut into straight pieces (no turn but
the rounding's, under 0.2 degrees) between its ten corners, where a planner
must slow down: the tips turn by about 142 degrees, the inner corners by
about 70. The circle's end joins the star's first tip by one straight
segment (turns of about 46 and 116 degrees at its ends). Every coordinate is
written with three decimals and the points given back are those written,
so what a test expects is exactly what the program says.

`program()` gives the text and the path; `python3 gcode_shapes.py FILE`
writes the default program to FILE.
"""
import math
import sys
from dataclasses import dataclass

DECIMALS = 3  # as senders and CAM post-processors write millimetres


def _round(p):
    return tuple(round(v, DECIMALS) + 0.0 for v in p)  # + 0.0: no "-0.000"


def circle(center_mm=(0.0, 0.0), radius_mm=40.0, segments=300, z_mm=0.0):
    """The points of a closed polygon of `segments` equal chords, starting
    and ending on the +X side of the centre."""
    cx, cy = center_mm
    return [_round((cx + radius_mm * math.cos(2 * math.pi * i / segments),
                    cy + radius_mm * math.sin(2 * math.pi * i / segments), z_mm))
            for i in range(segments + 1)]


def star(center_mm=(0.0, 0.0), outer_mm=40.0, inner_mm=16.0, points=5, pieces_per_edge=25,
         z_mm=0.0):
    """The points of a closed star of `points` tips, the first at +Y, each of
    its 2 * points edges cut into `pieces_per_edge` straight pieces."""
    cx, cy = center_mm
    corners = []
    for i in range(2 * points):
        r = outer_mm if i % 2 == 0 else inner_mm
        a = math.pi / 2 + math.pi * i / points
        corners.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    corners.append(corners[0])
    path = []
    for (x0, y0), (x1, y1) in zip(corners, corners[1:]):
        for k in range(pieces_per_edge):
            t = k / pieces_per_edge
            path.append(_round((x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, z_mm)))
    path.append(_round((*corners[0], z_mm)))
    return path


def turn_deg(a, b, c):
    """How far the path a -> b -> c turns at b, in degrees: 0 straight on,
    180 a reversal. A planner's junction speed at b falls as this grows."""
    u = [b[i] - a[i] for i in range(3)]
    v = [c[i] - b[i] for i in range(3)]
    nu = math.sqrt(sum(x * x for x in u))
    nv = math.sqrt(sum(x * x for x in v))
    if nu == 0 or nv == 0:
        return 0.0
    cos = sum(u[i] * v[i] for i in range(3)) / (nu * nv)
    return math.degrees(math.acos(max(-1.0, min(1.0, cos))))


@dataclass
class Program:
    text: str               # the G-code, one line end after each line
    start: tuple            # where the rapid move takes the machine first (mm)
    path: list              # every point the G1 moves pass, in order, from start (mm)
    feed_mm_min: float

    @property
    def segments(self):
        return len(self.path) - 1

    @property
    def end(self):
        return self.path[-1]

    def turns_deg(self):
        """The turn at each junction between two G1 segments, in order."""
        return [turn_deg(a, b, c) for a, b, c in zip(self.path, self.path[1:], self.path[2:])]


def _number(v):
    return f"{v:.{DECIMALS}f}"


def program(feed_mm_min=600.0, circle_points=None, star_points=None):
    """The circle, then a straight move to the star's first tip, then the
    star: one G1 path, entered by a rapid move to the circle's start."""
    c = circle() if circle_points is None else circle_points
    s = star() if star_points is None else star_points
    path = c + s
    lines = [f"(cablerig streaming test: a circle and a star, {len(path) - 1} segments)",
             "G21 G90 G17",
             "G0 X{} Y{} Z{}".format(*map(_number, c[0])),
             f"G1 F{feed_mm_min:g}"]
    for p in path[1:]:
        lines.append("G1 X{} Y{} Z{}".format(*map(_number, p)))
    lines.append("M2")
    return Program("\n".join(lines) + "\n", c[0], path, feed_mm_min)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: gcode_shapes.py FILE")
    p = program()
    with open(sys.argv[1], "w") as f:
        f.write(p.text)
    print(f"{sys.argv[1]}: {p.segments} segments, ending at {p.end}")
