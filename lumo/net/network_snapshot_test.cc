#include "lumo/net/network_snapshot.h"

#include <string>

#include "gtest/gtest.h"

namespace lumo {
namespace {

// The system's snapshot holds the IP stack and every address of the
// interfaces that are up, loopback's among them, and two polls with nothing
// changed in between read the same.
TEST(NetworkSnapshotTest, SystemSnapshotNamesLoopbackAndTheStack) {
  const std::string snapshot = TakeSystemNetworkSnapshot();
  EXPECT_EQ(snapshot.rfind("stack ", 0), 0u) << snapshot;
  EXPECT_NE(snapshot.find(" 127.0.0.1\n"), std::string::npos) << snapshot;
  EXPECT_EQ(NetworkSnapshotSource::CreateSystemSource()->Take(), snapshot);
}

}  // namespace
}  // namespace lumo
