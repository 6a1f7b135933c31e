# The previous release's reading of a plug-in update's journal and its putting back of what
# the update moved, as that release's library does it at its next start; a stand-in for that
# release in tests. Usage: plugin_journal_undo.py STAGING FOLDER (FOLDER ends in "/").
# Prints "none" (no journal: only a change that ended whole, or made no move, leaves none),
# "unreadable" (that release logs "left: its journal cannot be read" and runs the plug-in on
# the folder as it is), "whole" or "partly"; on "none" and "whole" the staging folder goes.
import json
import os
import shutil
import sys

staging, folder = sys.argv[1], sys.argv[2]


def plain(name):
    return isinstance(name, str) and name not in ("", ".", "..") and "/" not in name and "\\" not in name


def planned(plugin, placed, removed):
    # The list, the digests, the package's files, then the files that leave; what each
    # replaces is kept as ".kept-<its place in the change>".
    moves = []

    def add(source, target, outward):
        moves.append({"source": source, "target": target, "kept": staging + "/.kept-%d" % len(moves),
                      "outward": outward, "identity": None})

    add(staging + "/.files", folder + ".Plugin_" + plugin + ".files", False)
    add(staging + "/.sums", folder + ".Plugin_" + plugin + ".sums", False)
    for name in placed:
        add(staging + "/" + name, folder + name, False)
    for i, name in enumerate(removed):
        add(folder + name, staging + "/.removed-%d" % i, True)
    return moves


def read_journal():
    try:
        with open(staging + "/.journal", "rb") as f:
            journal = json.loads(f.read().decode("utf-8"))
    except FileNotFoundError:
        return None
    except (ValueError, UnicodeDecodeError):
        return "unreadable"
    if not isinstance(journal, dict) or not isinstance(journal.get("plugin"), str) or not journal["plugin"]:
        return "unreadable"
    placed, removed = journal.get("placed"), journal.get("removed")
    if not isinstance(placed, list) or not isinstance(removed, list) or \
            not all(plain(n) for n in placed) or not all(plain(n) for n in removed):
        return "unreadable"
    moves = planned(journal["plugin"], placed, removed)
    files = journal.get("files")
    if not isinstance(files, list) or len(files) != len(moves):
        return "unreadable"
    for move, file in zip(moves, files):
        if file is None:
            continue
        if not isinstance(file, list) or len(file) != 2 or not all(isinstance(v, int) and v >= 0 for v in file):
            return "unreadable"
        move["identity"] = tuple(file)
    return moves


def identity(path):
    try:
        st = os.lstat(path)
        return (st.st_dev, st.st_ino)
    except FileNotFoundError:
        return None


def undo(moves):
    # Last first, judged by what is there; never a file over another. Once a file the change
    # brought has given way to another's, only the files that left go back.
    there = os.path.lexists
    superseded = any(not m["outward"] and m["identity"] is not None and not there(m["source"]) and
                     identity(m["target"]) != m["identity"] for m in moves)
    whole = not superseded
    for m in reversed(moves):
        if superseded and not m["outward"]:
            continue
        target_there = there(m["target"])
        if not there(m["source"]):
            if target_there:
                os.rename(m["target"], m["source"])
                target_there = False
            elif m["outward"]:
                whole = False
        elif m["outward"] and target_there:
            whole = False
            continue
        if not there(m["kept"]):
            continue
        if not target_there:
            os.rename(m["kept"], m["target"])
        elif identity(m["kept"]) != identity(m["target"]):
            whole = False
    return whole


moves = read_journal()
if moves == "unreadable":
    print("unreadable")
    sys.exit(0)
if moves is None:
    print("none")
elif undo(moves):
    print("whole")
else:
    print("partly")
    sys.exit(0)
shutil.rmtree(staging)
