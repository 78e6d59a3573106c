/*
 * The ubus wire protocol.  Every message is a header followed by one blob
 * attribute (id 0) whose members are UBUS_ATTR_* attributes; all integers
 * are big-endian.  A descriptor may travel with a message (SCM_RIGHTS).
 */
#ifndef KELVORA_UBUSMSG_H
#define KELVORA_UBUSMSG_H

#include <stdint.h>
#include <libubox/blob.h>

#define __packetdata __attribute__((packed)) __attribute__((__aligned__(4)))

#ifndef UBUS_UNIX_SOCKET
#define UBUS_UNIX_SOCKET	"/var/run/ubus/ubus.sock"
#endif

#ifndef UBUS_MAX_MSGLEN
#define UBUS_MAX_MSGLEN		1048576
#endif

#define UBUS_MSG_CHUNK_SIZE	65536

#define UBUS_CLIENT_ID_CHANNEL		1

#define UBUS_SYSTEM_OBJECT_EVENT	1
#define UBUS_SYSTEM_OBJECT_ACL		2
#define UBUS_SYSTEM_OBJECT_MONITOR	3
#define UBUS_SYSTEM_OBJECT_MAX		1024

struct ubus_msghdr {
	uint8_t version;
	uint8_t type;
	uint16_t seq;
	uint32_t peer;
} __packetdata;

enum ubus_msg_type {
	UBUS_MSG_HELLO,		/* sent by the daemon on connect; peer = client id */
	UBUS_MSG_STATUS,	/* end of a request, with UBUS_ATTR_STATUS */
	UBUS_MSG_DATA,		/* reply data */
	UBUS_MSG_PING,
	UBUS_MSG_LOOKUP,
	UBUS_MSG_INVOKE,
	UBUS_MSG_ADD_OBJECT,
	UBUS_MSG_REMOVE_OBJECT,
	UBUS_MSG_SUBSCRIBE,
	UBUS_MSG_UNSUBSCRIBE,
	UBUS_MSG_NOTIFY,
	UBUS_MSG_MONITOR,
	__UBUS_MSG_LAST,
};

enum ubus_msg_attr {
	UBUS_ATTR_UNSPEC,
	UBUS_ATTR_STATUS,
	UBUS_ATTR_OBJPATH,
	UBUS_ATTR_OBJID,
	UBUS_ATTR_METHOD,
	UBUS_ATTR_OBJTYPE,
	UBUS_ATTR_SIGNATURE,
	UBUS_ATTR_DATA,
	UBUS_ATTR_TARGET,
	UBUS_ATTR_ACTIVE,
	UBUS_ATTR_NO_REPLY,
	UBUS_ATTR_SUBSCRIBERS,
	UBUS_ATTR_USER,
	UBUS_ATTR_GROUP,
	UBUS_ATTR_MAX,
};

enum ubus_monitor_attr {
	UBUS_MONITOR_CLIENT,
	UBUS_MONITOR_PEER,
	UBUS_MONITOR_SEND,
	UBUS_MONITOR_SEQ,
	UBUS_MONITOR_TYPE,
	UBUS_MONITOR_DATA,
	UBUS_MONITOR_MAX,
};

enum ubus_msg_status {
	UBUS_STATUS_OK,
	UBUS_STATUS_INVALID_COMMAND,
	UBUS_STATUS_INVALID_ARGUMENT,
	UBUS_STATUS_METHOD_NOT_FOUND,
	UBUS_STATUS_NOT_FOUND,
	UBUS_STATUS_NO_DATA,
	UBUS_STATUS_PERMISSION_DENIED,
	UBUS_STATUS_TIMEOUT,
	UBUS_STATUS_NOT_SUPPORTED,
	UBUS_STATUS_UNKNOWN_ERROR,
	UBUS_STATUS_CONNECTION_FAILED,
	UBUS_STATUS_NO_MEMORY,
	UBUS_STATUS_PARSE_ERROR,
	UBUS_STATUS_SYSTEM_ERROR,
	__UBUS_STATUS_LAST
};

#endif
