#!/usr/bin/env python3
"""Plans the unity units of the libraries and of the test programs.

Within one library folder the unity build puts several .cpp files into one
unit. A name a file keeps to itself (anonymous namespace, static, an enum's
values, a file-scope using-declaration, a macro) that another file of the
unit also has then either clashes (a compile error) or, with another
signature, joins an overload set silently and may take calls meant for the
other. The scan reads definitions that start at the first column, as the
code is formatted.

Usage: unity_skip_scan.py --groups <repository root> <size> [<path>...]

prints per library source its path from the root, a tab, then its unit:
the files of a folder go, in path order, into the first unit of at most
<size> files that holds none of their file-local names, so files sharing
such a name compile in different units. "alone" marks a file that shares
no unit: one with a file-scope "using namespace", a macro defined before
an include, or given after the size (paths from the root).

With --tests it plans the test programs instead: the *_test.cpp files of one
tests/ folder and kind (race tests, sanitizer tests, the rest) make one
program, compiled in batches of at most 24 files that define no macro of
the same name; each file sits in a namespace of its own in its batch's unit
(--unity-source <output> <files> writes that unit). Printed per
file: its path, a tab, then its batch, "alone" (a unit of its own in the
folder's program: a macro before an include, or includes inside extern "C")
or "program" (a program of its own: it replaces or sets
something for the whole process, such as operator new, a sanitizer's
options, an extern "C" function or a set-up macro at file scope, which must
not reach the other tests).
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
# Replacing operator new, an extern "C" function (a sanitizer's options), a
# main, or a set-up macro run at file scope (one that runs the program again
# with another environment) reach every test of the program.
PROCESS_WIDE = re.compile(r'^(?:void\s*\*\s*operator\s+new|void\s+operator\s+delete|extern\s+"C"\s+[^{;]*\(|int\s+main\s*\(|'
                          r'(?!TEST|INSTANTIATE_|TYPED_TEST)[A-Z][A-Z0-9_]+\()')
# Sixteen rather than eight: a unit's headers (gtest, the fixtures, the
# libraries' interfaces) are a quarter of its compile time, and the test
# code of a cold build took 1039 CPU seconds in 100 units against 1263 in
# 126; the largest unit compiles in about 35 s and 1.2 GB.
# 24 rather than 16 merges the last, part-filled units of the largest
# folders: the units of tests/core/base and tests/programs/tarvex took 97
# CPU seconds in 6 units against 108 in 9; the largest unit of the tree
# (tests/vod, 24 files) compiles in about 36 s on a busy machine.
BATCH_SIZE = 24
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


def process_wide(path):
    with open(path, errors='replace') as source:
        return any(PROCESS_WIDE.match(line) for line in source)


def test_kind(name):
    if name.endswith('_tsan_test.cpp'):
        return 'tsan'
    if name.endswith('_asan_test.cpp'):
        return 'asan'
    return 'tests'


QUALIFIED_TYPE = re.compile(r'^(?:class|struct)\s+(\w+)\b(?!\s*;)')
QUALIFIED_FUNCTION = re.compile(r'^(?:inline\s+|constexpr\s+)*[\w:<>,\*&\s]+?\s+[\*&]?(\w+)\s*\(([^;{]*)\)\s*(?:const\s*)?\{')
INCLUDE = re.compile(r'^#\s*include\s+"([^"]+)"')


def shared_definitions(path):
    """Yields (namespace, name) of the classes and inline functions a test
    file or header defines outside an anonymous namespace: two programs'
    worth of them in one program would break the one-definition rule
    without a word from compiler or linker."""
    namespace = ''
    anonymous = False
    with open(path, errors='replace') as source:
        for line in source:
            named = re.match(r'^namespace\s+([\w:]+)\s*\{', line)
            if named:
                namespace = named.group(1)
                continue
            if re.match(r'^namespace\s*\{', line):
                anonymous = True
                continue
            if re.match(r'^\}\s*//\s*namespace', line):
                if anonymous:
                    anonymous = False
                else:
                    namespace = ''
                continue
            if anonymous or line.startswith((' ', '\t', '}', '#', '//', 'static ', 'TEST', 'using ', 'template',
                                             'extern ')):
                continue
            found = QUALIFIED_TYPE.match(line)
            if found:
                yield (namespace, found.group(1))
                continue
            found = QUALIFIED_FUNCTION.match(line)
            if found and found.group(1) not in KEYWORDS | {'main'}:
                # The parameter types, without their names.
                types = [re.sub(r'\s*\w+\s*(?:=.*)?$', '', p.strip()) for p in found.group(2).split(',')]
                yield (namespace, found.group(1) + '(' + ','.join(types) + ')')


def reached_headers(path, root, seen):
    """The tests/ headers path includes, directly or not."""
    with open(path, errors='replace') as source:
        for line in source:
            include = INCLUDE.match(line)
            if not include:
                continue
            for base in (os.path.dirname(path), os.path.join(root, 'tests')):
                header = os.path.normpath(os.path.join(base, include.group(1)))
                if header.startswith(os.path.join(root, 'tests')) and os.path.isfile(header):
                    if header not in seen:
                        seen.add(header)
                        reached_headers(header, root, seen)
                    break
    return seen


def check_one_definition(groups, root):
    """Fails when two files that one program would link define the same
    class or inline function apart (each in its own header or file)."""
    clashes = []
    definitions = {}
    for paths in groups.values():
        owners = collections.defaultdict(set)
        for path in paths:
            for defining in sorted(reached_headers(path, root, set())) + [path]:
                if defining not in definitions:
                    definitions[defining] = set(shared_definitions(defining))
                for name in definitions[defining]:
                    owners[name].add(defining)
        for name, holders in sorted(owners.items()):
            if len(holders) > 1:
                clashes.append('%s::%s in %s' % (name[0], name[1],
                                                 ', '.join(sorted(os.path.relpath(h, root) for h in holders))))
    return clashes


def macro_names(path):
    """The macros a test file defines, and None when one comes before an
    include (it configures that header, which the batch's prelude includes
    first) or the file includes headers inside extern "C"."""
    defined = False
    in_c_block = False
    with open(path, errors='replace') as source:
        for line in source:
            if re.match(r'^extern\s+"C"\s*\{', line):
                in_c_block = True
            if re.match(r'^#\s*include', line) and (defined or in_c_block):
                yield None
            macro = MACRO.match(line)
            if macro:
                defined = True
                yield macro.group(1)


def library_folders(root):
    folders = collections.defaultdict(list)
    for folder, _, files in os.walk(os.path.join(root, 'src')):
        folders[folder].extend(os.path.join(folder, f) for f in files if f.endswith('.cpp'))
    return folders


def plan_libraries(root, size, by_hand):
    """Per library source: its unit, or "alone" (see the top)."""
    root = os.path.abspath(root)
    by_hand = {os.path.normpath(os.path.join(root, path)) for path in by_hand}
    for folder, paths in sorted(library_folders(root).items()):
        prefix = os.path.relpath(folder, root).replace(os.sep, '_')
        batches = []
        for path in sorted(paths):
            names = list(local_names(path))
            if None in names or path in by_hand:
                print(f'{os.path.relpath(path, root)}\talone')
                continue
            names = set(names)
            for number, batch in enumerate(batches):
                if len(batch['files']) < size and not batch['names'] & names:
                    break
            else:
                number, batch = len(batches), {'files': [], 'names': set()}
                batches.append(batch)
            batch['files'].append(path)
            batch['names'] |= names
            print(f'{os.path.relpath(path, root)}\t{prefix}_{number}')


def plan_tests(root):
    root = os.path.abspath(root)
    groups = collections.defaultdict(list)
    for folder, _, files in os.walk(os.path.join(root, 'tests')):
        for name in files:
            if name.endswith('_test.cpp'):
                groups[(folder, test_kind(name))].append(os.path.join(folder, name))
    clashes = check_one_definition(groups, root)
    if clashes:
        sys.stderr.write('one test program would hold two definitions of:\n  ' + '\n  '.join(sorted(set(clashes))) +
                         '\nrename one of them (or put it in an anonymous namespace)\n')
        sys.exit(1)
    plan = {}
    for (folder, kind), paths in sorted(groups.items()):
        prefix = os.path.relpath(folder, os.path.join(root, 'tests')).replace(os.sep, '_')
        batches = []
        for path in sorted(paths):
            if process_wide(path):
                plan[path] = 'program'
                continue
            # Each file of a batch sits in a namespace of its own (see
            # write_unity_source): only its macros can meet another's.
            names = set(macro_names(path))
            if None in names:
                plan[path] = 'alone'
                continue
            for batch in batches:
                if len(batch['files']) < BATCH_SIZE and not batch['names'] & names:
                    break
            else:
                batch = {'files': [], 'names': set()}
                batches.append(batch)
            batch['files'].append(path)
            batch['names'] |= names
        for number, batch in enumerate(batches):
            for path in batch['files']:
                plan[path] = 'alone' if len(batch['files']) == 1 else f'{prefix}_{kind}_{number}'
    for path in sorted(plan):
        print(f'{os.path.relpath(path, root)}\t{plan[path]}')


def write_unity_source(output, paths):
    """One unit of test files: every header they include first, at file
    scope, then each file inside a namespace of its own, where its own
    includes find their headers included already, and its macros undefined
    behind it. Names a file keeps to itself (helpers, constants,
    using-directives, macros) then stay its own, as they were in a unit of
    its own. Written only when it changes."""
    prelude = []
    for path in paths:
        with open(path, errors='replace') as source:
            for line in source:
                include = re.match(r'^#\s*include\s+(["<])([^">]+)[">]', line)
                if not include:
                    continue
                if include.group(1) == '"':
                    beside = os.path.join(os.path.dirname(path), include.group(2))
                    text = '#include "%s"' % os.path.normpath(beside) if os.path.isfile(beside) else \
                        '#include "%s"' % include.group(2)
                else:
                    text = '#include <%s>' % include.group(2)
                if text not in prelude:
                    prelude.append(text)
    lines = ['// Generated by cmake/unity_skip_scan.py: one unit of test files, each in', '// a namespace of its own.']
    lines += prelude
    for number, path in enumerate(paths):
        lines += ['namespace tarvex_unity_%d {' % number, '#include "%s"' % path,
                  '}  // namespace tarvex_unity_%d' % number]
        # Nor do its macros reach the next file.
        with open(path, errors='replace') as source:
            for name in sorted({m.group(1) for m in map(MACRO.match, source) if m}):
                lines.append('#undef %s' % name)
    text = '\n'.join(lines) + '\n'
    if os.path.isfile(output):
        with open(output) as current:
            if current.read() == text:
                return
    os.makedirs(os.path.dirname(output), exist_ok=True)
    with open(output, 'w') as out:
        out.write(text)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    if sys.argv[1] == '--tests':
        plan_tests(sys.argv[2])
        return
    if sys.argv[1] == '--unity-source':
        write_unity_source(sys.argv[2], sys.argv[3:])
        return
    if sys.argv[1] == '--groups':
        plan_libraries(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
        return
    sys.exit(__doc__)


if __name__ == '__main__':
    main()
