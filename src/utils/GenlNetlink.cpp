/*
 * Exchanges generic netlink messages as fixed-size genl_msg records over the socket held by the
 * Netlink base. For sending, genlSend builds a request around one attribute, while genlMsgSend
 * passes on a record its caller has filled in. For receiving, genlRecv has genlMsgRecv fetch a
 * record and check its header, then parseReply match the command and first attribute before
 * copying the payload out. A check that fails on either path returns -1.
 */
#include "vexa/GenlNetlink.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "utils/Log.h"
#include "utils/TlvCursor.h"

namespace Vexa {

namespace {
constexpr char kLogFile[] = "utils/Netlink";

constexpr unsigned short kMaxPayload = 1008;                  // largest attribute payload genlSend sends
constexpr uint32_t kGenlHdrLen = NLMSG_HDRLEN + GENL_HDRLEN;  // 20

std::unique_ptr<genl_msg> newMsg() {
  std::unique_ptr<genl_msg> msg(new (std::nothrow) genl_msg());
  if (!msg) VEXA_LOG(LOG_ERROR, "No memory");
  return msg;
}
}  // namespace

static_assert(sizeof(genl_msg) == 1044, "genl_msg layout");

GenlNetlink::GenlNetlink() : Netlink(NETLINK_GENERIC), mSeq(0) {
  if (mSock >= 0) {
    // A blocking receive on this socket gives up after one second, so a reply that never comes
    // can't hold the caller forever.
    timeval limit{1, 0};
    (void)setsockopt(mSock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
}

GenlNetlink::~GenlNetlink() = default;

int GenlNetlink::genlSend(unsigned short familyId, unsigned char cmd, unsigned short attrType, void* data,
                          unsigned short len) {
  if (len > kMaxPayload) {
    VEXA_LOG(LOG_ERROR, "attr data too large");
    return -1;
  }
  std::unique_ptr<genl_msg> msg = newMsg();
  if (!msg) return -1;
  msg->n.nlmsg_len = kGenlHdrLen;
  msg->n.nlmsg_type = familyId;
  msg->n.nlmsg_flags = NLM_F_REQUEST;
  // Numbers start at 0 and advance only here; a record given to genlMsgSend keeps the number its
  // caller set.
  msg->n.nlmsg_seq = mSeq++;
  msg->n.nlmsg_pid = static_cast<uint32_t>(getpid());
  msg->g.cmd = cmd;
  msg->g.version = 1;
  attrPut(&msg->n, attrType, len, data);
  return sendMsg(&msg->n);
}

int GenlNetlink::genlMsgSend(genl_msg* msg) {
  if (msg == nullptr) return -1;
  // The length is the caller's: more than the record holds would send bytes
  // from beyond it.
  if (msg->n.nlmsg_len > sizeof(*msg)) {
    VEXA_LOG(LOG_ERROR, "Invalid parameters");
    return -1;
  }
  return sendMsg(&msg->n);
}

int GenlNetlink::genlMsgRecv(genl_msg* msg) {
  if (msg == nullptr) return -1;
  unsigned int count = 0;
  if (recvMsg(reinterpret_cast<char*>(msg), sizeof(*msg), &count) != 0) return -1;
  NlMsgCursor cursor(msg, count);
  TlvEntry hdr;
  if (!cursor.next(&hdr)) {
    VEXA_LOG(LOG_ERROR, "nlmsg not ok");
    return -1;
  }
  // Netlink acknowledgements also have this type, with error code 0, so one would count as a
  // failure; genlSend sets no NLM_F_ACK and so requests none.
  if (hdr.type == NLMSG_ERROR) {
    VEXA_LOG(LOG_ERROR, "nlmsg error");
    return -1;
  }
  return 0;
}

int GenlNetlink::genlRecv(unsigned char cmd, unsigned short attrType, void* data, unsigned short len) {
  std::unique_ptr<genl_msg> msg = newMsg();
  if (!msg) return -1;
  if (genlMsgRecv(msg.get()) != 0) return -1;
  return parseReply(*msg, cmd, attrType, data, len);
}

int GenlNetlink::parseReply(const genl_msg& msg, unsigned char cmd, unsigned short attrType, void* data,
                            unsigned short len) {
  if (msg.g.cmd != cmd) {
    VEXA_LOG(LOG_ERROR, "cmd type mismatch: %d, %d", msg.g.cmd, cmd);
    return -1;
  }
  // Only the first attribute counts; it must lie inside the message, so that
  // a length field claiming more than arrived is never copied from.
  uint32_t msgLen = std::min<uint32_t>(msg.n.nlmsg_len, sizeof(msg));
  // The comparison keeps the unsigned subtraction from wrapping when the length is below 20; a
  // length of 28 leaves 8 bytes of attributes.
  AttrCursor attrs(msg.buf, msgLen > kGenlHdrLen ? msgLen - kGenlHdrLen : 0);
  TlvEntry attr;
  // An attribute's length includes its 4-byte header, so a caller expecting 4 bytes matches only a
  // length of 8.
  if (!attrs.next(&attr) || attr.type != attrType || attr.len != static_cast<uint32_t>(len) + 4u) {
    VEXA_LOG(LOG_ERROR, "Invalid attr type or length");
    return -1;
  }
  // With null data the reply is still checked, but nothing is copied.
  if (data != nullptr && len != 0) std::memcpy(data, attr.payload, len);
  return 0;
}

}  // namespace Vexa
