#!/usr/bin/python3
"""Generates core/src/unicode_tables.cpp from the Unicode Character Database.

The tables are committed, so builds need no Unicode data. To regenerate
(for example after a Unicode update), install Debian's `unicode-data`
package and run:

    /usr/bin/python3 scripts/gen_unicode_tables.py [/usr/share/unicode]

Tables (sorted, non-overlapping inclusive ranges of code points):
  white_space      the White_Space property (PropList.txt)
  alphabetic       the Alphabetic property (DerivedCoreProperties.txt)
  numeric          general categories Nd, Nl and No (UnicodeData.txt)
  grapheme_extend  the Grapheme_Extend property: combining characters
  not_printable    categories Cc, Cf, Cs, Co, Cn (unassigned), Zl, Zp and Zs
                   except the ASCII space
  cased            the Cased property (DerivedCoreProperties.txt)
  case_ignorable   the Case_Ignorable property (DerivedCoreProperties.txt)
and the lower-case mapping: the simple mappings of UnicodeData.txt, replaced
by the unconditional full mappings of SpecialCasing.txt where it has one.
"""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "core", "src", "unicode_tables.cpp")


def parse_range(field):
    field = field.strip()
    if ".." in field:
        a, b = field.split("..")
        return int(a, 16), int(b, 16)
    return int(field, 16), int(field, 16)


def read_property(path, name):
    points = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = [x.strip() for x in line.split(";")]
            if fields[1] == name:
                a, b = parse_range(fields[0])
                points.update(range(a, b + 1))
    return points


def read_categories(path):
    """Maps every assigned code point to its general category."""
    category = {}
    first = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split(";")
            cp, name, cat = int(fields[0], 16), fields[1], fields[2]
            if name.endswith(", First>"):
                first = cp
                continue
            if name.endswith(", Last>"):
                for c in range(first, cp + 1):
                    category[c] = cat
                first = None
                continue
            category[cp] = cat
    return category


def ranges(points):
    out = []
    for p in sorted(points):
        if out and out[-1][1] + 1 == p:
            out[-1][1] = p
        else:
            out.append([p, p])
    return out


