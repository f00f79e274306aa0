"""A second USB/IP client for the tests, built on PyPI's pure-Python `usbip`
package (its libusb-shaped host API), so the server is also read by code
that neither the server nor the first test client share.
"""
