#!/usr/bin/env python3
"""Writes the C++ form of page_commands.json: one constant per command (name, arguments, answer
type) for the shell's registration, and the keys of every record for its tests.

usage: generate_cpp.py page_commands.json out/page_commands.hpp
"""
import json
import sys

ARG_TYPES = {
    "boolean": "Boolean",
    "text": "Text",
    "non_negative_integer": "NonNegativeInteger",
    "object_or_array": "ObjectOrArray",
}


def quoted(text):
    return json.dumps(text, ensure_ascii=False)


def main(source, target):
    with open(source, encoding="utf-8") as f:
        protocol = json.load(f)

    out = [
        "// Generated from apps/desktop/protocol/page_commands.json by generate_cpp.py: edit those.",
        "#pragma once",
        "",
        "#include <framework/bridge.hpp>",
        "",
        "#include <array>",
        "#include <span>",
        "#include <string_view>",
        "",
        "namespace voxtera::desktop::protocol {",
        "",
        "struct Arg {",
        "    std::string_view key;",
        "    framework::ArgType type;",
        "    bool required;",
        "};",
        "",
        "struct Command {",
        "    std::string_view name;",
        "    std::span<const Arg> args;",
        "    std::string_view result;  // the answer's type, as the pages' types name it",
        "};",
        "",
        "// A key of a record's JSON form, the type of its value, and whether it is always written.",
        "struct Key {",
        "    std::string_view name;",
        "    std::string_view type;",
        "    bool always;",
        "};",
        "",
        "struct Record {",
        "    std::string_view name;",
        "    std::span<const Key> keys;",
        "};",
        "",
        "namespace detail {",
    ]
    names = []
    for command in protocol["commands"]:
        name = command["name"]
        if not name.isidentifier():
            sys.exit(f"{source}: command name {name!r} is not an identifier")
        if name in names:
            sys.exit(f"{source}: command {name!r} is declared twice")
        names.append(name)
        args = []
        for key, kind in command["args"].items():
            required = key.endswith("!")
            if kind not in ARG_TYPES:
                sys.exit(f"{source}: {name}: argument type {kind!r} is none of {', '.join(ARG_TYPES)}")
            args.append(f"{{{quoted(key.rstrip('!'))}, framework::ArgType::{ARG_TYPES[kind]}, {str(required).lower()}}}")
        if args:
            out.append(f"inline constexpr Arg {name}_args[] = {{{', '.join(args)}}};")
    out += ["}  // namespace detail", ""]

    # The argument keys as names, so that a handler reading an argument the declaration no longer
    # has does not compile.
    keys = sorted({key.rstrip("!") for command in protocol["commands"] for key in command["args"]})
    for key in keys:
        if not key.isidentifier():
            sys.exit(f"{source}: argument {key!r} is not an identifier")
    out += ["namespace arg {", *[f"inline constexpr std::string_view {key} = {quoted(key)};" for key in keys], "}", ""]

    for command in protocol["commands"]:
        name = command["name"]
        args = f"detail::{name}_args" if command["args"] else "{}"
        out.append(f"inline constexpr Command {name}{{{quoted(name)}, {args}, {quoted(command['result'])}}};")
    out += [
        "",
        f"inline constexpr std::array<const Command*, {len(names)}> commands{{",
        *[f"    &{name}," for name in names],
        "};",
        "",
        "namespace records {",
    ]
    for record, fields in protocol["records"].items():
        keys = [
            f"{{{quoted(key.rstrip('?'))}, {quoted(kind)}, {str(not key.endswith('?')).lower()}}}"
            for key, kind in fields.items()
        ]
        out.append(f"inline constexpr std::array<Key, {len(keys)}> {record}{{{{{', '.join(keys)}}}}};")
    out += [
        "}  // namespace records",
        "",
        f"inline constexpr std::array<Record, {len(protocol['records'])}> all_records{{{{",
        *[f"    {{{quoted(name)}, records::{name}}}," for name in protocol["records"]],
        "}};",
        "",
        "}  // namespace voxtera::desktop::protocol",
        "",
    ]

    text = "\n".join(out)
    try:
        with open(target, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(target, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
