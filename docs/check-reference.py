#!/usr/bin/env python3
"""Fails when a public member of the classes a client program uses has no description.

Reads Doxygen's XML output (the docs target writes it beside the HTML) and, for every class named in
reference-classes.txt, lists each public member (function, variable, type, enumeration) whose
brief and detailed descriptions are both empty and that does not reimplement a documented member.
Constructors and destructors (the class's own description covers them) and deleted functions
are not asked for. A property is documented once for both its
halves (a setter SetFoo counts when Foo is described), and an overload counts when another
overload of the same name in the class is described.
Usage: check-reference.py XML_DIR CLASS_LIST
"""
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def text_of(node):
    return "".join(node.itertext()).strip() if node is not None else ""


def main():
    xml_dir, class_list = Path(sys.argv[1]), Path(sys.argv[2])
    wanted = [line.split("#")[0].strip() for line in class_list.read_text().splitlines()]
    wanted = [name for name in wanted if name]
    index = ET.parse(xml_dir / "index.xml").getroot()
    files = {}
    for compound in index.findall("compound"):
        if compound.get("kind") in ("class", "struct"):
            files[text_of(compound.find("name"))] = xml_dir / (compound.get("refid") + ".xml")

    documented = set()
    members = []
    for name in wanted:
        if name not in files:
            print(f"check-reference: no class {name} in the reference")
            return 1
        root = ET.parse(files[name]).getroot()
        for member in root.iter("memberdef"):
            described = text_of(member.find("briefdescription")) or text_of(
                member.find("detaileddescription"))
            if described:
                documented.add(member.get("id"))
            members.append((name, member, described))
    # Members of other classes that are reimplemented here count as documented when they are.
    for path in files.values():
        if not path.exists():
            continue
        for member in ET.parse(path).getroot().iter("memberdef"):
            if text_of(member.find("briefdescription")) or text_of(member.find("detaileddescription")):
                documented.add(member.get("id"))

    described_names = {(name, text_of(member.find("name")))
                       for name, member, described in members if described}
    missing = []
    for name, member, described in members:
        if member.get("prot") != "public" or described:
            continue
        short = text_of(member.find("name"))
        args = text_of(member.find("argsstring"))
        if short.startswith("~") or "=delete" in args.replace(" ", ""):
            continue
        if short == name.split("::")[-1]:
            continue  # a constructor
        if any(r.get("refid") in documented for r in member.findall("reimplements")):
            continue
        if (name, short) in described_names:
            continue  # another overload is described
        if short.startswith("Set") and (name, short[3:]) in described_names:
            continue  # the property's reading half is described
        location = member.find("location")
        where = f"{location.get('file')}:{location.get('line')}" if location is not None else "?"
        missing.append(f"{where}: {name}::{short}{args}")
    for line in sorted(missing):
        print(f"undocumented: {line}")
    if missing:
        print(f"check-reference: {len(missing)} public members without a description")
        return 1
    print(f"check-reference: every public member of {len(wanted)} classes is described")
    return 0


if __name__ == "__main__":
    sys.exit(main())
