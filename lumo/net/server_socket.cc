/*
 * Supplies the base-class conveniences of a listening socket: each adapts its arguments and passes
 * the work to a virtual method that the transport implements.
 */
#include "lumo/net/server_socket.h"

#include <utility>

#include "lumo/net/ip_address.h"
#include "lumo/net/net_errors.h"

namespace lumo {

ServerSocket::ServerSocket() = default;

ServerSocket::~ServerSocket() = default;

int ServerSocket::ListenWithAddressAndPort(const std::string& address_string,
                                           unsigned short port, int backlog) {
  IPAddress address;
  if (!address.AssignFromIPLiteral(address_string)) return ERR_ADDRESS_INVALID;
  return Listen(IPEndPoint(address, port), backlog);
}

int ServerSocket::Accept(std::unique_ptr<StreamSocket>* socket,
                         CompletionOnceCallback callback, IPEndPoint* address) {
  // The two-argument form has no address parameter, so the endpoint stays empty unless a subclass
  // overrides this overload.
  if (address) *address = IPEndPoint();
  return Accept(socket, std::move(callback));
}

}  // namespace lumo
