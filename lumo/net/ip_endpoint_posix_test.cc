// IPEndPoint against the platform's socket address structures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "gtest/gtest.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/sockaddr_storage.h"
#include "lumo/net/testing/address_literals.h"

namespace lumo {
namespace {

constexpr int kInSize = static_cast<int>(sizeof(sockaddr_in));
constexpr int kIn6Size = static_cast<int>(sizeof(sockaddr_in6));

using testing::Address;

TEST(IPEndPointPosixTest, SockAddrFamily) {
  EXPECT_EQ(IPEndPoint(Address("1.2.3.4"), 1).GetSockAddrFamily(), AF_INET);
  EXPECT_EQ(IPEndPoint(Address("::1"), 1).GetSockAddrFamily(), AF_INET6);
  EXPECT_EQ(IPEndPoint().GetSockAddrFamily(), AF_UNSPEC);
  // Six bytes match neither address size, so such an endpoint has no socket family even though its
  // address is not empty.
  EXPECT_EQ(IPEndPoint(IPAddress::AllZeros(6), 1).GetSockAddrFamily(),
            AF_UNSPEC);
  EXPECT_EQ(ConvertAddressFamily(ADDRESS_FAMILY_IPV4), AF_INET);
  EXPECT_EQ(ConvertAddressFamily(ADDRESS_FAMILY_IPV6), AF_INET6);
  EXPECT_EQ(ConvertAddressFamily(ADDRESS_FAMILY_UNSPECIFIED), AF_UNSPEC);
  EXPECT_EQ(ConvertAddressFamily(static_cast<AddressFamily>(7)), AF_UNSPEC);
}

TEST(IPEndPointPosixTest, ToSockAddrIPv4) {
  SockaddrStorage storage;
  // The 0xee fill tells bytes the conversion wrote as 0 apart from bytes it never touched.
  std::memset(&storage.addr_storage, 0xee, sizeof storage.addr_storage);
  const IPEndPoint endpoint(Address("192.0.2.7"), 8080);
  // addr_len starts as the size of the whole storage, which makes it a valid capacity to pass in;
  // the call then shrinks it to the structure's size.
  ASSERT_TRUE(endpoint.ToSockAddr(storage.addr, &storage.addr_len));
  EXPECT_EQ(storage.addr_len, static_cast<int>(sizeof(sockaddr_in)));
  sockaddr_in addr;
  std::memcpy(&addr, storage.addr, sizeof addr);
  EXPECT_EQ(addr.sin_family, AF_INET);
  EXPECT_EQ(ntohs(addr.sin_port), 8080);
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), 0xc0000207u);
  for (unsigned char z : addr.sin_zero) EXPECT_EQ(z, 0);
  // Nothing past the structure is touched.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(
                &storage.addr_storage)[sizeof(sockaddr_in)],
            0xee);
}

TEST(IPEndPointPosixTest, ToSockAddrIPv6) {
  SockaddrStorage storage;
  std::memset(&storage.addr_storage, 0xee, sizeof storage.addr_storage);
  const IPEndPoint endpoint(Address("2001:db8::42"), 443);
  ASSERT_TRUE(endpoint.ToSockAddr(storage.addr, &storage.addr_len));
  EXPECT_EQ(storage.addr_len, static_cast<int>(sizeof(sockaddr_in6)));
  sockaddr_in6 addr;
  std::memcpy(&addr, storage.addr, sizeof addr);
  EXPECT_EQ(addr.sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(addr.sin6_port), 443);
  // With the storage prefilled with 0xee, a zero here can only come from the conversion itself.
  EXPECT_EQ(addr.sin6_flowinfo, 0u);
  EXPECT_EQ(addr.sin6_scope_id, 0u);
  EXPECT_EQ(std::memcmp(addr.sin6_addr.s6_addr,
                        endpoint.address().bytes().data(), 16),
            0);
}

