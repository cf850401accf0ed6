#!/usr/bin/env python3
"""Lists the end-to-end cases in the given test modules for CMake, one a
line: "module.Class.test_name timeout labels". A case is a test_ method
defined in a class of the module; its timeout is the class's CTEST_TIMEOUT,
or 0 for the build's default; its labels are "soak" when the method carries
harness.soak, else "-". Reads the files without importing them, so listing
needs nothing the tests need."""

import ast
import pathlib
import sys


def class_timeout(node):
    for item in node.body:
        if isinstance(item, ast.Assign) and any(
                isinstance(t, ast.Name) and t.id == "CTEST_TIMEOUT" for t in item.targets):
            return ast.literal_eval(item.value)
    return 0


def labels(method):
    names = {d.id for d in method.decorator_list if isinstance(d, ast.Name)}
    return "soak" if "soak" in names else "-"


for path in map(pathlib.Path, sys.argv[1:]):
    tree = ast.parse(path.read_text(), str(path))
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        for item in node.body:
            if isinstance(item, ast.FunctionDef) and item.name.startswith("test_"):
                print(f"{path.stem}.{node.name}.{item.name} {class_timeout(node)} {labels(item)}")
