#!/usr/bin/env python3
"""Prints the library sources that must compile alone in the unity build.

Within one library folder the unity build puts several .cpp files into one
unit. A name a file keeps to itself (anonymous namespace, static, an enum's
values, a file-scope using-declaration, a macro) that another file of the folder also
has then either clashes (a compile error) or, with another signature, joins
an overload set silently and may take calls meant for the other. For every
such name all files but the first (in path order) are printed; a file with a
file-scope "using namespace", or a macro defined before an include, is
always printed. The scan reads definitions
that start at the first column, as the code is formatted.

Usage: unity_skip_scan.py <repository root>   (paths printed from the root)
"""
import collections
import os
import re
import sys

FUNCTION = re.compile(
    r'^(?:static\s+|inline\s+|constexpr\s+|template\s*<[^>]*>\s*)*[\w:<>,\*&\s]+?\s+[\*&]?(\w+)\s*\(')
CONSTANT = re.compile(r'^(?:static\s+)?(?:constexpr|const)\s+[\w:<>,\s]+?\s+(\w+)(?:\[[^\]]*\])?\s*(?:=|\{)')
TYPE = re.compile(r'^(?:struct|class|enum(?:\s+class)?|using)\s+(\w+)')
ENUM_VALUES = re.compile(r'^enum\b[^{]*\{([^}]*)\}')
USING_NAME = re.compile(r'^using\s+[\w:]+::(\w+)\s*;')
USING_NAMESPACE = re.compile(r'^using\s+namespace\s+\w+')
MACRO = re.compile(r'^#\s*define\s+(\w+)')
KEYWORDS = {'if', 'for', 'while', 'switch', 'return', 'operator'}


def local_names(path):
    """Yields the file-local names of one file, and None for a file that must
    compile alone whatever the others hold."""
    in_anonymous = False
    defined = False
    with open(path, errors='replace') as source:
        for line in source:
            # A macro set before an include configures that header, which
            # an earlier file of the batch may already have included.
            if re.match(r'^#\s*include', line) and defined:
                yield None

            if re.match(r'^namespace\s*\{', line):
                in_anonymous = True
                continue
            if in_anonymous and re.match(r'^\}\s*//\s*namespace', line):
                in_anonymous = False
                continue
            macro = MACRO.match(line)
            if macro:
                defined = True
                yield macro.group(1)
                continue
            if USING_NAMESPACE.match(line):
                yield None
                continue
            using = USING_NAME.match(line)
            if using:
                yield using.group(1)
                continue
            if not (in_anonymous or line.startswith('static ')):
                continue
            if line.startswith((' ', '\t', '}', '#', '//')):
                continue
            values = ENUM_VALUES.match(line)
            if values:
                for value in values.group(1).split(','):
                    value = value.split('=')[0].strip()
                    if value:
                        yield value
            for pattern in (TYPE, CONSTANT, FUNCTION):
                found = pattern.match(line)
                if found:
                    if found.group(1) not in KEYWORDS:
                        yield found.group(1)
                    break


def main():
    root = sys.argv[1]
    folders = collections.defaultdict(list)
    for folder, _, files in os.walk(os.path.join(root, 'src')):
        folders[folder].extend(os.path.join(folder, f) for f in files if f.endswith('.cpp'))
    alone = set()
    for paths in folders.values():
        owners = collections.defaultdict(set)
        for path in sorted(paths):
            for name in local_names(path):
                if name is None:
                    alone.add(path)
                else:
                    owners[name].add(path)
        for holders in owners.values():
            alone.update(sorted(holders)[1:])
    for path in sorted(alone):
        print(os.path.relpath(path, root))


if __name__ == '__main__':
    main()
