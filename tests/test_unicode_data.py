"""ICU, as the module has loaded it, answers every property the module asks of it as the reference build does.

Wheels carry an ICU data library without a single data item (no locale, conversion or collation data): what
the module reads (general category, Alphabetic, Uppercase, Lowercase, Grapheme_Extend, Join_Control, full case
mapping and the contexts of its final-sigma rule, and the property sets behind the regex layer's \\d and \\w)
is compiled into libicuuc itself. This test reads them for every code point from the very ICU the imported
module mapped, through ICU's C API, and compares a hash of the table with the one recorded from a build
linking the complete data library; a property that needed a data item the wheel lacks would change it.
"""

import ctypes
import hashlib
import re

import ombrix_native  # noqa: F401  (maps the module's ICU into the process)

# SHA-256 of the table below, recorded from a build against Debian's complete ICU data, by ICU major version.
REFERENCE = {
    72: "503b99e601301943e7ee341d4a0d59f78d844cb39e07fa8aa966ba0d7fe76f14",
}

# UProperty values (unicode/uchar.h) of the binary properties the module reads (Join_Control inside \w).
BINARY_PROPERTIES = {"Alphabetic": 0, "Grapheme_Extend": 11, "Join_Control": 20, "Lowercase": 22, "Uppercase": 30}
# The sets the regex layer builds for \d and \w.
REGEX_SETS = ["[\\p{Nd}]", "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]"]


def mapped_icu():
    """The libicuuc that importing the module mapped into this process, and its major version."""
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "/" in line}
    found = sorted(p for p in paths if re.search(r"/libicuuc[.-]", p))
    assert len(found) == 1, f"expected one libicuuc mapped, found {found}"
    return ctypes.CDLL(found[0]), int(re.search(r"\.so\.(\d+)", found[0]).group(1))


def property_table(icu, version):
    def fn(name, restype, *argtypes):
        f = getattr(icu, f"{name}_{version}")
        f.restype, f.argtypes = restype, list(argtypes)
        return f

    char_type = fn("u_charType", ctypes.c_int8, ctypes.c_int32)
    has_binary = fn("u_hasBinaryProperty", ctypes.c_int8, ctypes.c_int32, ctypes.c_int)
    error = ctypes.c_int(0)
    digest = hashlib.sha256()

    digest.update(bytes(char_type(c) for c in range(0x110000)))
    for prop in BINARY_PROPERTIES.values():
        digest.update(bytes(has_binary(c, prop) for c in range(0x110000)))

    # Full case mapping as CaseMap::utf8ToLower/utf8ToUpper do it with the root locale: each scalar alone on
    # a line (a line feed is neither cased nor case-ignorable, so no context crosses it), then in the two
    # places that show the final-sigma rule whether the scalar is cased or case-ignorable.
    case_map = fn("ucasemap_open", ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint32, ctypes.POINTER(ctypes.c_int))
    csm = case_map(b"", 0, ctypes.byref(error))
    assert error.value <= 0, error.value
    close_map = fn("ucasemap_close", None, ctypes.c_void_p)
    mappers = [
        fn(f"ucasemap_utf8To{case}", ctypes.c_int32, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
           ctypes.c_char_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_int))
        for case in ("Lower", "Upper")
    ]
    scalars = [chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
    alone = "".join(c + "\n" for c in scalars)
    after_sigma = "".join("A\u03a3" + c + "B\n" for c in scalars)
    before_sigma = "".join(c + "\u03a3\n" for c in scalars)
    try:
        for mapper, texts in ((mappers[0], (alone, after_sigma, before_sigma)), (mappers[1], (alone,))):
            for text in texts:
                source = text.encode()
                out = ctypes.create_string_buffer(3 * len(source))
                error.value = 0
                n = mapper(csm, out, len(out), source, len(source), ctypes.byref(error))
                assert error.value <= 0, error.value
                digest.update(out.raw[:n])
    finally:
        close_map(csm)

    open_pattern = fn("uset_openPattern", ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                      ctypes.POINTER(ctypes.c_int))
    item_count = fn("uset_getItemCount", ctypes.c_int32, ctypes.c_void_p)
    get_item = fn("uset_getItem", ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_int32),
                  ctypes.POINTER(ctypes.c_int32), ctypes.c_void_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_int))
    close_set = fn("uset_close", None, ctypes.c_void_p)
    for pattern in REGEX_SETS:
        utf16 = ctypes.create_string_buffer(pattern.encode("utf-16-le"))
        error.value = 0
        uset = open_pattern(utf16, len(pattern), ctypes.byref(error))
        assert error.value <= 0, (pattern, error.value)
        lo, hi = ctypes.c_int32(), ctypes.c_int32()
        try:
            for i in range(item_count(uset)):
                get_item(uset, i, ctypes.byref(lo), ctypes.byref(hi), None, 0, ctypes.byref(error))
                digest.update(f"{lo.value:x}-{hi.value:x},".encode())
        finally:
            close_set(uset)
    return digest.hexdigest()


def test_every_property_the_module_reads_matches_the_complete_icu_data():
    icu, version = mapped_icu()
    got = property_table(icu, version)
    assert version in REFERENCE, f"no reference for ICU {version}: record {got} from a build with complete data"
    assert got == REFERENCE[version]
