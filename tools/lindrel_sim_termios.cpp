/*
 * Turns serial line settings into a raw termios, returning true for a rate or frame format it does
 * not support; no port is touched here.
 */
#include "lindrel_sim_termios.h"

namespace {

bool BaudConstant(uint32_t nBaud, speed_t& nSpeed) {
  switch (nBaud) {
    case 1200:
      nSpeed = B1200;
      return false;
    case 2400:
      nSpeed = B2400;
      return false;
    case 4800:
      nSpeed = B4800;
      return false;
    case 9600:
      nSpeed = B9600;
      return false;
    case 19200:
      nSpeed = B19200;
      return false;
    case 38400:
      nSpeed = B38400;
      return false;
    case 57600:
      nSpeed = B57600;
      return false;
    case 115200:
      nSpeed = B115200;
      return false;
    default:
      return true;
  }
}

}  // namespace

bool BuildTermios(const SSerialLineSettings& settings, termios& attributes) {
  speed_t nSpeed = B0;
  // The checks all come before the first write to attributes, so a refusal leaves the caller's
  // structure as it was.
  if (BaudConstant(settings.nBaudRate, nSpeed)) return true;
  if (settings.nDataBits != 7 && settings.nDataBits != 8) return true;
  if (settings.nStopBits != 1 && settings.nStopBits != 2) return true;
  attributes = termios{};
  cfmakeraw(&attributes);
  // cfmakeraw has set CS8, whose bits include those of CS7: with CSIZE left uncleared, 7 data bits
  // would stay 8.
  attributes.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  attributes.c_cflag |= CREAD | CLOCAL | (settings.nDataBits == 7 ? CS7 : CS8);
  if (settings.nStopBits == 2) attributes.c_cflag |= CSTOPB;
  if (settings.parity != SerialParity::None) {
    attributes.c_cflag |= PARENB;
    if (settings.parity == SerialParity::Odd) attributes.c_cflag |= PARODD;
    // Check incoming parity and drop bad characters rather than pass them on;
    // the CRC then rejects the frame.
    attributes.c_iflag |= INPCK | IGNPAR;
  }
  // With software flow control on, data bytes 0x11 and 0x13 would be taken as XON and XOFF.
  attributes.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With both at zero a read returns at once, with 0 bytes when nothing has arrived.
  attributes.c_cc[VMIN] = 0;
  attributes.c_cc[VTIME] = 0;
  cfsetispeed(&attributes, nSpeed);
  cfsetospeed(&attributes, nSpeed);
  return false;
}
