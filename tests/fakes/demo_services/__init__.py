"""The fake rental service and the fake GameStream host wired together for a
launcher run (see __main__.py)."""
