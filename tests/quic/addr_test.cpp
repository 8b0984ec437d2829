// Address text: ports are numbers in range, never wrapped or looked up.
#include "quic/addr.h"

#include <gtest/gtest.h>

#include "quic/quic.h"

namespace zel::quic {
namespace {

// Each case passes one port text to ParsePort and expects either that number or an error;
// allowZero separates listening, where 0 is accepted, from dialling.
TEST(ParsePort, Table) {
  struct Case {
    const char* name;
    const char* port;
    bool allowZero;
    int want;  // -1: an error
  };
  const Case cases[] = {
      {"lowest", "1", false, 1},
      {"highest", "65535", false, 65535},
      {"one past the highest", "65536", false, -1},
      {"wraps to 34463 in the resolver", "99999", false, -1},
      {"zero when dialling", "0", false, -1},
      {"zero when listening", "0", true, 0},
      {"leading zeros", "00080", false, 80},
      {"six digits", "100000", true, -1},
      {"empty", "", true, -1},
      {"sign", "-1", true, -1},
      {"plus", "+80", true, -1},
      {"service name", "https", false, -1},
      {"trailing space", "80 ", false, -1},
  };
  for (const auto& c : cases) {
    // The first argument puts a host placeholder before the same port text, so the port appears
    // both inside an address and on its own.
    auto got = ParsePort("h:" + std::string(c.port), c.port, c.allowZero);
    if (c.want < 0) {
      ASSERT_FALSE(got.ok()) << c.name;
      // A failure is matched only on the words "invalid port", not on the whole message.
      EXPECT_NE(got.error().message().find("invalid port"), std::string::npos) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(QuicAddresses, OutOfRangePortsAreRefusedWhenDiallingAndListening) {
  // Each address fails for its port alone, either too large or a name such as "domain" that is not
  // digits.
  const std::string bad[] = {"127.0.0.1:99999", "127.0.0.1:65536", "[::1]:70000", "127.0.0.1:domain"};
  for (const auto& addr : bad) {
    auto dialed = QuicConn::Dial(base::Context::Background(), addr, QUICTLSConfig{}, QUICConfig{});
    ASSERT_FALSE(dialed.ok()) << addr;
    EXPECT_NE(dialed.error().message().find("invalid port"), std::string::npos) << dialed.error().message();
    QuicServerConfig cfg;
    cfg.ListenAddr = addr;
    // The listener gets the same address, but only its failure is checked, not its message.
    auto listened = QuicServer::Listen(cfg);
    ASSERT_FALSE(listened.ok()) << addr;
  }
}

}  // namespace
}  // namespace zel::quic
