// What a connection costs in descriptors: the figure the collector's
// descriptor limit is sized by.
#include <gtest/gtest.h>

#include <optional>

#include "platform/tcp.h"
#include "testing/descriptors.h"

namespace sc {
namespace {

using testing::OpenDescriptors;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(TcpPosixTest, AConnectionHoldsOneDescriptorUntilItIsClosed) {
  auto listener = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().text();
  const int base = OpenDescriptors();

  auto client = DialTCP(Context::Background(), "tcp", (*listener)->Address());
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ(OpenDescriptors() - base, 1) << "a dialled connection";
  auto server = (*listener)->Accept(Context::Background());
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_EQ(OpenDescriptors() - base, 2) << "a dialled and an accepted connection";

  // Reads and writes, and a read that waits for its answer, take none.
  ASSERT_TRUE(WriteAll(**client, Bytes("request")));
  std::vector<uint8_t> got(7);
  ASSERT_TRUE(ReadFull(**server, got));
  ASSERT_TRUE(WriteAll(**server, Bytes("answer")));
  got.resize(6);
  ASSERT_TRUE(ReadFull(**client, got));
  EXPECT_EQ(OpenDescriptors() - base, 2);

  (*client)->Close();
  (*server)->Close();
  EXPECT_EQ(OpenDescriptors(), base);
}

// Each dial runs with just so many descriptors left to open; what it gave
// is looked at once the limit is back, since little works with none left.
TEST(TcpPosixTest, ADialNeedsNoMoreThanItsDescriptorsWhileItRuns) {
  auto listener = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().text();
  const int base = OpenDescriptors();
  auto dialWithFree = [&](int free) -> std::optional<Result<std::shared_ptr<Conn>>> {
    testing::ScopedDescriptorLimit limit(testing::LimitLeavingFree(free));
    if (!limit.Set()) return std::nullopt;
    return DialTCP(Context::Background(), "tcp", (*listener)->Address());
  };

  const auto refused = dialWithFree(kDialDescriptors - 1);
  ASSERT_TRUE(refused) << "the soft limit could not be set";
  ASSERT_FALSE(*refused) << "a dial in fewer descriptors than kDialDescriptors";
  EXPECT_NE(refused->error().text().find("too many open files"), std::string::npos) << refused->error().text();

  const auto dialled = dialWithFree(kDialDescriptors);
  ASSERT_TRUE(dialled) << "the soft limit could not be set";
  ASSERT_TRUE(*dialled) << dialled->error().text();
  EXPECT_EQ(OpenDescriptors() - base, 1);
  (**dialled)->Close();
  EXPECT_EQ(OpenDescriptors(), base);
}

}  // namespace
}  // namespace sc
