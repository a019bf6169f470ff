#!/usr/bin/env python3
# Writes the range tables of src/common/unicode_lower_tables.inc (to stdout) from the
# Unicode data of this Python: one-to-one lower mappings, Cased and Case_Ignorable.
import sys, unicodedata
# (first, last, delta, stride) ranges for single code point lower mappings.
maps=[]
special={}
for c in range(0x80, 0x110000):
    if 0xD800 <= c <= 0xDFFF: continue
    s = chr(c).lower()
    if s == chr(c): continue
    if len(s) != 1:
        special[c]=s; continue
    maps.append((c, ord(s)-c))
ranges=[]
for c,d in maps:
    if ranges:
        f,l,dd,st=ranges[-1]
        if dd==d and st in (0,c-l) and c-l in (1,2) and (st==0 or st==c-l):
            ranges[-1]=(f,c,d,c-l); continue
    ranges.append((c,c,d,0))
def cat_ranges(pred):
    out=[]
    for c in range(0,0x110000):
        if 0xD800<=c<=0xDFFF: continue
        if pred(c):
            if out and out[-1][1]==c-1: out[-1][1]=c
            else: out.append([c,c])
    return out
# Cased and Case_Ignorable as the final-sigma rule of str.lower sees them: a
# character is case-ignorable when it lets a preceding cased letter reach a
# capital sigma, cased when it alone makes the sigma final.
def final_after(prefix):
    return (prefix + '\u03a3').lower()[-1] == '\u03c2'
cased = cat_ranges(lambda c: final_after(chr(c)))
ign = cat_ranges(lambda c: final_after('A' + chr(c)) and not final_after(chr(c)))
def emit(name, rows, fmt):
    print(f"constexpr {name} = {{")
    line="   "
    for r in rows:
        item=" "+fmt(r)+","
        if len(line)+len(item)>98:
            print(line); line="   "
        line+=item
    print(line); print("};")
emit("LowerRange kLowerRanges[]", ranges, lambda r: "{0x%X, 0x%X, %d, %d}"%(r[0],r[1],r[2],r[3] if r[3] else 1))
emit("CodeRange kCasedRanges[]", cased, lambda r: "{0x%X, 0x%X}"%(r[0],r[1]))
emit("CodeRange kCaseIgnorableRanges[]", ign, lambda r: "{0x%X, 0x%X}"%(r[0],r[1]))