def read_lowercase(unicode_data, special_casing):
    """Maps each code point whose lower case differs to its lower-case code points."""
    lower = {}
    with open(unicode_data, encoding="utf-8") as f:
        for line in f:
            fields = line.split(";")
            if fields[13]:
                lower[int(fields[0], 16)] = [int(fields[13], 16)]
    with open(special_casing, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = [x.strip() for x in line.split(";")]
            if fields[4]:  # a condition (language or context)
                continue
            cp = int(fields[0], 16)
            to = [int(x, 16) for x in fields[1].split()]
            if to != [cp]:
                lower[cp] = to
    return lower


def emit_lowercase(lower):
    singles = sorted((c, t[0]) for c, t in lower.items() if len(t) == 1)
    multis = sorted((c, t) for c, t in lower.items() if len(t) > 1)
    assert all(len(t) <= 3 for _, t in multis)
    lines = ["// Lower-case mappings to one code point, by source code point",
             "const CaseMapping k_lowercase[] = {"]
    row = []
    for a, b in singles:
        row.append("{0x%X, 0x%X}," % (a, b))
        if len(row) == 4:
            lines.append("    " + " ".join(row))
            row = []
    if row:
        lines.append("    " + " ".join(row))
    lines.append("};")
    lines.append("")
    lines.append("// Lower-case mappings to several code points (SpecialCasing.txt, unconditional)")
    lines.append("const MultiMapping k_lowercase_multi[] = {")
    for a, t in multis:
        lines.append("    {0x%X, {%s}, %d}," % (a, ", ".join("0x%X" % x for x in t), len(t)))
    lines.append("};")
    return "\n".join(lines)


def version(path):
    with open(path, encoding="utf-8") as f:
        first = f.readline()
    # "# DerivedCoreProperties-15.0.0.txt"
    return first.strip().lstrip("# ").split("-", 1)[1].rsplit(".txt", 1)[0]


def emit(name, points, doc):
    rs = ranges(points)
    lines = ["// " + doc, "const CodeRange k_%s[] = {" % name]
    row = []
    for a, b in rs:
        row.append("{0x%X, 0x%X}," % (a, b))
        if len(row) == 4:
            lines.append("    " + " ".join(row))
            row = []
    if row:
        lines.append("    " + " ".join(row))
    lines.append("};")
    return "\n".join(lines)


def main():
    ucd = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
    derived = os.path.join(ucd, "DerivedCoreProperties.txt")
    white = read_property(os.path.join(ucd, "PropList.txt"), "White_Space")
    alpha = read_property(derived, "Alphabetic")
    extend = read_property(derived, "Grapheme_Extend")
    category = read_categories(os.path.join(ucd, "UnicodeData.txt"))
    numeric = {c for c, k in category.items() if k in ("Nd", "Nl", "No")}
    cased = read_property(derived, "Cased")
    case_ignorable = read_property(derived, "Case_Ignorable")
    lower = read_lowercase(os.path.join(ucd, "UnicodeData.txt"),
                           os.path.join(ucd, "SpecialCasing.txt"))
    hidden = {"Cc", "Cf", "Cs", "Co", "Zl", "Zp", "Zs"}
    not_printable = {c for c in range(0x110000)
                     if c != 0x20 and category.get(c, "Cn") in hidden | {"Cn"}}

    parts = [
        "// Generated by scripts/gen_unicode_tables.py from the Unicode Character",
        "// Database %s. Do not edit by hand." % version(derived),
        '#include "unicode.h"',
        "",
        "#include <algorithm>  // upper_bound, lower_bound",
        "#include <iterator>   // begin, end",
        "",
        "namespace korvel::unicode {",
        "",
        "namespace {",
        "",
        "struct CodeRange {",
        "    char32_t first;",
        "    char32_t last;",
        "};",
        "",
        "struct CaseMapping {",
        "    char32_t from;",
        "    char32_t to;",
        "};",
        "",
        "struct MultiMapping {",
        "    char32_t from;",
        "    char32_t to[3];",
        "    unsigned count;",
        "};",
        "",
        emit("white_space", white, "White_Space"),
        "",
        emit("alphabetic", alpha, "Alphabetic"),
        "",
        emit("numeric", numeric, "General categories Nd, Nl, No"),
        "",
        emit("grapheme_extend", extend, "Grapheme_Extend"),
        "",
        emit("not_printable", not_printable,
             "General categories Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs, except U+0020"),
        "",
        emit("cased", cased, "Cased"),
        "",
        emit("case_ignorable", case_ignorable, "Case_Ignorable"),
        "",
        emit_lowercase(lower),
        "",
        "template <std::size_t N>",
        "bool contains(const CodeRange (&table)[N], char32_t c) {",
        "    const CodeRange* end = table + N;",
        "    const CodeRange* it = std::upper_bound(table, end, c,",
        "                                           [](char32_t v, const CodeRange& r) { return v < r.first; });",
        "    return it != table && c <= (it - 1)->last;",
        "}",
        "",
        "}  // namespace",
        "",
        "bool is_white_space(char32_t c) { return contains(k_white_space, c); }",
        "bool is_alphabetic(char32_t c) { return contains(k_alphabetic, c); }",
        "bool is_numeric(char32_t c) { return contains(k_numeric, c); }",
        "bool is_grapheme_extend(char32_t c) { return contains(k_grapheme_extend, c); }",
        "bool is_printable(char32_t c) { return !contains(k_not_printable, c); }",
        "bool is_cased(char32_t c) { return contains(k_cased, c); }",
        "bool is_case_ignorable(char32_t c) { return contains(k_case_ignorable, c); }",
        "",
        "void append_lowercase(std::string& out, char32_t c) {",
        "    const auto multi = std::lower_bound(",
        "        std::begin(k_lowercase_multi), std::end(k_lowercase_multi), c,",
        "        [](const MultiMapping& m, char32_t v) { return m.from < v; });",
        "    if (multi != std::end(k_lowercase_multi) && multi->from == c) {",
        "        for (unsigned i = 0; i < multi->count; ++i) append_utf8(out, multi->to[i]);",
        "        return;",
        "    }",
        "    const auto single = std::lower_bound(",
        "        std::begin(k_lowercase), std::end(k_lowercase), c,",
        "        [](const CaseMapping& m, char32_t v) { return m.from < v; });",
        "    append_utf8(out, single != std::end(k_lowercase) && single->from == c ? single->to : c);",
        "}",
        "",
        "}  // namespace korvel::unicode",
        "",
    ]
    with open(OUT, "w", encoding="utf-8") as f:
        f.write("\n".join(parts))
    print("wrote", OUT)


if __name__ == "__main__":
    main()