TEST(IPEndPointPosixTest, ToSockAddrRefusesSmallBuffersAndNonAddresses) {
  struct Case {
    IPEndPoint endpoint;
    int length;
  };
  // Covers one byte too few for each family, an IPv4-sized buffer for an IPv6 address, zero and
  // negative capacities, and endpoints that have no socket form however large the buffer is.
  const Case cases[] = {
      {IPEndPoint(Address("1.2.3.4"), 1), kInSize - 1},
      {IPEndPoint(Address("::1"), 1), kIn6Size - 1},
      {IPEndPoint(Address("::1"), 1), kInSize},
      {IPEndPoint(Address("1.2.3.4"), 1), 0},
      {IPEndPoint(Address("1.2.3.4"), 1), -1},
      {IPEndPoint(), 128},
      {IPEndPoint(IPAddress::AllZeros(6), 1), 128},
  };
  for (const Case& c : cases) {
    unsigned char buffer[128];
    std::memset(buffer, 0xee, sizeof buffer);
    int length = c.length;
    EXPECT_FALSE(
        c.endpoint.ToSockAddr(reinterpret_cast<sockaddr*>(buffer), &length))
        << c.endpoint.ToString() << " " << c.length;
    // A refusal leaves both the length and the buffer as they were, so a caller cannot mistake
    // them for a result.
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(buffer[0], 0xee);
  }
}

TEST(IPEndPointPosixTest, FromSockAddrRoundTrips) {
  for (const char* text : {"127.0.0.1", "255.255.255.255", "::", "::1",
                           "fe80::1:2", "::ffff:10.0.0.1"}) {
    // Ports 0 and 65535 look the same in either byte order, while 0x1234 does not. A swap missing
    // from both directions would still cancel out here; the tests with fixed expected values catch
    // that.
    for (uint16_t port : {0, 1, 80, 0x1234, 65535}) {
      const IPEndPoint original(Address(text), port);
      SockaddrStorage storage;
      ASSERT_TRUE(original.ToSockAddr(storage.addr, &storage.addr_len));
      IPEndPoint back;
      ASSERT_TRUE(back.FromSockAddr(storage.addr, storage.addr_len));
      EXPECT_EQ(back, original) << original.ToString();
    }
  }
}

TEST(IPEndPointPosixTest, FromSockAddrReadsPlatformStructures) {
  // The structures are filled by hand instead of by ToSockAddr, so a mistake shared by both
  // directions cannot hide.
  sockaddr_in v4 = {};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(5353);
  v4.sin_addr.s_addr = htonl(0x0a000001);
  IPEndPoint endpoint;
  ASSERT_TRUE(
      endpoint.FromSockAddr(reinterpret_cast<sockaddr*>(&v4), sizeof v4));
  EXPECT_EQ(endpoint.ToString(), "10.0.0.1:5353");

  sockaddr_in6 v6 = {};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(9);
  v6.sin6_addr.s6_addr[0] = 0xfe;
  v6.sin6_addr.s6_addr[1] = 0x80;
  v6.sin6_addr.s6_addr[15] = 5;
  // A nonzero scope id is accepted but leaves no trace in the endpoint's text.
  v6.sin6_scope_id = 2;
  // Reuses the endpoint that held the IPv4 result, so the 4-byte address and the old port must
  // both be replaced.
  ASSERT_TRUE(
      endpoint.FromSockAddr(reinterpret_cast<sockaddr*>(&v6), sizeof v6));
  EXPECT_EQ(endpoint.ToString(), "[fe80::5]:9");
}

TEST(IPEndPointPosixTest, FromSockAddrRefusesShortOrForeignStructures) {
  // A non-empty starting value makes a partial update visible: a refused call must leave both
  // address and port alone.
  const IPEndPoint before(Address("9.9.9.9"), 99);
  sockaddr_in v4 = {};
  v4.sin_family = AF_INET;
  sockaddr_in6 v6 = {};
  v6.sin6_family = AF_INET6;
  sockaddr_un unix_addr = {};
  unix_addr.sun_family = AF_UNIX;
  sockaddr_storage unspec = {};
  unspec.ss_family = AF_UNSPEC;
  struct Case {
    const void* addr;
    int length;
  };
  // The family field decides how many bytes are needed, so an IPv6 structure cut to the IPv4 size
  // is refused rather than read as IPv4. The last two rows are long enough but carry a family that
  // has no IP address.
  const Case cases[] = {
      {&v4, kInSize - 1},  // AF_INET, 15 bytes
      {&v4, 0},
      {&v4, -5},
      {&v6, kIn6Size - 1},
      {&v6, kInSize},
      {&unix_addr, static_cast<int>(sizeof unix_addr)},
      {&unspec, static_cast<int>(sizeof unspec)},
  };
  for (const Case& c : cases) {
    IPEndPoint endpoint = before;
    EXPECT_FALSE(
        endpoint.FromSockAddr(static_cast<const sockaddr*>(c.addr), c.length))
        << c.length;
    EXPECT_EQ(endpoint, before);
  }
  IPEndPoint endpoint = before;
  EXPECT_FALSE(endpoint.FromSockAddr(nullptr, 16));
  EXPECT_EQ(endpoint, before);
}

