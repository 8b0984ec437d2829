// What a client's ClientHello offers, read from the message GnuTLS builds with
// the session settings a dial uses. Deliberately outside namespace zel::quic:
// the test calls GnuTLS itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "quic/internal.h"

namespace zel::quictest {
namespace {

constexpr uint16_t kX25519 = 0x1d, kSecp256r1 = 0x17, kSecp384r1 = 0x18, kSecp521r1 = 0x19;

// Offer is what one ClientHello lists in its supported_groups and key_share
// extensions.
struct Offer {
  bool parsed = false;
  std::vector<uint16_t> groups;
  std::vector<uint16_t> shares;
};

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool Skip(size_t k) {
    if (n_ - i_ < k) return false;
    i_ += k;
    return true;
  }
  bool U8(size_t* v) {
    if (n_ - i_ < 1) return false;
    *v = p_[i_++];
    return true;
  }
  bool U16(size_t* v) {
    if (n_ - i_ < 2) return false;
    *v = static_cast<size_t>(p_[i_] << 8 | p_[i_ + 1]);
    i_ += 2;
    return true;
  }
  // Sub is the next k bytes as a reader of their own.
  bool Sub(size_t k, Reader* out) {
    if (n_ - i_ < k) return false;
    *out = Reader(p_ + i_, k);
    i_ += k;
    return true;
  }
  bool Done() const { return i_ == n_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t i_ = 0;
};

bool ParseClientHello(const uint8_t* p, size_t n, Offer* offer) {
  Reader r(p, n), exts(nullptr, 0);
  size_t len = 0;
  // version, random, session id, cipher suites, compression methods
  if (!r.Skip(2 + 32) || !r.U8(&len) || !r.Skip(len) || !r.U16(&len) || !r.Skip(len) || !r.U8(&len) || !r.Skip(len) ||
      !r.U16(&len) || !r.Sub(len, &exts))
    return false;
  while (!exts.Done()) {
    size_t type = 0;
    Reader body(nullptr, 0), list(nullptr, 0);
    if (!exts.U16(&type) || !exts.U16(&len) || !exts.Sub(len, &body)) return false;
    if (type != 0x0a && type != 0x33) continue;
    if (!body.U16(&len) || !body.Sub(len, &list)) return false;
    while (!list.Done()) {
      size_t group = 0;
      if (!list.U16(&group)) return false;
      if (type == 0x0a) {
        offer->groups.push_back(static_cast<uint16_t>(group));
      } else {
        offer->shares.push_back(static_cast<uint16_t>(group));
        if (!list.U16(&len) || !list.Skip(len)) return false;
      }
    }
  }
  return true;
}

Offer* current = nullptr;

int OnHello(gnutls_session_t, unsigned htype, unsigned, unsigned incoming, const gnutls_datum_t* msg) {
  if (htype == GNUTLS_HANDSHAKE_CLIENT_HELLO && !incoming && current)
    current->parsed = ParseClientHello(msg->data, msg->size, current);
  return 0;
}

TEST(ClientHello, OffersOneKeyShareX25519AndEveryGroup) {
  Offer offer;
  current = &offer;
  gnutls_session_t session = nullptr;
  ASSERT_EQ(gnutls_init(&session, zel::quic::internal::kClientInitFlags), 0);
  ASSERT_EQ(gnutls_priority_set_direct(session, zel::quic::internal::kPriority, nullptr), 0);
  gnutls_certificate_credentials_t creds = nullptr;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&creds), 0);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds);
  // The hello goes nowhere; the handshake stops waiting for an answer.
  gnutls_transport_set_push_function(
      session, [](gnutls_transport_ptr_t, const void*, size_t n) -> ssize_t { return static_cast<ssize_t>(n); });
  gnutls_transport_set_pull_function(session, [](gnutls_transport_ptr_t, void*, size_t) -> ssize_t {
    errno = EAGAIN;
    return -1;
  });
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, OnHello);
  EXPECT_EQ(gnutls_handshake(session), GNUTLS_E_AGAIN);
  gnutls_deinit(session);
  gnutls_certificate_free_credentials(creds);
  current = nullptr;

  ASSERT_TRUE(offer.parsed);
  EXPECT_EQ(offer.shares, (std::vector<uint16_t>{kX25519}));
  EXPECT_EQ(offer.groups, (std::vector<uint16_t>{kX25519, kSecp256r1, kSecp384r1, kSecp521r1}));
}

}  // namespace
}  // namespace zel::quictest
