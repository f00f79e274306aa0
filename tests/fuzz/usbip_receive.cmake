kivo_add_fuzz(usbip_receive SOURCES usbip_receive.cpp LIBS kivo_usb)
