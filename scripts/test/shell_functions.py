"""The functions of a bash script as the script has them, for a test that
runs them alone: each from its `name() {` line to the `}` that closes it at
the line's start, or the one line of a function written on one."""

import re


def shell_functions(script, *names):
    with open(script, encoding="utf-8") as f:
        text = f.read()
    out = []
    for name in names:
        found = re.search(r"^" + re.escape(name) + r"\(\) \{(?: [^\n]*\}\n|.*?^\}\n)", text, re.S | re.M)
        assert found, f"{script} has no function {name}"
        out.append(found.group(0))
    return "".join(out)
