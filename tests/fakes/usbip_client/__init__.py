"""A USB/IP client for the tests: the importing side of the protocol, as the
remote PC's USB/IP client speaks it. Written on its own from the protocol's
layout; it shares no code with the server it talks to.
"""
