// Temporary weak stand-ins for the receive and transmit operations until
// device_recv.cpp and device_send.cpp are part of the build: with no
// thread ever started there is nothing to stop. The real definitions
// override these at link time.
#include "device_uhd.h"

#define VARDO_WEAK __attribute__((weak))

VARDO_WEAK void Device_UHD::startDevRecv(int) {}
VARDO_WEAK void Device_UHD::stopDevRecv(int ch)
{
    if (ch < 0 || ch > 1)
        return;
    recvFlag[ch] = false;
    if (recvThread[ch] && recvThread[ch]->joinable())
        recvThread[ch]->join();
    recvThread[ch].reset();
}
VARDO_WEAK bool Device_UHD::isDevRecving(int ch) const { return ch >= 0 && ch < 2 && recvFlag[ch]; }
VARDO_WEAK double Device_UHD::getDevRecvSpeed(int ch) const { return ch >= 0 && ch < 2 ? recvSpeed[ch].load() : 0.0; }
VARDO_WEAK void Device_UHD::startDevSend(int, unsigned long long, unsigned long long, char*, bool) {}
VARDO_WEAK void Device_UHD::stopDevSend(int ch)
{
    if (ch < 0 || ch > 1)
        return;
    sendFlag[ch] = false;
    if (sendThread[ch] && sendThread[ch]->joinable())
        sendThread[ch]->join();
    sendThread[ch].reset();
}
VARDO_WEAK bool Device_UHD::isDevSending(int ch) const { return ch >= 0 && ch < 2 && sendFlag[ch]; }
VARDO_WEAK double Device_UHD::getDevSendSpeed(int ch) const { return ch >= 0 && ch < 2 ? sendSpeed[ch].load() : 0.0; }
