/*
 * Listens for link, address and route changes through a netlink route socket and tells the caller
 * whether the network may have come up. open() subscribes before handing out the object, so
 * changes queue in the socket from then on. came_up() empties that queue without blocking, so each
 * answer covers what arrived since the previous call.
 */
#include "velmorrith/platform/network_changes.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "velmorrith/support/file_io.hpp"

namespace velmorrith::platform::network {

support::Result<NetworkChanges> NetworkChanges::open() {
  support::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd) return support::fail("could not open a netlink route socket: {}", support::errno_text(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return support::fail("could not listen for network changes: {}", support::errno_text(errno));
  }
  return NetworkChanges(std::move(fd));
}

bool NetworkChanges::came_up() {
  bool up = false;
  // Message headers are read in place from this buffer, hence the alignment.
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Messages were lost: something changed.
      if (errno == ENOBUFS) {
        up = true;
        continue;
      }
      return up;  // nothing more now (EAGAIN), or the socket failed
    }
    if (n == 0) return up;
    auto len = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      // Removals arrive through the same groups but leave the answer alone; a new address or route
      // is enough.
      if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_NEWROUTE) up = true;
      if (h->nlmsg_type == RTM_NEWLINK && h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
        ifinfomsg info;
        std::memcpy(&info, NLMSG_DATA(h), sizeof info);
        // Both flags are needed: an enabled interface without a carrier has IFF_UP but not
        // IFF_RUNNING.
        if ((info.ifi_flags & IFF_UP) != 0 && (info.ifi_flags & IFF_RUNNING) != 0) up = true;
      }
    }
  }
}

}  // namespace velmorrith::platform::network
