// The channel to the module: serial line (Modbus RTU) or TCP (Modbus TCP, or
// RTU frames as a serial device server passes them; as client or server), and
// the module address that every request carries.
// All of it runs on the scan worker's thread. Operations that can fail return
// true on failure, after telling the user (message box or log line).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "ReplyFraming.h"

class CModTestDlg;

enum class ChannelMode { Serial, TcpClient, TcpServer };

// Written by OpenChannel before it tries to open; kept after a close.
extern ChannelMode g_channelMode;
// The Modbus slave address or unit identifier, 0 to 255.
extern uint8_t g_moduleAddress;

// What the channel dropped instead of judging it, since the program started;
// written by the worker, readable from any thread.
struct SChannelTraffic {
  // Bytes waiting before a request was sent: answers to earlier requests;
  // with frame-end reads also what came while the line was let fall silent
  // after a read that lost step with the module's frames.
  std::atomic<uint32_t> nDiscardedBytes{0};
  // Whole replies with another transaction identifier, dropped within a read.
  std::atomic<uint32_t> nStaleReplies{0};
  // Replies whose length field no Modbus TCP frame can have.
  std::atomic<uint32_t> nBadFrames{0};
};
extern SChannelTraffic g_channelTraffic;

// A serial read ends when the buffer is full or this long after the request
// has left the line.
constexpr uint32_t kSerialReadWindowMs = 150;
// A TCP reply must be whole within this long after the request was sent.
constexpr uint32_t kTcpReplyWindowMs = 200;

// How a serial read ends. Window: when the buffer is full or the window has
// passed, as on Windows, so every read lasts the window. FrameEnd: as soon as
// the reply to the request just sent is whole (CRtuFrameRule), which makes a
// cycle as short as the line allows; a read that ends out of step with the
// module's frames is followed by a wait until the line is silent for a frame
// gap (at most the response time-out), so the next request goes out after the
// module has finished. Over TCP the read always ends at the
// frame's end. Switched from the window menu or the command line at any time
// (any thread); each read takes the mode of its start. Not kept between runs.
enum class SerialReadMode : uint8_t { Window, FrameEnd };
extern std::atomic<SerialReadMode> g_serialReadMode;
// FrameEnd only: how long a read waits for the first byte of a reply.
extern std::atomic<uint32_t> g_nResponseTimeoutMs;

// What a TCP channel carries. Mbap: Modbus TCP frames. Rtu: Modbus RTU frames
// as they stand (address, PDU, CRC, no header), as serial device servers and
// cellular DTUs pass a module's serial line through; requests are the serial
// line's, each reply is read to its frame's end within the TCP reply window
// and judged as on the serial line. Switched from the window menu or the
// command line at any time (any thread); a scan takes it when it opens its
// channel and keeps it to its end. Not kept between runs.
enum class TcpFraming : uint8_t { Mbap, Rtu };
extern std::atomic<TcpFraming> g_tcpFraming;
// g_tcpFraming as OpenChannel found it: the framing of the TCP channel of the
// scan under way, or of the last one. The worker's.
extern TcpFraming g_channelTcpFraming;
// The log line of a serial port that opens with hardware flow control on,
// before the handshake's name ("RTS/CTS").
constexpr const char* kHandshakeLogPrefix = "串口已启用硬件流控: ";

// One exchange as the channel saw it: the reply's length, and what was
// dropped instead of being judged.
struct SExchangeResult {
  uint16_t nReceived = 0;        // reply bytes now in the caller's buffer
  uint32_t nDiscardedBytes = 0;  // found waiting before the request went out
  uint32_t nStaleReplies = 0;    // whole replies to earlier requests, dropped
  bool bBadFrame = false;        // a length field no Modbus TCP frame can have
  // Those stale replies, as LastDroppedReplies gives them; valid until the
  // next exchange.
  std::span<const uint8_t> droppedReplies;
};

// What the reply to a request must be: a Modbus TCP reply carries the
// request's transaction identifier; an RTU reply has the shape the request
// asks for.
struct SReplyExpectation {
  uint16_t nTransactionId = 0;
  SRtuReplyShape rtuShape;
};

bool OpenChannel(CModTestDlg& dialog);
bool CheckModuleAddress(CModTestDlg& dialog);
bool OpenSerialPort(CModTestDlg& dialog);
bool OpenTcpClient(CModTestDlg& dialog);
bool OpenTcpServer(CModTestDlg& dialog);
void SendFrame(const uint8_t* pFrame, uint16_t nLength);
// Reads one reply into pBuffer (zeroed first), at most nCapacity bytes; the
// count received, 0 when nothing came. Serial: what arrives within the window,
// or the frame (frame-end reads). TCP: the reply to the request just sent,
// whole, or what came of it in time; RTU frames over TCP end as frame-end
// reads on the serial line do, within the TCP reply window.
uint16_t ReceiveFrame(uint8_t* pBuffer, uint16_t nCapacity);
// The scan's exchange in two steps, so that the request is counted while its
// reply is awaited: SendRequest sends as SendFrame does and returns what the
// reply must be (a Modbus TCP reply's transaction identifier, an RTU reply's
// shape, worked out once from the request); ReceiveReply reads that reply as
// ReceiveFrame does. Both put what they saw into the one result, so nothing
// of an exchange is left behind for the next one to pick up. SendFrame and
// ReceiveFrame keep the last expectation between them instead.
SReplyExpectation SendRequest(const uint8_t* pFrame, uint16_t nLength, SExchangeResult& result);
void ReceiveReply(const SReplyExpectation& expectation, uint8_t* pBuffer, uint16_t nCapacity, SExchangeResult& result);
// The replies to earlier requests that the last ReceiveFrame dropped, back to
// back, as far as the first kDroppedReplyCapture bytes of them; empty when it
// dropped none. Valid until the next ReceiveFrame; the worker's thread only.
constexpr size_t kDroppedReplyCapture = 1024;
std::span<const uint8_t> LastDroppedReplies();
void CloseChannel();
// Any thread: ends at once an exchange that the open channel's link cannot
// finish by itself (a write that hardware flow control holds for ever) and
// fails every later one until the channel closes. The user's stop and a
// closing program call it; nothing happens while no channel is open.
void InterruptChannel();
// The port a TCP server channel listens on (the system's choice when the port
// text reads 0), from the moment it waits for the module until it closes; 0
// otherwise.
uint16_t ChannelListeningPort();
