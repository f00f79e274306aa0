"""A scripted stand-in for the managed stream process (see __main__.py)."""
