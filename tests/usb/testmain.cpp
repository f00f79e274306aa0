// Test entry for the virtual USB tests: a Qt application whose event loop
// serves the USB/IP server's sockets while a test waits for its client.

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
