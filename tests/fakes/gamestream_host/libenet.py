"""The few calls of Debian's libenet (plain ENet 1.3, package libenet7) that
the fake host's reliable-UDP side uses, through ctypes. The structures follow
the library's public header <enet/enet.h>; of ENetPeer only the leading
fields up to the peer's address are declared, as the fake reads no more."""

import ctypes
import socket
import sys
import threading

EVENT_NONE = 0
EVENT_CONNECT = 1
EVENT_DISCONNECT = 2
EVENT_RECEIVE = 3

PACKET_FLAG_RELIABLE = 1


class Address(ctypes.Structure):
    # host: IPv4 address in network byte order; port: in host byte order.
    _fields_ = [("host", ctypes.c_uint32), ("port", ctypes.c_uint16)]


class Packet(ctypes.Structure):
    _fields_ = [
        ("referenceCount", ctypes.c_size_t),
        ("flags", ctypes.c_uint32),
        ("data", ctypes.POINTER(ctypes.c_uint8)),
        ("dataLength", ctypes.c_size_t),
        ("freeCallback", ctypes.c_void_p),
        ("userData", ctypes.c_void_p),
    ]


class _ListNode(ctypes.Structure):
    _fields_ = [("next", ctypes.c_void_p), ("previous", ctypes.c_void_p)]


class PeerHead(ctypes.Structure):
    _fields_ = [
        ("dispatchList", _ListNode),
        ("host", ctypes.c_void_p),
        ("outgoingPeerID", ctypes.c_uint16),
        ("incomingPeerID", ctypes.c_uint16),
        ("connectID", ctypes.c_uint32),
        ("outgoingSessionID", ctypes.c_uint8),
        ("incomingSessionID", ctypes.c_uint8),
        ("address", Address),
    ]


class Event(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("peer", ctypes.POINTER(PeerHead)),
        ("channelID", ctypes.c_uint8),
        ("data", ctypes.c_uint32),
        ("packet", ctypes.POINTER(Packet)),
    ]


_lib = None
_lock = threading.Lock()


def library():
    """The loaded library, initialised once for the process."""
    global _lib
    with _lock:
        if _lib is None:
            lib = ctypes.CDLL("libenet.so.7")
            lib.enet_initialize.restype = ctypes.c_int
            lib.enet_host_create.restype = ctypes.c_void_p
            lib.enet_host_create.argtypes = [ctypes.POINTER(Address), ctypes.c_size_t, ctypes.c_size_t,
                                             ctypes.c_uint32, ctypes.c_uint32]
            lib.enet_host_destroy.argtypes = [ctypes.c_void_p]
            lib.enet_host_service.restype = ctypes.c_int
            lib.enet_host_service.argtypes = [ctypes.c_void_p, ctypes.POINTER(Event), ctypes.c_uint32]
            lib.enet_host_flush.argtypes = [ctypes.c_void_p]
            lib.enet_packet_create.restype = ctypes.POINTER(Packet)
            lib.enet_packet_create.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint32]
            lib.enet_packet_destroy.argtypes = [ctypes.POINTER(Packet)]
            lib.enet_peer_send.restype = ctypes.c_int
            lib.enet_peer_send.argtypes = [ctypes.POINTER(PeerHead), ctypes.c_uint8, ctypes.POINTER(Packet)]
            lib.enet_peer_disconnect.argtypes = [ctypes.POINTER(PeerHead), ctypes.c_uint32]
            lib.enet_peer_reset.argtypes = [ctypes.POINTER(PeerHead)]
            if lib.enet_initialize() != 0:
                raise OSError("enet_initialize failed")
            _lib = lib
        return _lib


def address(ip, port):
    return Address(host=int.from_bytes(socket.inet_aton(ip), sys.byteorder), port=port)


def peer_address(peer):
    """The peer's slot as a plain number: a pointer read from an Event shares
    the event's memory and changes with the next event."""
    return ctypes.cast(peer, ctypes.c_void_p).value


def peer_at(address):
    return ctypes.cast(address, ctypes.POINTER(PeerHead))


def peer_port(address):
    return peer_at(address).contents.address.port


def packet_bytes(packet):
    return ctypes.string_at(packet.contents.data, packet.contents.dataLength)
