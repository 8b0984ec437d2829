// Opening the QUIC and TLS libraries at run time: the real list resolves, and
// a missing library or symbol is an error that names it.
#include "quic/lib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zel::quic::internal {
namespace {

TEST(LoadLibraries, ResolvesEverySymbolOrNamesWhatIsMissing) {
  const std::vector<LibrarySymbols> real = Libraries();
  ASSERT_EQ(real.size(), 3u);
  auto withSymbol = [&](size_t lib, const std::string& symbol) {
    auto libs = real;
    libs[lib].Symbols.push_back(symbol);
    return libs;
  };
  struct Case {
    const char* name;
    std::vector<LibrarySymbols> libs;
    std::string prefix;    // empty: loads
    std::string contains;  // the loader's own words for what is missing
  };
  const std::vector<Case> cases = {
      {"the module's own list", real, "", ""},
      {"a library that is not installed",
       {{"libzel-missing.so.1", {"zel_missing"}}},
       "quic: load libzel-missing.so.1: ",
       "cannot open shared object file"},
      {"a symbol the first library lacks", withSymbol(0, "gnutls_zel_missing"), "quic: load " + real[0].Soname + ": ",
       "undefined symbol: gnutls_zel_missing"},
      {"a symbol the last library lacks, after the others loaded", withSymbol(2, "ngtcp2_crypto_zel_missing"),
       "quic: load " + real[2].Soname + ": ", "undefined symbol: ngtcp2_crypto_zel_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = LoadLibraries(c.libs);
    if (c.prefix.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
      continue;
    }
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message().rfind(c.prefix, 0), 0u) << err.message();
    EXPECT_NE(err.message().find(c.contains), std::string::npos) << err.message();
  }
  // The process-wide load takes the same list, and a server's the rest.
  base::Error err = LoadLibraries();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_NE(gnutls_free, nullptr);
  EXPECT_NE(ngtcp2_conn_client_new_versioned, nullptr);
  const std::vector<LibrarySymbols> server = ServerLibraries();
  ASSERT_EQ(server.size(), 3u);
  for (size_t i = 0; i < server.size(); i++) EXPECT_EQ(server[i].Soname, real[i].Soname);
  EXPECT_TRUE(LoadLibraries(server).ok());
  err = LoadServerLibraries();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_NE(ngtcp2_conn_server_new_versioned, nullptr);
  EXPECT_NE(gnutls_session_ticket_enable_server, nullptr);
}

}  // namespace
}  // namespace zel::quic::internal