TEST(SockaddrStorageTest, StartsFullLengthAndPointsAtItself) {
  SockaddrStorage storage;
  EXPECT_EQ(storage.addr_len, static_cast<int>(sizeof(sockaddr_storage)));
  EXPECT_EQ(static_cast<void*>(storage.addr),
            static_cast<void*>(&storage.addr_storage));
  // The pointer refers to addr_len itself, so a length written through it shows up in the member.
  EXPECT_EQ(storage.GetAddrLenAsIntPtr(), &storage.addr_len);
  *storage.GetAddrLenAsIntPtr() = 16;
  EXPECT_EQ(storage.addr_len, 16);
}

TEST(SockaddrStorageTest, CopiesTheLengthInUseIntoItsOwnStorage) {
  SockaddrStorage original;
  ASSERT_TRUE(IPEndPoint(Address("2001:db8::9"), 7)
                  .ToSockAddr(original.addr, &original.addr_len));

  // A memberwise copy would leave addr pointing into the original's storage; the copy has to point
  // at its own.
  SockaddrStorage copy(original);
  EXPECT_EQ(static_cast<void*>(copy.addr),
            static_cast<void*>(&copy.addr_storage));
  EXPECT_EQ(copy.addr_len, original.addr_len);
  IPEndPoint endpoint;
  ASSERT_TRUE(endpoint.FromSockAddr(copy.addr, copy.addr_len));
  EXPECT_EQ(endpoint.ToString(), "[2001:db8::9]:7");

  // The target first holds a shorter IPv4 structure, so the assignment must replace the length as
  // well as the bytes.
  SockaddrStorage assigned;
  ASSERT_TRUE(IPEndPoint(Address("1.2.3.4"), 1)
                  .ToSockAddr(assigned.addr, &assigned.addr_len));
  assigned = original;
  EXPECT_EQ(static_cast<void*>(assigned.addr),
            static_cast<void*>(&assigned.addr_storage));
  EXPECT_EQ(assigned.addr_len, original.addr_len);
  ASSERT_TRUE(endpoint.FromSockAddr(assigned.addr, assigned.addr_len));
  EXPECT_EQ(endpoint.ToString(), "[2001:db8::9]:7");

  // Changing the original afterwards does not reach the copies.
  ASSERT_TRUE(IPEndPoint(Address("5.6.7.8"), 2)
                  .ToSockAddr(original.addr, &original.addr_len));
  ASSERT_TRUE(endpoint.FromSockAddr(copy.addr, copy.addr_len));
  EXPECT_EQ(endpoint.ToString(), "[2001:db8::9]:7");

  // Going through a reference puts the same object on both sides of the assignment, which must
  // keep its contents and its pointer.
  const SockaddrStorage& same = assigned;
  assigned = same;  // self-assignment is harmless
  ASSERT_TRUE(endpoint.FromSockAddr(assigned.addr, assigned.addr_len));
  EXPECT_EQ(endpoint.ToString(), "[2001:db8::9]:7");
}

TEST(SockaddrStorageTest, ALengthBeyondTheStorageCopiesOnlyTheStorage) {
  // A platform call may report a length larger than the buffer it filled.
  SockaddrStorage original;
  // The number of bytes copied is bounded by the storage, yet the reported length is carried over
  // unchanged, so the copy still shows what the original claimed.
  original.addr_len = 100000;
  SockaddrStorage copy(original);  // ASan checks that no read overruns
  EXPECT_EQ(copy.addr_len, 100000);
  // A negative length converted to size_t would become enormous, so it must not be used as a byte
  // count; the value itself is still carried over.
  original.addr_len = -3;
  copy = original;
  EXPECT_EQ(copy.addr_len, -3);
}

}  // namespace
}  // namespace lumo
