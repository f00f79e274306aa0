"""A fake GameStream host for the client's tests.

Written on its own: its crypto comes from Python's cryptography and ssl
modules, never from the client. Each protocol side of the host lives in its
own module (web.py for HTTP and HTTPS); the shared host state is in host.py.
"""
