kivo_add_fuzz(usbip_replies SOURCES usbip_replies.cpp LIBS kivo_virtualusb)
