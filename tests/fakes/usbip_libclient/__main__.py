"""Imports both emulated devices through PyPI's `usbip` host API.

    /usr/bin/python3 -m usbip_libclient --port PORT

Prints one JSON object per line: the device list, each device's
descriptors, then "ready" before each interrupt read. After "ready" it waits
for one line on standard input (the driver makes its input in between) and
then reads one interrupt report. Ends with {"event": "done"}; a failure
prints {"event": "error", "error": ...} and exits with 1.
"""

import argparse
import json
import sys

from usbip import host as usbip
from usbip.transport import USBIP


def emit(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def descriptors(handle, report_length):
    return {
        "device_descriptor": handle.control(0x80, 0x06, 0x0100, 0, 18).hex(),
        "configuration": handle.control(0x80, 0x06, 0x0200, 0, 255).hex(),
        "manufacturer": handle.control(0x80, 0x06, 0x0301, 0x0409, 255).hex(),
        "product": handle.control(0x80, 0x06, 0x0302, 0x0409, 255).hex(),
        "report": handle.control(0x81, 0x06, 0x2200, 0, report_length).hex(),
        "idVendor": handle.device_descriptor.idVendor,
        "idProduct": handle.device_descriptor.idProduct,
    }


def interrupt_after_go(handle, name, length):
    emit(event="ready", device=name)
    if not sys.stdin.readline():
        raise EOFError("the driver went away")
    emit(event="report", device=name, data=bytes(handle.interrupt_in(0x81, length)).hex())


def main(argv):
    parser = argparse.ArgumentParser(prog="usbip_libclient")
    parser.add_argument("--port", type=int, required=True)
    options = parser.parse_args(argv)
    try:
        listed = usbip.list_devices(USBIP("127.0.0.1", options.port))
        emit(event="list", devices=[{"busid": d["busid"], "idVendor": d["idVendor"], "idProduct": d["idProduct"],
                                     "interfaces": [list(i) for i in d["interfaces"]]} for d in listed])
        keyboard = usbip.attach("127.0.0.1", "1-1", port=options.port, vid=0x046D, pid=0xC31C)
        emit(event="descriptors", device="keyboard", **descriptors(keyboard, 46))
        interrupt_after_go(keyboard, "keyboard", 8)
        mouse = usbip.attach("127.0.0.1", "1-2", port=options.port, vid=0x046D, pid=0xC246)
        emit(event="descriptors", device="mouse", **descriptors(mouse, 64))
        interrupt_after_go(mouse, "mouse", 6)
        keyboard.close()
        mouse.close()
        emit(event="done")
    except Exception as failure:  # reported to the driver, which fails the test
        emit(event="error", error="%s: %s" % (type(failure).__name__, failure))
        sys.exit(1)


if __name__ == "__main__":
    main(sys.argv[1:])
