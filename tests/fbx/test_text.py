"""FBX text syntax: the forms exporters write, read into the same tree as binary."""

import math
import random

import numpy as np
import pytest

import orvex.fbx as fbx

EVERY_FORM = b"""\xef\xbb\xbf; FBX 7.5.0 project file
; comments run to the end of the line
FBXHeaderExtension:  {
\tFBXVersion: 7500 ; a comment after values
}
Objects:  {\r
\tModel: 123, "Model::Cube", "Mesh" {\r
\t\tShading: T\r
\t\tCulling: "CullingOff"\r
\t\tEscapes: "say &quot;hi&quot;&lf;&cr;next", "R&amp;D", ""
\t\tWords: Y,U,s,LongWord
\t\tKey: \r
\t\t\t1924423250,0.5,L
\t\tNormals: 0,0,1,0,0,1
\t\t ,1,0,0
\t\tSplit: 1,2,
\t\t\t3
\t\tContent: ,
\t\t\t"aGVsbG8="
\t\tVertices: *6 {
\t\t\ta: -0.5,1e-3,
\t\t\t2.5E+2,3,4,5,
\t\t}
\t\tIndices: *3 {a: 0,1,-3}
\t\tEmpty: *0 {
\t\t}
\t\tNoValues:
\t\tBlock:  {
\t\t}
\t}
}
"""


def test_every_text_form():
    doc = fbx.parse_bytes(EVERY_FORM)
    assert (doc.version, doc.format) == (7500, "ascii")
    model = doc.find("Objects").find("Model")
    assert (model.value_types, model.values) == ("LSS", [123, b"Model::Cube", b"Mesh"])
    assert model.location == "line 7"
    got = {n.name: (n.value_types, [v.tolist() if isinstance(v, np.ndarray) else v for v in n.values]) for n in model}
    assert got == {
        "Shading": ("C", [ord("T")]),
        "Culling": ("S", [b"CullingOff"]),
        "Escapes": ("SSS", [b'say "hi"\n\rnext', b"R&amp;D", b""]),
        "Words": ("CCCS", [ord("Y"), ord("U"), ord("s"), b"LongWord"]),
        "Key": ("LDC", [1924423250, 0.5, ord("L")]),
        "Normals": ("L" * 9, [0, 0, 1, 0, 0, 1, 1, 0, 0]),
        "Split": ("LLL", [1, 2, 3]),
        "Content": ("S", [b"aGVsbG8="]),
        "Vertices": ("d", [[-0.5, 1e-3, 250.0, 3.0, 4.0, 5.0]]),
        "Indices": ("l", [[0, 1, -3]]),
        "Empty": ("d", [[]]),
        "NoValues": ("", []),
        "Block": ("", []),
    }
    assert [n.name for n in model.find("Block")] == []


NUMBERS = [
    (b"1e5", 1e5), (b"-2.5E-3", -2.5e-3), (b"+7", 7), (b".5", 0.5), (b"5.", 5.0), (b"-0", 0), (b"-0.0", -0.0),
    (b"1e-400", 0.0), (b"-1e400", -math.inf), (b"9223372036854775807", 2**63 - 1),
    (b"-9223372036854775808", -(2**63)), (b"9223372036854775808", 9.223372036854775808e18),
    (b"0.1000000000000000055511151231257827", 0.1), (b"123456789012345678.5", 123456789012345678.5),
    (b"1.#INF", math.inf), (b"-1.#INF", -math.inf), (b"-1.#IND", math.nan), (b"1.#QNAN", math.nan),
    (b"-1.#IND00000000", math.nan), (b"nan", math.nan), (b"-nan(ind)", math.nan), (b"inf", math.inf),
    (b"-inf", -math.inf), (b"Infinity", math.inf),
    # Any letter case, and the other spellings C runtimes print.
    (b"INF", math.inf), (b"-INFINITY", -math.inf), (b"+Infinity", math.inf), (b"NaN", math.nan),
    (b"-NAN", math.nan), (b"nan(12345)", math.nan), (b"1.#inf", math.inf), (b"-1.#NAN", math.nan),
    (b"2.#IND12345678", math.nan), (b"+1.#IND1234", math.nan), (b"1.#SNAN", math.nan),
]


@pytest.mark.parametrize("text,expected", NUMBERS)
def test_number_forms(text, expected):
    scalar = fbx.parse_bytes(b"; FBX 7.5.0 project file\nN: " + text + b"\n").find("N").values[0]
    in_array = fbx.parse_bytes(b"; FBX 7.5.0 project file\nN: *1 {a: " + text + b"}\n").find("N").values[0][0]
    for got in (scalar, in_array.item()):
        if math.isnan(expected):
            assert math.isnan(got)
        else:
            assert got == expected and math.copysign(1, got) == math.copysign(1, expected)
    assert type(scalar) is (int if isinstance(expected, int) else float)


def test_decimals_read_exactly():
    # Exporters print decimals of every length; each must read as the
    # nearest double, as Python's float() reads it.
    rng = random.Random(5)
    texts = []
    for _ in range(20000):
        int_digits, frac_digits = rng.randint(0, 10), rng.randint(0, 24)
        whole = "".join(rng.choice("0123456789") for _ in range(int_digits)) or ("" if frac_digits else "0")
        frac = "".join(rng.choice("0123456789") for _ in range(frac_digits))
        texts.append(rng.choice(("", "-")) + whole + "." + frac if frac or whole else "0.0")
    body = ",".join(texts).encode()
    array = fbx.parse_bytes(b"; FBX 7.5.0 project file\nN: *%d {a: %s}\n" % (len(texts), body)).find("N").values[0]
    assert array.tolist() == [float(t) for t in texts]


@pytest.mark.parametrize("text", [b"1.#XYZ", b"1.#", b"1.#INFINITE", b"-in", b"-nanx"])
def test_near_misses_of_the_special_numbers_are_refused(text):
    for body in (b"N: " + text, b"N: *1 {a: " + text + b"}"):
        with pytest.raises(fbx.FBXError):
            fbx.parse_bytes(b"; FBX 7.5.0 project file\n" + body + b"\n")
