#!/usr/bin/env python3
"""Writes a copy of an ABI dump with one change, for the tests of the comparison itself.

  edit-baseline.py <dump> <output> <edit>

Edits:
  other-libc       pthread_cond_t's members as the other of two glibc 2.36 releases lays
                   them out (the condition-variable fix renamed and moved them; same size)
  longer-class     the exported class AddonBase is 64 bits longer
  moved-member     a data member of AddonBase lies 64 bits later
  larger-system    pthread_cond_t, inside the library's own types, is 64 bits larger
"""
import re
import sys

# (offset in bits, name, type) of __pthread_cond_s's members in either release; the types
# are named by the dump's own ids, looked up by the members that both releases have.
BEFORE_FIX = [(0, "__wseq", "u64"), (64, "__g1_start", "u64"), (128, "__g_refs", "u32x2"),
              (192, "__g_size", "u32x2"), (256, "__g1_orig_size", "u32"), (288, "__wrefs", "u32"),
              (320, "__g_signals", "u32x2")]
AFTER_FIX = [(0, "__wseq", "u64"), (64, "__g1_start", "u64"), (128, "__g_size", "u32x2"),
             (192, "__g1_orig_size", "u32"), (224, "__wrefs", "u32"), (256, "__g_signals", "u32x2"),
             (320, "__unused_initialized_1", "u32"), (352, "__unused_initialized_2", "u32")]


def only(pattern, text, what):
    found = list(re.finditer(pattern, text, re.S))
    if not found:
        sys.exit(f"edit-baseline: no {what} in the dump")
    return found


def other_libc(text):
    match = only(r"(<class-decl name='__pthread_cond_s'[^>]*>)(.*?)(\n(\s*)</class-decl>)", text,
                 "__pthread_cond_s")[0]
    body = match.group(2)
    types = {}
    for key, member in (("u64", "__wseq"), ("u32x2", "__g_size"), ("u32", "__g1_orig_size")):
        types[key] = only(rf"<var-decl name='{member}' type-id='([^']+)'", body, member)[0].group(1)
    layout = AFTER_FIX if "'__g_refs'" in body else BEFORE_FIX
    indent = match.group(4) + "  "
    members = "".join(
        f"\n{indent}<data-member access='public' layout-offset-in-bits='{offset}'>"
        f"\n{indent}  <var-decl name='{name}' type-id='{types[kind]}' visibility='default'/>"
        f"\n{indent}</data-member>" for offset, name, kind in layout)
    return text[:match.start(2)] + members + text[match.end(2):]


def grow(pattern, text, what):
    only(pattern, text, what)
    return re.sub(pattern, lambda m: m.group(1) + str(int(m.group(2)) + 64) + m.group(3), text)


def moved_member(text):
    block = only(r"<class-decl name='AddonBase' size-in-bits='\d+'[^>]*>.*?\n\s*</class-decl>", text,
                 "AddonBase")[0]
    members = list(re.finditer(r"(<data-member access='[a-z]+' layout-offset-in-bits=')(\d+)(')",
                               block.group(0)))
    if len(members) < 2:
        sys.exit("edit-baseline: AddonBase has no data member to move")
    last = members[-1]
    edited = (block.group(0)[:last.start(2)] + str(int(last.group(2)) + 64) + block.group(0)[last.end(2):])
    return text[:block.start()] + edited + text[block.end():]


EDITS = {
    "other-libc": other_libc,
    "longer-class": lambda text: grow(r"(<class-decl name='AddonBase' size-in-bits=')(\d+)(')", text, "AddonBase"),
    "moved-member": moved_member,
    "larger-system": lambda text: grow(r"(<(?:class|union)-decl name='(?:__pthread_cond_s|pthread_cond_t)'"
                                       r" size-in-bits=')(\d+)(')", text, "pthread_cond_t"),
}

if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[3] not in EDITS:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as source:
        edited = EDITS[sys.argv[3]](source.read())
    with open(sys.argv[2], "w", encoding="utf-8") as target:
        target.write(edited)
