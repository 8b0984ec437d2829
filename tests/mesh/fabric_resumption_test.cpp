/*
 * Tests the ticket file a QUIC fabric client uses to resume a TLS session. Load returns the stored
 * ticket bytes only when the file's address, pin and expiry all suit the caller, and returns an
 * empty string in every other case, including missing, malformed, oversized, linked or loosely
 * permissioned files. Save writes one JSON object holding a hex ticket and a UTC expiry at mode
 * 0600, replacing whatever was there before. Each Load case builds its file in a fresh temporary
 * directory, so no case sees another's file.
 */
#include "mesh/fabric_resumption.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/encoding.h"
#include "base/files.h"
#include "support/process.h"

namespace zel::mesh {
namespace {

using namespace std::chrono_literals;

// Fixed clock for every Load call; each expiry below is placed relative to it.
const base::Time kNow = base::ParseRFC3339("2026-06-01T12:00:00Z").value();
const std::string kAddress = "10.0.0.1:7443";
// A 64-character pin, the length of a hex SHA-256 digest.
const std::string kPin(64, 'a');
// Ticket bytes are binary: NUL and high bytes must come back as they went.
const std::string kTicket = std::string("tk\0\xff\x01", 5) + std::string(300, 'x');

// Builds the file text by hand, so a case can put any value into a field, even one that is not a
// time or not hex.
std::string File(const std::string& address, const std::string& pin, const std::string& expires,
                 const std::string& ticketB64) {
  return R"({"address": ")" + address + R"(", "peer_cert_sha256": ")" + pin + R"(", "expires_at": ")" + expires +
         R"(", "ticket": ")" + ticketB64 + "\"}\n";
}
// The good file expires six hours after kNow and holds the hex form of kTicket.
const std::string kGood = File(kAddress, kPin, "2026-06-01T18:00:00Z", base::HexEncode(kTicket));

// Returns the permission bits, including setuid, setgid and sticky, without the file-type bits, or
// -1 when stat fails.
int ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(FabricSessionTicketFile, LoadGivesOnlyAGoodTicketOfTheSameAddressAndPin) {
  struct Case {
    const char* name;
    std::string content{};  // empty: no file
    int mode = 0600;
    std::string address = kAddress;
    std::string pin = kPin;
    std::function<void(const std::string& path)> place{};  // instead of writing content
    std::string want{};
  };
  // A case leaves want empty unless Load must return the ticket, so an empty string is the
  // expected answer for every refused file. The "just under the cap" file totals exactly
  // kMaxFabricResumptionFileSize bytes, so a file at the cap still loads, while adding the full
  // cap to kGood goes over it.
  const std::vector<Case> cases = {
      {.name = "no file"},
      {.name = "the ticket of the address and pin", .content = kGood, .want = kTicket},
      {.name = "the same address with another pin", .content = kGood, .pin = std::string(64, 'b')},
      {.name = "the same pin at another address", .content = kGood, .address = "10.0.0.9:7443"},
      {.name = "the address with its scheme is another address", .content = kGood, .address = "quic://" + kAddress},
      {.name = "a blank pin never matches", .content = File(kAddress, "", "2026-06-01T18:00:00Z", "78"), .pin = ""},
      {.name = "expired a second ago", .content = File(kAddress, kPin, "2026-06-01T11:59:59Z", "78")},
      {.name = "expiring now", .content = File(kAddress, kPin, "2026-06-01T12:00:00Z", "78")},
      {.name = "an expiry in another offset",
       .content = File(kAddress, kPin, "2026-06-01T13:30:00+01:00", base::HexEncode(kTicket)),
       .want = kTicket},
      {.name = "no expiry",
       .content = R"({"address": ")" + kAddress + R"(", "peer_cert_sha256": ")" + kPin + R"(", "ticket": "78"})"},
      {.name = "an expiry that is not a time", .content = File(kAddress, kPin, "tomorrow", "78")},
      {.name = "readable by others", .content = kGood, .mode = 0644},
      {.name = "readable by the group", .content = kGood, .mode = 0640},
      {.name = "read only is not what was written", .content = kGood, .mode = 0400},
      {.name = "not JSON", .content = R"({"address": )"},
      {.name = "a list", .content = "[" + kGood + "]"},
      {.name = "an address that is a number",
       .content = R"({"address": 7, "peer_cert_sha256": ")" + kPin + R"(", "ticket": "78"})"},
      {.name = "a ticket that is not hex", .content = File(kAddress, kPin, "2026-06-01T18:00:00Z", "not hex")},
      {.name = "an empty ticket", .content = File(kAddress, kPin, "2026-06-01T18:00:00Z", "")},
      {.name = "larger than the cap", .content = kGood + std::string(kMaxFabricResumptionFileSize, ' ')},
      {.name = "just under the cap",
       .content = kGood + std::string(kMaxFabricResumptionFileSize - kGood.size(), ' '),
       .want = kTicket},
      {.name = "a link to a good file",
       .place =
           [](const std::string& path) {
             // The real file is written at 0600, so only the link itself can make Load refuse it.
             ASSERT_FALSE(base::WriteFileAtomic(path + ".real", kGood, 0600));
             ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
           }},
      {.name = "a directory", .place = [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps a file or directory placed by one case from reaching the
    // next.
    testsupport::TempDir dir;
    const std::string path = dir.File(kFabricResumptionFileName);
    // A place callback takes precedence over content; with neither, the path is left absent.
    if (c.place) {
      c.place(path);
    } else if (!c.content.empty()) {
      // The write sets 0600, so chmod then applies the case's mode; the loosened and read-only
      // cases depend on this.
      ASSERT_FALSE(base::WriteFileAtomic(path, c.content, 0600));
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    // Load needs an expiry strictly after kNow. An expiry equal to kNow is refused, while 13:30 at
    // +01:00 is 12:30 UTC, half an hour later, and is accepted.
    EXPECT_EQ(LoadFabricSessionTicket(path, c.address, c.pin, kNow), c.want);
  }
}

TEST(FabricSessionTicketFile, SaveReplacesTheFileWithOneTicketAt0600) {
  testsupport::TempDir dir;
  const std::string path = dir.File(kFabricResumptionFileName);
  // Saves kTicket with an expiry six hours after kNow to the given path, so the same call can aim
  // at different paths.
  auto saveFirst = [&](const std::string& to) {
    return SaveFabricSessionTicket(to, kAddress, kPin, kNow.Add(6h), kTicket);
  };
  ASSERT_FALSE(saveFirst(path));
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(LoadFabricSessionTicket(path, kAddress, kPin, kNow), kTicket);
  // Stored in UTC, as every stored time.
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("expires_at": "2026-06-01T18:00:00Z")"), std::string::npos) << *text;
  // Hex text uses only 0-9 and a-f, so finding the raw ticket's leading t and k bytes would mean
  // raw bytes were written.
  EXPECT_EQ(text->find("tk"), std::string::npos) << "the ticket is written in hex only";

  // A later ticket takes the place of the first, for its own address.
  ASSERT_FALSE(SaveFabricSessionTicket(path, "10.0.0.2:7443", kPin, kNow.Add(1h), "two"));
  // The file keeps one entry: saving for another address removes the first address's ticket.
  EXPECT_EQ(LoadFabricSessionTicket(path, kAddress, kPin, kNow), "");
  EXPECT_EQ(LoadFabricSessionTicket(path, "10.0.0.2:7443", kPin, kNow), "two");
  // That expiry is kNow plus one hour, and loading at exactly that time is refused, the same
  // strict rule as the "expiring now" case.
  EXPECT_EQ(LoadFabricSessionTicket(path, "10.0.0.2:7443", kPin, kNow.Add(1h)), "") << "expired";

  // A file someone loosened is replaced, tight again.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // Saving over a 0644 file gives 0600 again, so Save does not keep the existing file's mode.
  ASSERT_FALSE(saveFirst(path));
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(LoadFabricSessionTicket(path, kAddress, kPin, kNow), kTicket);

  // Nowhere to write: an error, and nothing appears.
  EXPECT_TRUE(saveFirst(dir.File("no-such-dir/" + std::string(kFabricResumptionFileName))));
  // Save does not create missing parent directories.
  EXPECT_FALSE(base::FileExists(dir.File("no-such-dir")));
}

}  // namespace
}  // namespace zel::mesh
