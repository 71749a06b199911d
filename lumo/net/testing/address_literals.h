#ifndef LUMO_NET_TESTING_ADDRESS_LITERALS_H_
#define LUMO_NET_TESTING_ADDRESS_LITERALS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/ip_endpoint.h"

namespace lumo {
namespace testing {

// The address written as `literal`; a test failure when it does not parse.
inline IPAddress Address(std::string_view literal) {
  IPAddress address;
  EXPECT_TRUE(address.AssignFromIPLiteral(literal)) << literal;
  return address;
}

// `literal` and `port` as an endpoint; a test failure when `literal` does
// not parse.
inline IPEndPoint Endpoint(const char* literal, uint16_t port) {
  return IPEndPoint(Address(literal), port);
}

// The text forms of `items` (addresses or endpoints), in order.
template <typename T>
std::vector<std::string> Texts(const std::vector<T>& items) {
  std::vector<std::string> texts;
  for (const T& item : items) texts.push_back(item.ToString());
  return texts;
}

}  // namespace testing
}  // namespace lumo

#endif  // LUMO_NET_TESTING_ADDRESS_LITERALS_H_
