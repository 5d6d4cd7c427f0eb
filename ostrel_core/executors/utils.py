"""Helpers for running cell code."""

import ast
import io
from typing import Optional, Tuple


def parse_last_expr_from_code(code: str) -> Tuple[Optional[str], str]:
    """Split Python code at its last expression.

    Returns the source text of the last statement when that statement is an
    expression, and the code that precedes it. When the last statement is not
    an expression, or the code does not parse, the first item is ``None`` and
    the second is the whole code.
    """
    if not isinstance(code, str):
        raise TypeError(f"code must be str, not {type(code).__name__}")
    try:
        tree = ast.parse(code)
    except (SyntaxError, ValueError):
        return None, code
    if not tree.body or not isinstance(tree.body[-1], ast.Expr):
        return None, code
    last = tree.body[-1]
    expr_text = ast.get_source_segment(code, last)
    if expr_text is None:
        return None, code
    # Lines as ast counts them (only \n, \r\n and \r end a line); column
    # offsets count UTF-8 bytes within the line.
    lines = io.StringIO(code, newline="").readlines()
    line = lines[last.lineno - 1]
    prefix = "".join(lines[: last.lineno - 1])
    prefix += line.encode("utf-8")[: last.col_offset].decode("utf-8")
    return expr_text, prefix
